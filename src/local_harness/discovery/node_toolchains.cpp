/*
 * Collects the Node executables installed by nvm, fnm, asdf, Volta and the toolchain prefixes, and
 * orders them newest first. A candidate must be a regular file and not be listed yet; its version
 * is read from its path, not by running it. The sorted list is the source registered for managed
 * Node binaries, and its parent folders lead the fallback search folders. Folders that cannot be
 * listed are passed over without an error.
 */
#include "local_harness/discovery/node_toolchains.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/search_dirs.hpp"
#include "toolchain/prefixes.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// An ordered list of paths that refuses a path equal to one it holds.
struct UniquePaths {
  std::vector<fs::path> paths;
  // Holds the key of each path in `paths`. Both grow together in add(), so a repeated path is
  // refused and the first occurrence keeps its place.
  std::unordered_set<std::string> keys;
  bool add(const fs::path& p) {
    if (!keys.insert(text::path_key(p)).second) return false;
    paths.push_back(p);
    return true;
  }
};

void offer(UniquePaths& list, const fs::path& candidate) {
  if (files::is_regular_following_links(candidate)) list.add(candidate);
}

// Offers "{entry}/{below}" for every entry of the root, in listing order.
void offer_entries(UniquePaths& list, const fs::path& root, const fs::path& below) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // The error-code form of increment is used because the ++ operator would throw; when listing
  // fails midway, the entries offered so far are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    offer(list, it->path() / below);
  }
}

}  // namespace

// Applies the same two conditions as offer() to a plain list owned by the caller, comparing keys
// one by one since there is no set beside it.
void push_node_if_present(std::vector<fs::path>& list, const fs::path& candidate) {
  if (!files::is_regular_following_links(candidate)) return;
  const std::string key = text::path_key(candidate);
  for (const auto& p : list)
    if (text::path_key(p) == key) return;
  list.push_back(candidate);
}

// Climbs from the file name towards the root and takes the nearest component that parses as a
// version. For "/x/opt/node@24/bin/node" it tries "node", then "bin", then "24" with the prefix
// removed.
std::optional<Version> managed_node_path_version(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (!name.empty() && text::is_valid_utf8(name)) {
      std::string_view rest = name;
      if (rest.size() >= 5 && rest.starts_with("node@")) rest.remove_prefix(5);
      if (auto v = parsed_version(rest)) return v;
    }
    // Ends the climb at the root of an absolute path or at the empty remainder of a relative one;
    // without it the loop would not stop when no version is found.
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
  }
}

std::vector<fs::path> sort_managed_node_binaries(std::vector<fs::path> paths) {
  struct Keyed {
    std::optional<Version> version;
    fs::path path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(paths.size());
  // Values in a braced list are evaluated from left to right, so the version is read from the path
  // before the path is moved away. Swapping the two members would break this.
  for (auto& p : paths) keyed.push_back({managed_node_path_version(p), std::move(p)});
  // Higher versions come first, paths without a version come last, and ties are settled by path
  // order: 22, 20, then an unversioned "bin/node". This keeps the result independent of the order
  // in which folders were listed.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.version && b.version && *a.version != *b.version) return *a.version > *b.version;
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    return text::path_less(a.path, b.path);
  });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.path));
  return out;
}

std::vector<fs::path> discover_managed_node_binaries_from(const fs::path& home,
                                                          const std::optional<fs::path>& nvm_dir) {
  UniquePaths list;
  // A given nvm folder replaces the one in the home folder; the two are not both searched.
  offer_entries(list, (nvm_dir ? *nvm_dir : home / ".nvm") / "versions" / "node", "bin/node");
  static constexpr std::array<std::string_view, 3> kFnmRoots = {
      ".fnm/node-versions", "Library/Application Support/fnm/node-versions", ".local/share/fnm/node-versions"};
  for (std::string_view root : kFnmRoots) offer_entries(list, home / root, "installation/bin/node");
  offer_entries(list, home / ".asdf/installs/nodejs", "bin/node");
  offer_entries(list, home / ".volta/tools/image/node", "bin/node");

  const auto prefixes = toolchain::toolchain_prefixes();
  for (std::string_view below : {"opt/node@24/bin/node", "opt/node/bin/node", "bin/node"})
    for (const auto& prefix : prefixes) offer(list, prefix / below);

  // Picks up the other versioned "node@" folders of each prefix. "node@24" is met a second time
  // here and the list refuses it.
  for (const auto& prefix : prefixes) {
    std::error_code ec;
    fs::directory_iterator it(prefix / "opt", ec);
    // A prefix without a readable "opt" folder is skipped and the remaining ones are still
    // searched.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (text::lossy_path(it->path().filename()).starts_with("node@")) offer(list, it->path() / "bin/node");
    }
  }
  return sort_managed_node_binaries(std::move(list.paths));
}

// Without a home folder the result is empty, and the toolchain prefixes are not searched either.
std::vector<fs::path> discover_managed_node_binaries() {
  auto home = files::home_dir();
  if (!home) return {};
  std::optional<fs::path> nvm_dir;
  // An empty NVM_DIR would name the current folder; it counts as unset.
  if (const char* v = std::getenv("NVM_DIR"); v && *v) nvm_dir = fs::path(v);
  return discover_managed_node_binaries_from(*home, nvm_dir);
}

std::vector<fs::path> node_toolchain_fallback_dirs() {
  // Folders of discovered Node binaries come before the general toolchain folders. A folder found
  // both ways appears once, at its earlier place.
  UniquePaths dirs;
  for (const auto& node : discover_managed_node_binaries())
    if (node.has_parent_path()) dirs.add(node.parent_path());
  for (const auto& bin : toolchain::toolchain_bin_dirs()) dirs.add(bin);
  return std::move(dirs.paths);
}

// Hands over the function itself and not a finished list. Until this has been called, the
// discovery above is not registered as the source.
void install_node_toolchain_discovery() { set_managed_node_binaries_source(discover_managed_node_binaries); }

}  // namespace local_harness
