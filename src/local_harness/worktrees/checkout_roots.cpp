#include "local_harness/worktrees/checkout_roots.hpp"

#include <string>
#include <unordered_set>

#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// The roots in the order they were noted, and a key per root so that a
// repeat is found without comparing it with every root (a task file may
// remember many thousands of checkouts).
struct KnownRoots {
  std::vector<fs::path> order;
  std::unordered_set<std::string> keys;
};

// Paths equal by components have the same key.
std::string component_key(const fs::path& p) {
  std::string key;
  for (const std::string& c : text::path_components(p)) {
    key += c;
    key.push_back('\0');
  }
  return key;
}

// A leaf lock: nothing else is called while it is held, and a holder that
// failed leaves a list that is still good to read and extend.
core::Guarded<KnownRoots>& known_roots() {
  static core::Guarded<KnownRoots> roots;
  return roots;
}

}  // namespace

void note_checkout_root(const fs::path& path) {
  // "/" alone has a single component and no parent.
  if (!path.is_absolute() || text::path_components(path).size() < 2) return;
  std::string key = component_key(path);
  auto roots = known_roots().lock_ignoring_poison();
  if (roots->keys.contains(key)) return;
  roots->order.push_back(path);
  roots->keys.insert(std::move(key));
}

std::vector<fs::path> known_checkout_roots() {
  auto roots = known_roots().lock_ignoring_poison();
  return roots->order;
}

void install_checkout_root_registry() { set_checkout_root_noter(note_checkout_root); }

void clear_known_checkout_roots_for_tests() { *known_roots().lock_ignoring_poison() = KnownRoots{}; }

std::vector<RootPair> checkout_root_pairs(const std::vector<fs::path>& dirs) {
  std::vector<RootPair> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.push_back(RootPair{d, files::canonical_or_self(d)});
  return out;
}

bool path_dir_is_outside_checkouts(const fs::path& dir, const std::vector<RootPair>& pairs) {
  if (!dir.is_absolute()) return false;
  const fs::path canonical = files::canonical_or_self(dir);
  for (const auto& pair : pairs)
    if (text::path_starts_with(dir, pair.root) || text::path_starts_with(canonical, pair.canonical)) return false;
  return true;
}

}  // namespace local_harness
