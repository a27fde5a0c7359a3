#pragma once
// Remembered checkouts: local checkouts of GitHub repositories that the user
// pointed the harness at, so that tasks of those repositories attach to
// them. Kept in the harness state's repo-roots map and saved with the task
// file; every remembered checkout is also a known checkout root.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace local_harness {

class LocalHarnessState;

// One remembered checkout as the web interface sees it.
struct RepoRootEntry {
  std::string repo_full_name;
  std::string local_path;  // as stored
  bool usable = false;
};
// {"repo_full_name", "local_path", "usable"} in that order.
json::Value to_json(const RepoRootEntry& entry);

// The canonical top level of the git checkout that holds the directory.
// Errors: "path is not a directory: {}", git's "git rev-parse --show-toplevel
// failed: {}", "canonicalize git checkout: {}".
Result<std::filesystem::path> ensure_git_repo(const std::filesystem::path& directory);

// Whether a remembered checkout can still be used: its canonical top level,
// or why not. Never an error.
struct RememberedCheckout {
  enum class Outcome { TopLevel, Gone, NotACheckout };
  Outcome outcome = Outcome::Gone;
  std::filesystem::path top_level;  // set for TopLevel
};
// Gone: the path cannot be examined. Not a checkout: not a directory, no
// ".git" entry, not inside a git checkout, or an origin of another
// repository.
RememberedCheckout remembered_checkout_root(const std::filesystem::path& path, std::string_view repo_full_name);

// Command list_repo_roots: every remembered checkout with its usability
// (two git runs each, outside the map's lock), in the map's order. Unusable
// entries stay remembered. Error: the poisoned-lock text.
Result<std::vector<RepoRootEntry>> list_repo_roots(LocalHarnessState& state);

// Command remember_repo_root: the name must not be blank ("repository full
// name is required"); the path's checkout top level, whose origin must name
// the repository, is noted as a checkout root, stored under the name as
// given (replacing an earlier path) and the task file is saved.
Status remember_repo_root(LocalHarnessState& state, std::string_view repo_full_name, std::string_view local_path);

// Command forget_repo_root: removes the entry of exactly that name (nothing
// when absent) and saves the task file all the same. The checkout stays a
// known checkout root.
Status forget_repo_root(LocalHarnessState& state, std::string_view repo_full_name);

}  // namespace local_harness
