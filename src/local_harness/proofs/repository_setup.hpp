#pragma once
// What a passing repository preflight observed about the repository's setup
// (its Node.js and package manager, the frozen dependency command, the
// required variable names, the verification scripts).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "local_harness/proofs/preflight_failure.hpp"
#include "local_harness/proofs/toolchain_pins.hpp"

namespace local_harness {

struct ObservedRepositorySetupRuntimeV1 {
  std::optional<std::string> declared_range;
  std::optional<std::string> observed_version;
  std::optional<bool> available;
};

struct ObservedRepositorySetupPackageManagerV1 {
  std::optional<std::string> name;
  std::optional<std::string> declared_version;
  std::optional<std::string> observed_version;
  std::optional<std::string> observed_from;  // the key is left out when absent
  std::optional<bool> available;
};

struct ObservedRepositorySetupCommandV1 {
  std::string command;
  std::optional<bool> available;
};

struct ObservedRepositorySetupEnvironmentV1 {
  std::string name;
  std::optional<bool> available;
};

struct ObservedRepositorySetupRequirementsV1 {
  uint8_t version = 1;
  ObservedRepositorySetupRuntimeV1 runtime;
  ObservedRepositorySetupPackageManagerV1 package_manager;
  std::optional<ObservedRepositorySetupCommandV1> bootstrap;
  std::vector<ObservedRepositorySetupEnvironmentV1> required_non_secret_env;
  std::vector<ObservedRepositorySetupCommandV1> verification_commands;
  std::vector<std::string> missing;
};
json::Value to_json(const ObservedRepositorySetupRequirementsV1& receipt);

struct RepositorySetupObservation {
  std::filesystem::path worktree;
  std::vector<std::string> required_env;
  std::optional<std::string> observed_node_version;
  std::optional<RepositoryPackageManager> package_manager;
  std::optional<std::string> observed_package_manager;  // "name@version"
  std::optional<std::string> observed_from;             // "binary" or "release_file_name"
  std::string dependency_state;  // "verified_link_farm", "not_applicable", ...
  bool read_only_turn = false;
};

PreflightResult<ObservedRepositorySetupRequirementsV1> repository_setup_receipt(
    const RepositorySetupObservation& observed);

// "lint", "typecheck", "type-check", "check-types", "test", "check" (in that
// order) when "scripts" of package.json has them as strings, each behind the
// runner prefix ("npm run", "pnpm", ...).
PreflightResult<std::vector<std::string>> repository_verification_commands(
    const std::filesystem::path& worktree, const std::optional<std::string>& runner_prefix);

// The frozen install as one line ("YARN_IGNORE_PATH=1 yarn install ...").
PreflightResult<std::string> package_manager_bootstrap_command(std::string_view manager,
                                                               const std::optional<std::string>& observed);

}  // namespace local_harness
