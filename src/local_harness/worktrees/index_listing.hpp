#pragma once
// What a task workspace's index holds, as host git lists it (`git ls-files
// -v --stage -z`, the marks as written: host git keeps sparse checkout off,
// trusted_git.cpp): the
// tracked paths, those whose flag bits tell git not to look at the file on
// disk (assume-unchanged, skip-worktree), and the nested repositories it
// tracks (gitlinks). git reads only the index for it, nothing of the work
// tree. Listed at most once per road, on first use: the guard and the look
// share one listing.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace local_harness {

// The task a road works for, as the look at the workspace's submodule
// repositories needs it: the commit the task started from, whose recorded
// submodule commits are held (a commit the index records is only the
// agent's claim), and the repository the workspace was made from, whose
// origin a relative submodule address in that commit's ".gitmodules" is
// read against. Without a commit, HEAD's recorded commits count; without a
// repository, no relative address is resolved.
struct TaskBase {
  std::string commit;
  std::filesystem::path source;
};

class IndexListing {
 public:
  explicit IndexListing(std::filesystem::path worktree, TaskBase base = {})
      : worktree_(std::move(worktree)), base_(std::move(base)) {}

  const TaskBase& task_base() const { return base_; }

  // Lists the index unless that was done. Errors: the git runner's and
  // "list tracked workspace paths failed: {stderr}".
  Status load();

  // After load(): whether `path` (relative, without a "/" at the end) is
  // tracked itself, and whether a tracked path lies below it.
  bool tracks(std::string_view path) const;
  bool tracks_below(std::string_view folder) const;
  // After load(): the tracked paths, each once, in byte order.
  std::span<const std::string_view> paths() const { return paths_; }
  // After load(): the paths marked assume-unchanged and those marked
  // skip-worktree, in index order.
  std::span<const std::string_view> assume_unchanged() const { return assume_unchanged_; }
  std::span<const std::string_view> skip_worktree() const { return skip_worktree_; }
  // After load(): the paths of gitlinks (entries of mode 160000), in index
  // order.
  std::span<const std::string_view> gitlinks() const { return gitlinks_; }
  // After load(): each entry of an ignore or attribute file (its last
  // component one of kWalkedGitFiles), every stage of an unmerged path, with
  // the object it names, in index order. Only those are kept: a listing
  // serves a whole road, and the others would hold its memory for nothing.
  struct Entry {
    std::string_view path;
    std::string_view object;
  };
  std::span<const Entry> pattern_entries() const { return pattern_entries_; }

 private:
  std::filesystem::path worktree_;
  TaskBase base_;
  bool loaded_ = false;
  std::string bytes_;
  std::vector<std::string_view> paths_;  // sorted, every stage's entry once
  std::vector<std::string_view> assume_unchanged_;
  std::vector<std::string_view> skip_worktree_;
  std::vector<std::string_view> gitlinks_;
  std::vector<Entry> pattern_entries_;
};

}  // namespace local_harness
