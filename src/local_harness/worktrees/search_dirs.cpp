/*
 * Gathers candidate program folders and tests whether a program lies outside a repository. The
 * list is built from PATH, an installable source of Node.js paths, home folders and toolchain
 * folders, with one key set shared across these stages to hold back repeats. The two halves are
 * separate: the search list is not filtered by the repository test.
 */
#include "local_harness/worktrees/search_dirs.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "toolchain/prefixes.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

std::mutex node_source_mutex;
// A function-local static is built on first use, so a source can be installed whatever the
// initialisation order of other files.
std::function<std::vector<fs::path>()>& node_source() {
  static std::function<std::vector<fs::path>()> source;
  return source;
}

// Appends the directory unless an equal path is listed (keys: text::path_key
// of every listed path).
void append_unique(std::vector<fs::path>& dirs, std::unordered_set<std::string>& keys, const fs::path& dir) {
  if (keys.insert(text::path_key(dir)).second) dirs.push_back(dir);
}

}  // namespace

void set_managed_node_binaries_source(std::function<std::vector<fs::path>()> source) {
  std::lock_guard lock(node_source_mutex);
  node_source() = std::move(source);
}

std::vector<fs::path> command_search_dirs() {
  std::vector<fs::path> dirs;
  std::unordered_set<std::string> keys;
  if (const char* path = std::getenv("PATH"))
    for (std::string_view entry : text::split(path, ':')) {
      dirs.emplace_back(entry);
      // PATH entries are recorded but not checked, so repeats stay while later stages still skip
      // them.
      keys.insert(text::path_key(dirs.back()));
    }

  std::function<std::vector<fs::path>()> source;
  {
    std::lock_guard lock(node_source_mutex);
    // The source is copied under the lock and called after its release; calling it inside would
    // deadlock if it installed a new source.
    source = node_source();
  }
  if (source)
    for (const auto& node : source())
      if (node.has_parent_path()) append_unique(dirs, keys, node.parent_path());

  if (auto home = files::home_dir()) {
    static constexpr std::array<std::string_view, 8> kHomeDirs = {
        ".local/bin", ".local/share/pnpm", ".cargo/bin", ".bun/bin", ".npm-global/bin",
        ".asdf/shims", ".volta/bin", "Library/pnpm"};
    for (std::string_view d : kHomeDirs) append_unique(dirs, keys, *home / d);
  }
  for (const auto& bin : toolchain::toolchain_bin_dirs()) append_unique(dirs, keys, bin);
  return dirs;
}

bool path_is_outside_repository(const fs::path& path, const fs::path& repository) {
  const fs::path repo_canonical = files::canonical_or_self(repository);
  return !text::path_starts_with(path, repository) && !text::path_starts_with(path, repo_canonical);
}

bool trusted_executable(const fs::path& candidate, const fs::path& repository) {
  if (!candidate.is_absolute()) return false;
  const auto canonical = files::canonical_or_none(candidate);
  if (!canonical) return false;
  // With repository /r, a link /bin/x to /r/x fails the second test and a link /r/y to /bin/y the
  // first.
  return path_is_outside_repository(candidate, repository) && path_is_outside_repository(*canonical, repository);
}

}  // namespace local_harness
