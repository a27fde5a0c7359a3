#pragma once
// Directories that hold repository content: every checkout the harness knows
// of (remembered checkouts, task repositories and worktrees, the managed
// folders). No program is ever resolved from inside one of them.
#include <filesystem>
#include <vector>

namespace local_harness {

// A directory with its canonical form (the directory itself when it cannot
// be canonicalised, for instance because it does not exist).
struct RootPair {
  std::filesystem::path root;
  std::filesystem::path canonical;
};

// Adds an absolute path that has a parent to the process-wide list of known
// checkout roots, unless an equal path (component by component) is listed.
// Relative paths and the file-system root are ignored. Entries are kept as
// given and never removed while the process runs.
void note_checkout_root(const std::filesystem::path& path);

// A copy of the known roots, in the order they were noted.
std::vector<std::filesystem::path> known_checkout_roots();

// Installs note_checkout_root as the noter through which app_data_subdir and
// the task table report checkout roots. Called once at start-up.
void install_checkout_root_registry();

// Empties the list. For tests only: a running program never forgets a root.
void clear_known_checkout_roots_for_tests();

// One pair per directory, in order.
std::vector<RootPair> checkout_root_pairs(const std::vector<std::filesystem::path>& dirs);

// False for a relative directory, and for one that starts with a pair's root
// or whose canonical form (the directory itself when that fails) starts with
// a pair's canonical root; true otherwise.
bool path_dir_is_outside_checkouts(const std::filesystem::path& dir, const std::vector<RootPair>& pairs);

}  // namespace local_harness
