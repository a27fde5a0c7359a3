#pragma once
// Where the harness looks for the programs it runs by name, and the test
// that keeps a program found there from coming out of a repository.
#include <filesystem>
#include <functional>
#include <vector>

namespace local_harness {

// Built afresh at each call: the entries of PATH in order (duplicates and
// empty entries included), then the directories of the managed Node.js
// executables, then the user's toolchain folders under HOME (.local/bin,
// .local/share/pnpm, .cargo/bin, .bun/bin, .npm-global/bin, .asdf/shims,
// .volta/bin, Library/pnpm), then "{prefix}/bin" of every toolchain prefix
// (toolchain/prefixes.hpp); a directory after the PATH entries is added only
// when not yet listed.
std::vector<std::filesystem::path> command_search_dirs();

// Where command_search_dirs learns the managed Node.js executables (in their
// order of preference). Tool discovery installs its finder here; until then
// there are none.
void set_managed_node_binaries_source(std::function<std::vector<std::filesystem::path>()> source);

// True when the path (as given, not canonicalised) starts, component by
// component, neither with the repository nor with its canonical form.
bool path_is_outside_repository(const std::filesystem::path& path, const std::filesystem::path& repository);

// True only when the candidate is absolute, can be canonicalised, and
// neither the candidate nor its canonical form lies inside the repository
// (given as is or canonicalised). A link outside that points in is refused,
// and so is a path inside that points out.
bool trusted_executable(const std::filesystem::path& candidate, const std::filesystem::path& repository);

}  // namespace local_harness
