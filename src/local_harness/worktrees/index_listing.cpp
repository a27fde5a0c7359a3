#include "local_harness/worktrees/index_listing.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"

namespace local_harness {

Status IndexListing::load() {
  if (loaded_) return {};
  auto out = git(worktree_, {"ls-files", "-v", "--stage", "-z"});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("list tracked workspace paths failed: " + text::lossy_trimmed(out->stderr_bytes));
  bytes_ = std::move(out->stdout_bytes);
  // Entries come as "{tag} {mode} {object} {stage} TAB {path}" NUL: tag "H"
  // a cached file, "S" one git does not look for on disk (skip-worktree),
  // "M" an unmerged one, each in lower case when marked assume-unchanged.
  for (std::string_view entry : text::split(bytes_, '\0')) {
    const size_t tab = entry.find('\t');
    if (entry.size() < 3 || entry[1] != ' ' || tab == std::string_view::npos) continue;
    const char tag = entry[0];
    const std::string_view path = entry.substr(tab + 1);
    const size_t object = entry.find(' ', 2) + 1;  // past the mode
    const size_t object_end = entry.find(' ', object);
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::string_view id =
        object == 0 || object_end > tab ? std::string_view() : entry.substr(object, object_end - object);
    if (std::ranges::find(kWalkedGitFiles, name) != kWalkedGitFiles.end()) pattern_entries_.push_back({path, id});
    // Any stage of an unmerged path may be the gitlink.
    if (entry.substr(2).starts_with("160000 ") && (gitlinks_.empty() || gitlinks_.back() != path))
      gitlinks_.push_back(path);
    if (!paths_.empty() && paths_.back() == path) continue;  // another stage
    paths_.push_back(path);
    if (tag >= 'a' && tag <= 'z') assume_unchanged_.push_back(path);
    if (tag == 'S' || tag == 's') skip_worktree_.push_back(path);
  }
  // The index keeps its entries in byte order; a listing out of it is
  // sorted rather than trusted.
  if (!std::ranges::is_sorted(paths_)) {
    std::ranges::sort(paths_);
    paths_.erase(std::ranges::unique(paths_).begin(), paths_.end());
  }
  loaded_ = true;
  return {};
}

bool IndexListing::tracks(std::string_view path) const { return std::ranges::binary_search(paths_, path); }

bool IndexListing::tracks_below(std::string_view folder) const {
  const std::string prefix = std::string(folder) + "/";
  auto at = std::ranges::lower_bound(paths_, std::string_view(prefix));
  return at != paths_.end() && at->starts_with(prefix);
}

}  // namespace local_harness
