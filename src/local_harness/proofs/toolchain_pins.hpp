#pragma once
// Version texts and the toolchain pins a repository declares in its
// worktree: the Node.js requirement, the package manager and its version,
// and the Yarn release file. The readers read files whole and start no
// process; a FIFO or folder where a pin file should be counts as absent.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "local_harness/parsed_version.hpp"
#include "local_harness/proofs/preflight_failure.hpp"

namespace local_harness {

template <class T>
using PreflightResult = std::expected<T, PreflightFailure>;

// Three dot-separated runs of digits, then an optional pre-release part
// after the first '-' and an optional build part after the first '+' (each
// made of dot-separated runs of letters, digits and '-'; empty is allowed).
// The text is not trimmed: "v1.2.3" and " 1.2.3" are not plain.
bool plain_semver(std::string_view text);

// A tool's `--version` output as "major.minor.patch" plus its pre-release
// and build suffix ("v20.11.1\n" → "20.11.1", "09.1.0" → "9.1.0"); none when
// its first word (less one leading 'v') is not plain semver.
std::optional<std::string> normalized_version_text(std::string_view output);

// ">=X" (only its first word counts) holds for every version at least X;
// any other requirement holds only for the very same triple.
bool node_version_matches(std::string_view requirement, std::string_view version);

// Same major, and minor and patch at least the requirement's ("18" admits
// every 18.x.y). A ">=" requirement is never compatible this way.
bool node_version_compatible(std::string_view requirement, std::string_view version);

// Both texts give a triple and the triples are equal.
bool same_version(std::string_view a, std::string_view b);

// The top-level value of "package.json", or none when the worktree has no
// such regular file; read and parse failures carry the pin readers' texts.
PreflightResult<std::optional<json::Value>> read_package_json(const std::filesystem::path& worktree);

// ".node-version", then ".nvmrc" (trimmed, blank files passed over), then
// `engines.node` of "package.json" when it is a JSON string (as written).
PreflightResult<std::optional<std::string>> node_requirement(const std::filesystem::path& worktree);

struct PackageManagerPin {
  std::string name;     // "npm", "pnpm", "yarn" or "bun"
  std::string version;  // plain semver, suffixes included
  friend bool operator==(const PackageManagerPin&, const PackageManagerPin&) = default;
};

// `packageManager` of "package.json" ("pnpm@9.1.0"), split at its last '@'.
PreflightResult<std::optional<PackageManagerPin>> package_manager_requirement(const std::filesystem::path& worktree);

struct RepositoryPackageManager {
  std::string name;
  std::optional<std::string> version;  // only from a `packageManager` pin
  friend bool operator==(const RepositoryPackageManager&, const RepositoryPackageManager&) = default;
};

// The `packageManager` pin when there is one, otherwise the first lockfile
// found ("pnpm-lock.yaml", "yarn.lock", "package-lock.json", "bun.lock",
// "bun.lockb").
PreflightResult<std::optional<RepositoryPackageManager>> repository_package_manager(
    const std::filesystem::path& worktree);

// The version of the Yarn release file that ".yarnrc.yml" pins with a
// top-level `yarnPath` ("yarn-4.1.0.cjs" → "4.1.0").
PreflightResult<std::optional<std::string>> yarn_release_pin(const std::filesystem::path& worktree);

// The value of the first top-level `yarnPath` line of a ".yarnrc.yml" text.
std::optional<std::string> yarnrc_yarn_path(std::string_view yarnrc);

}  // namespace local_harness
