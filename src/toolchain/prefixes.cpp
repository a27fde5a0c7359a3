/*
 * Holds the built-in prefix list behind a lock, with an optional replacement that wins while it is
 * set.
 */
#include "toolchain/prefixes.hpp"

#include "core/guarded.hpp"

namespace toolchain {

namespace fs = std::filesystem;

namespace {

core::Guarded<std::optional<std::vector<fs::path>>>& replaced() {
  static core::Guarded<std::optional<std::vector<fs::path>>> table;
  return table;
}

}  // namespace

std::vector<fs::path> toolchain_prefixes() {
  // The optional is copied out, so the lock is released before the return; a replacement that is
  // an empty list yields no prefixes.
  if (auto r = *replaced().lock_ignoring_poison()) return *r;
  return {"/home/linuxbrew/.linuxbrew", "/usr/local"};
}

void set_toolchain_prefixes(std::optional<std::vector<fs::path>> prefixes) {
  *replaced().lock_ignoring_poison() = std::move(prefixes);
}

std::vector<fs::path> toolchain_bin_dirs() {
  std::vector<fs::path> out;
  for (const auto& prefix : toolchain_prefixes()) out.push_back(prefix / "bin");
  return out;
}

}  // namespace toolchain
