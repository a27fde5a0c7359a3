#pragma once
// What git's listings of a task workspace leave out without failing. git
// reaches the files of its work tree by paths relative to its top, so it
// cannot look into a folder whose path is longer than the system takes (an
// agent makes one with openat, a folder at a time) nor into one it cannot
// open: it warns and exits 0, and the host roads that go by its listings
// (the checkpoint, the workspace-state digest, the host commit, the status
// behind the pushed evidence) would go on without what lies there. One walk
// by folder descriptor finds those places, so that each road treats them as
// files it cannot carry.
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace local_harness {

// The longest path, in bytes, by which git reaches an entry of its work
// tree (the terminating NUL aside).
inline constexpr size_t kGitPathLimit = PATH_MAX - 1;

// The places of the workspace that git neither lists nor ignores: those
// files::out_of_reach_below finds with kGitPathLimit, the Git directory and
// nested repositories left out (git lists those on their own terms), each
// put to `git check-ignore` (a place git ignores is not carried anyway, and
// one it cannot judge is kept). In walk order; after `limit` of them the
// rest are not judged. Errors: "inspect task workspace {path}: {os error}"
// (the workspace folder itself cannot be walked) and the git runner's.
Result<std::vector<files::OutOfReach>> places_git_cannot_see(const std::filesystem::path& worktree,
                                                             size_t limit = SIZE_MAX);

// The refusal of a road that would go on without the place: "workspace
// holds {path}, a path too long for Git to reach; move what it holds to a
// shorter path or delete it, then retry", "workspace holds {path}, a folder
// Git cannot open; make it readable or delete it, then retry" or "workspace
// nests folders more than 128 deep at {path}; move what they hold to a
// shallower path or delete them, then retry", the path cut to its first 120
// characters.
std::string unseen_place_refusal(const files::OutOfReach& place);

// The first place git cannot see, as its refusal.
Status require_no_place_git_cannot_see(const std::filesystem::path& worktree);

}  // namespace local_harness
