#pragma once
// Finding the node executables of the user's Node.js installations by looking
// into the version managers' folders (nvm, fnm, asdf, volta) and the
// package-manager prefixes; no shell and no version manager is run. Nothing
// is cached: every call lists the folders again.
#include <filesystem>
#include <optional>
#include <vector>

#include "local_harness/parsed_version.hpp"

namespace local_harness {

// Every managed node executable, newest version first (see
// sort_managed_node_binaries). Empty without a home folder.
std::vector<std::filesystem::path> discover_managed_node_binaries();

// The same from a given home folder and NVM_DIR value: each version
// manager's entries in file-system order, the fixed prefix candidates, then
// the "node@" kegs of every prefix's "opt" folder; sorted. NVM_DIR, when
// given, replaces "{home}/.nvm" and is used unchanged.
std::vector<std::filesystem::path> discover_managed_node_binaries_from(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& nvm_dir);

// The version of the first folder name, from the path itself upward, that
// parses ("node@" removed first): ".../v20.11.1/bin/node" is 20.11.1,
// ".../opt/node@24/bin/node" is 24.0.0.
std::optional<Version> managed_node_path_version(const std::filesystem::path& path);

// Stable: versioned paths first, higher versions first; ties and unversioned
// paths by path, component by component.
std::vector<std::filesystem::path> sort_managed_node_binaries(std::vector<std::filesystem::path> paths);

// Appends the candidate when it is a regular file (links followed) and no
// equal path is listed yet.
void push_node_if_present(std::vector<std::filesystem::path>& list, const std::filesystem::path& candidate);

// The folder of each managed node executable, then "{prefix}/bin" of every
// prefix, each folder once.
std::vector<std::filesystem::path> node_toolchain_fallback_dirs();

// Makes the command search list include the managed node folders. Called
// once at start-up (and by tests that resolve commands).
void install_node_toolchain_discovery();

}  // namespace local_harness
