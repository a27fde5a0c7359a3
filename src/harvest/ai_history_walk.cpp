/*
 * Lists the files below a folder by recursion, handing each to a callback and carrying the chain
 * of open folders along, so that a link back to one of them ends that branch.
 */
#include "harvest/ai_history_walk.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace ai_history::walk {

namespace {

using Chain = std::vector<std::pair<dev_t, ino_t>>;

void walk_in(const std::filesystem::path& directory, int depth, int max_depth, Chain& chain,
             const std::function<void(const std::filesystem::path&)>& visit) {
  if (depth > max_depth) return;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return;
  std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  // Compares device and inode, since a loop reaches the same folder under a different path.
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return;
  chain.push_back(id);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    bool is_dir = it->is_directory(type_ec);  // follows links
    // A link whose target is gone is still passed to visit, as an entry that is not a folder.
    if (type_ec && type_ec != std::errc::no_such_file_or_directory) continue;
    if (is_dir) walk_in(it->path(), depth + 1, max_depth, chain, visit);
    else visit(it->path());
  }
  // Popped so that a sibling link may enter this folder again.
  chain.pop_back();
}

}  // namespace

void files_below(const std::filesystem::path& directory, int depth, int max_depth,
                 const std::function<void(const std::filesystem::path&)>& visit) {
  Chain chain;
  walk_in(directory, depth, max_depth, chain, visit);
}

}  // namespace ai_history::walk
