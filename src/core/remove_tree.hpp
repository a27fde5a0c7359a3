#pragma once
// Removal of a file tree that never follows a symbolic link: a link is
// removed as a link, wherever it sits (the top included), and every folder is
// opened relative to its parent without following links, so a folder swapped
// for a link while the removal runs is never entered. It holds a few folders
// open whatever the depth, opening a shallower one again (checked to be the
// folder it entered) when it climbs back to it, through ".." or else by
// names down from the top. A folder it entered is emptied wherever it was
// moved meanwhile, even out of the tree, while it holds it open or reaches
// it so; only one it can reach neither way is dropped and left as it is.
#include <filesystem>

#include "core/result.hpp"

namespace files {

// Removes the path and everything below it. A path that does not exist is
// no error. Errors: the system's error text ("Permission denied (os error
// 13)").
Status remove_tree(const std::filesystem::path& path);

}  // namespace files
