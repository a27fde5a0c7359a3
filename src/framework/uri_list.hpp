#pragma once
// The paths of a text/uri-list, as a drop of files on a window carries them.
#include <filesystem>
#include <string_view>
#include <vector>

namespace framework {

// The local paths of a text/uri-list: file: URIs of this host, decoded;
// comments, other schemes and other hosts are left out.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

}  // namespace framework
