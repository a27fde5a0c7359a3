#pragma once
// The repository half of admitting a local Mission: declared isolation, the
// Node.js install and package manager the repository pins (found and probed
// outside it), the required environment, the dependency state and the setup
// receipt. Records on the task which Node.js install later proofs and agents
// use.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_harness/parsed_version.hpp"
#include "local_harness/proofs/repository_setup.hpp"
#include "local_harness/proofs/toolchain_pins.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace local_harness {

struct RepositoryPreflight {
  std::string dependencies;
  std::optional<std::string> node_version;
  std::optional<std::string> package_manager_version;  // "pnpm@9.1.0"
  ObservedRepositorySetupRequirementsV1 repository_setup;
};

struct ResolvedNodeToolchain {
  std::string version;             // normalised
  std::filesystem::path directory;  // holds the node executable
  friend bool operator==(const ResolvedNodeToolchain&, const ResolvedNodeToolchain&) = default;
};

// The first folder of our PATH, in order, holding a regular file "node".
std::optional<std::filesystem::path> first_path_node_binary();

// Probes the trusted candidates in order: the first exact match of the
// requirement (or any version without one) is taken at once; otherwise the
// highest compatible one. With an npm pin a candidate counts only when its
// own npm reports the pinned version. Failures: "Wrong package manager:
// repository requires npm@{pin}, found npm@{seen}." or "Wrong Node.js
// toolchain: repository requires {requirement}, found {seen}."
PreflightResult<ResolvedNodeToolchain> resolve_node_toolchain_from_candidates(
    const std::vector<std::filesystem::path>& candidates, const std::optional<std::string>& requirement,
    const std::optional<std::string>& npm_pin, const std::filesystem::path& worktree);

PreflightResult<RepositoryPreflight> run_repository_preflight_with_probe_dirs(
    LocalTask& task, const std::vector<std::string>& required_env);

}  // namespace local_harness
