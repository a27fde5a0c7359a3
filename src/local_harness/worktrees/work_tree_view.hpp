#pragma once
// What the roads that judge a task workspace's uncommitted work (the
// checkpoint build, the workspace-state digest, a removal's evidence) have
// git list it through, so that its listings show the work tree as it is on
// disk whatever the workspace's configuration, its `.gitmodules` or its
// index's flag bits say. git compares with the disk neither a file whose
// index entry is marked assume-unchanged (a "keep my local edit" habit) nor
// one marked skip-worktree, and it shows no change in a submodule that
// `.gitmodules` or the configuration tells it to ignore: work there would be
// neither carried by a checkpoint nor seen by the evidence, and a removal
// would delete it.
// The view is the workspace's own index while no entry is marked; else a
// private copy of it (with the index's time, so that git's racy-entry
// checks stay as they are) in which the marks are cleared, except on a
// skip-worktree entry whose file is not on disk: git then takes the index's
// content for that path, as a sparse checkout means, so the path is neither
// listed as deleted nor seen to change between two runs on the same disk.
// Listings through the view show every submodule's changes
// ("--ignore-submodules=none") and read the index with sparse checkout off.
// The private copies (and the lock files git writes beside them) live in a
// 0700 folder of the application data folder, so that a start, which holds
// the single-instance lock, can remove what a killed run left there without
// touching another copy's files.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

class IndexListing;

// The folder of the private index copies, "index-views" in the application
// data folder.
inline constexpr std::string_view kIndexViewFolder = "index-views";
// That folder, created 0700 (a link in its place is refused). Errors:
// app_data_subdir's, "create index view folder: {cause}".
Result<std::filesystem::path> index_view_dir();

// Clears the skip-worktree mark of the paths in the workspace's own index.
// Errors: "clear the workspace's index marks: {os error}", the git runner's,
// "git update-index --no-skip-worktree -z --stdin failed: {stderr}".
Status clear_skip_worktree_marks(const std::filesystem::path& worktree, std::span<const std::string_view> paths);

class WorkTreeView {
 public:
  // The view of the workspace, from its index listing (loaded here when it
  // was not). Errors: the listing's, "make the workspace's index view: {os
  // error}", and the git runner's.
  static Result<WorkTreeView> open(const std::filesystem::path& worktree, IndexListing& index);

  WorkTreeView(WorkTreeView&& other) noexcept;
  WorkTreeView& operator=(WorkTreeView&&) = delete;
  // Deletes the private copy of the index, if one was made.
  ~WorkTreeView();

  // git in the workspace through the view, as git (or git_capped, with a
  // cap) runs it; labels and messages show `args` as given.
  Result<ChildOutput> git(const std::vector<std::string>& args, size_t stdout_cap = SIZE_MAX,
                          std::string_view cap_error = {}) const;
  // As git_success.
  Result<std::string> git_success(const std::vector<std::string>& args) const;

  // Whether git takes the path's content from the index rather than the
  // disk: a skip-worktree entry whose file is not on disk.
  bool from_index(std::string_view path) const;

 private:
  WorkTreeView(std::filesystem::path worktree, std::optional<std::filesystem::path> copy,
               std::vector<std::string> kept);

  std::filesystem::path worktree_;
  std::optional<std::filesystem::path> copy_;
  std::vector<std::string> kept_;  // sorted
};

}  // namespace local_harness
