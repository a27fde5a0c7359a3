#pragma once
// The folder walk of the AI-history listings: links to folders are followed,
// but a folder already on the way down from the first one (a link loop) is
// never entered again.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace ai_history::walk {

// Visits every entry that is not a folder in `directory` (at `depth`) and in
// its subfolders down to `max_depth`, in the order the folders list them.
// Folders that cannot be listed and entries that cannot be read are skipped.
void files_below(const std::filesystem::path& directory, int depth, int max_depth,
                 const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace ai_history::walk
