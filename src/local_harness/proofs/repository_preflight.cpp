/*
 * Decides whether a task can be worked on locally and gathers what was observed on the way. The
 * declared isolation is checked first, then the pins are read, a Node.js install is chosen, the
 * package manager is observed, the environment is checked and the dependency state and receipt are
 * produced. The chosen Node.js folder is stored on the task and also put first when the package
 * manager is looked up and probed, so that step has to come before it. The first failure ends the
 * run, and what was stored on the task by then stays there.
 */
#include "local_harness/proofs/repository_preflight.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "local_harness/isolation/spawn_env.hpp"
#include "local_harness/proofs/link_farm.hpp"
#include "local_harness/proofs/sterile_probe.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Stands in failure texts where no version could be read, as in "found npm@none".
constexpr std::string_view kNone = "none";

// The program's `--version` run as a sterile probe in the probe folder, with
// `preferred` first on its PATH.
std::optional<ProbeCommand> version_probe_command(const fs::path& program, const std::optional<fs::path>& preferred,
                                                  const fs::path& worktree) {
  auto probe = repository_std_command_for_program_at(program, preferred, worktree);
  if (!probe) return std::nullopt;
  probe->command.arg("--version");
  probe->command.cwd = version_probe_working_directory(worktree);
  return probe;
}

// The version of the npm that ships beside a node install: its standard
// output read as a version triple, when it runs and exits 0.
std::optional<std::string> bundled_npm_version(const fs::path& dir, const fs::path& worktree) {
  const fs::path npm = dir / "npm";
  // The trust check comes before the probe because the probe executes this file.
  if (!files::is_regular_following_links(npm) || !trusted_executable(npm, worktree)) return std::nullopt;
  // The install's own folder goes first on the PATH, so an npm script started through env finds
  // the node beside it and not another one.
  auto probe = version_probe_command(npm, dir, worktree);
  if (!probe) return std::nullopt;
  auto out = run_probe_process(std::move(*probe));
  // Failing to start, a nonzero exit and unreadable output all end as no version, which the caller
  // treats as a candidate that misses the pin.
  if (!out || !out->status.success()) return std::nullopt;
  auto version = parsed_version(text::utf8_lossy(out->out));
  if (!version) return std::nullopt;
  return to_string(*version);
}

// Order matters to the resolver, which takes the first exact match: the node from PATH comes
// first, then the discovered installs in the order they were found. A path already in the list is
// not added again, so it is probed once. Untrusted candidates are dropped at the end without
// disturbing the order.
std::vector<fs::path> node_candidates(const fs::path& worktree) {
  std::vector<fs::path> all;
  if (auto first = first_path_node_binary()) all.push_back(*first);
  for (auto& managed : discover_managed_node_binaries())
    if (std::none_of(all.begin(), all.end(), [&](const fs::path& p) { return text::path_equal(p, managed); }))
      all.push_back(std::move(managed));
  std::vector<fs::path> trusted;
  for (auto& candidate : all)
    if (trusted_executable(candidate, worktree)) trusted.push_back(std::move(candidate));
  return trusted;
}

// An empty dir clears an earlier choice, so a task does not keep a toolchain from a previous run.
void set_selected_toolchain(LocalTask& task, std::optional<fs::path> dir) {
  // A poisoned slot keeps what it had.
  if (auto slot = task.selected_node_toolchain.lock()) **slot = std::move(dir);
}

struct ObservedManager {
  std::string version;
  std::string source;  // "binary" or "release_file_name"
};

// Tries the most specific source first: a yarn release pin, then a pinned yarn or pnpm version
// through corepack, then the program found by name. The last way serves the other managers too.
PreflightResult<ObservedManager> observe_package_manager(const RepositoryPackageManager& manager,
                                                         const fs::path& worktree,
                                                         const std::optional<fs::path>& preferred) {
  const std::string& name = manager.name;
  if (name == "yarn") {
    auto release = yarn_release_pin(worktree);
    if (!release) return std::unexpected(std::move(release.error()));
    // The pin itself supplies the version here and no program is run, which is why the source
    // differs from "binary".
    if (*release) return ObservedManager{std::move(**release), "release_file_name"};
  }
  if (name == "yarn" || name == "pnpm") {
    auto pin = package_manager_requirement(worktree);
    if (!pin) return std::unexpected(std::move(pin.error()));
    // A pin that names another manager is ignored, and the program is then looked up by name.
    if (*pin && (*pin)->name == name) {
      auto version = corepack_pinned_manager_version(name, (*pin)->version, worktree, preferred);
      if (!version) return std::unexpected(std::move(version.error()));
      return ObservedManager{std::move(*version), "binary"};
    }
  }
  auto program = repository_command_invocation_path(name, preferred);
  if (!program || !trusted_executable(*program, worktree))
    return std::unexpected(PreflightFailure::new_("Required tool " + name + " is not resolvable outside the repository.",
                                                  "Install the repository's required " + name +
                                                      " version and retry."));
  auto probe = version_probe_command(*program, preferred, worktree);
  if (!probe)
    return std::unexpected(PreflightFailure::new_(
        "Required tool " + name + " could not be probed in a sterile environment.",
        "Free space or repair permissions on the system temp directory, then retry."));
  // Makes yarn skip the release file a repository may configure, so that the version reported
  // belongs to the binary being probed.
  if (name == "yarn") probe->command.set_env("YARN_IGNORE_PATH", "1");
  auto version = run_version_probe(std::move(*probe), name);
  if (!version) return std::unexpected(std::move(version.error()));
  return ObservedManager{std::move(*version), "binary"};
}

}  // namespace

std::optional<fs::path> first_path_node_binary() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (std::string_view entry : text::split(path, ':')) {
    fs::path node = fs::path(entry) / "node";
    // Only the file type is tested here; node_candidates checks trust afterwards. An untrusted
    // first hit is therefore dropped there, without a search for the next one on PATH.
    if (files::is_regular_following_links(node)) return node;
  }
  return std::nullopt;
}

PreflightResult<ResolvedNodeToolchain> resolve_node_toolchain_from_candidates(
    const std::vector<fs::path>& candidates, const std::optional<std::string>& requirement,
    const std::optional<std::string>& npm_pin, const fs::path& worktree) {
  // These two only feed the failure texts: the first versions that could be read, whether or not
  // they fit.
  std::optional<std::string> first_node;
  std::optional<std::string> first_npm;
  bool any_matched = false;
  std::vector<std::pair<Version, ResolvedNodeToolchain>> compatible;
  for (const fs::path& candidate : candidates) {
    auto probe = version_probe_command(candidate, candidate.parent_path(), worktree);
    // A candidate that cannot be probed is passed over, so one broken install does not hide a
    // working one after it.
    if (!probe) continue;
    auto version = run_version_probe(std::move(*probe), "node");
    if (!version) continue;
    if (!first_node) first_node = *version;
    // Without a requirement each version counts as exact, and only the npm pin can still rule a
    // candidate out.
    const bool exact = !requirement || node_version_matches(*requirement, *version);
    if (!exact && !node_version_compatible(*requirement, *version)) continue;
    // Set before npm is looked at, since it decides which failure is reported. If Node 20 is
    // required and found, but its npm is 10.1.0 instead of a pinned 10.2.0, the message is about
    // npm and not Node.
    any_matched = true;
    const fs::path dir = candidate.parent_path();
    if (dir.empty()) continue;
    if (npm_pin) {
      auto npm = bundled_npm_version(dir, worktree);
      if (npm && !first_npm) first_npm = *npm;
      if (!npm || !same_version(*npm, *npm_pin)) continue;
    }
    ResolvedNodeToolchain resolved{*version, dir};
    // Ends the search, so later candidates are not probed even if they are newer.
    if (exact) return resolved;
    compatible.emplace_back(parsed_version(*version).value_or(Version{}), std::move(resolved));
  }
  if (!compatible.empty()) {
    // Highest version first, with equal versions kept in candidate order: from 20.1.0, 20.3.0 and
    // another 20.3.0, the first 20.3.0 is taken.
    std::stable_sort(compatible.begin(), compatible.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return std::move(compatible.front().second);
  }
  if (!requirement || any_matched) {
    const std::string pin = npm_pin.value_or("");
    return std::unexpected(PreflightFailure::toolchain(
        "npm", pin, first_npm,
        "Wrong package manager: repository requires npm@" + pin + ", found npm@" +
            first_npm.value_or(std::string(kNone)) + ".",
        "Install a Node whose bundled npm is " + pin + ", then retry."));
  }
  // Reached only with a requirement that no probed version met, so requirement holds a value here.
  return std::unexpected(PreflightFailure::toolchain(
      "node", *requirement, first_node,
      "Wrong Node.js toolchain: repository requires " + *requirement + ", found " +
          first_node.value_or(std::string(kNone)) + ".",
      "Install Node " + *requirement +
          " (for example with nvm or Homebrew), then retry. Tessivar finds nvm, fnm, asdf, volta and Homebrew "
          "installs on its own."));
}

PreflightResult<RepositoryPreflight> run_repository_preflight_with_probe_dirs(
    LocalTask& task, const std::vector<std::string>& required_env) {
  // Checked before anything is written to the task, so a refusal here leaves it unchanged.
  if (std::find(task.resource_needs.begin(), task.resource_needs.end(), "isolation:cloud") != task.resource_needs.end())
    return std::unexpected(PreflightFailure::new_(
        "This work item declares isolation that one local Mac cannot provide.",
        "Choose an admitted cloud route with the required isolation before resuming this work item. Tessivar will not "
        "transfer a local environment automatically."));
  // An exit after this admission is reported again.
  task.suppress_exit_event.exchange(false);

  const fs::path& worktree = task.worktree_path;
  auto requirement = node_requirement(worktree);
  if (!requirement) return std::unexpected(std::move(requirement.error()));
  auto manager = repository_package_manager(worktree);
  if (!manager) return std::unexpected(std::move(manager.error()));
  std::optional<std::string> npm_pin;
  // Only an npm pin takes part in choosing Node.js, because npm ships with it. Pins of other
  // managers are compared after the choice.
  if (*manager && (*manager)->name == "npm" && (*manager)->version) npm_pin = (*manager)->version;

  std::optional<ResolvedNodeToolchain> node;
  // With nothing pinned no candidate is probed; node and preferred stay empty and no Node.js
  // version is reported.
  if (!*requirement && !npm_pin) {
    set_selected_toolchain(task, std::nullopt);
  } else {
    auto selected = resolve_node_toolchain_from_candidates(node_candidates(worktree), *requirement, npm_pin, worktree);
    if (!selected) return std::unexpected(std::move(selected.error()));
    // Stored before the remaining checks, so the choice stays on the task even if one of them
    // fails.
    set_selected_toolchain(task, selected->directory);
    node = std::move(*selected);
  }
  std::optional<fs::path> preferred;
  if (node) preferred = node->directory;

  std::optional<std::string> manager_version;
  std::optional<std::string> source;
  if (*manager) {
    const RepositoryPackageManager& m = **manager;
    auto observed = observe_package_manager(m, worktree, preferred);
    if (!observed) return std::unexpected(std::move(observed.error()));
    // Applies to each source of the version, a yarn release pin included. A manager declared
    // without a version accepts whatever was observed.
    if (m.version && !same_version(observed->version, *m.version))
      return std::unexpected(PreflightFailure::toolchain(
          m.name, *m.version, observed->version,
          "Wrong package manager: repository requires " + m.name + "@" + *m.version + ", found " + m.name + "@" +
              observed->version + ".",
          "Install/activate " + m.name + "@" + *m.version + ", then retry."));
    manager_version = m.name + "@" + observed->version;
    source = std::move(observed->source);
  }

  // The names are checked before any value is looked up, so a name outside the allowlist fails
  // even when it is set.
  if (auto allowed = validate_spawn_env_allowlist(required_env); !allowed)
    return std::unexpected(PreflightFailure::new_(
        "This task requires environment that the local safety boundary cannot expose: " + allowed.error(),
        "This local Attempt cannot receive those values. Provide the listed secret names through an admitted cloud "
        "venue's secure repository or session-secret settings, then retry the Mission there. Local .env, .npmrc and "
        ".netrc files are never copied to a cloud venue."));
  const auto values = resolve_allowlisted_env(task.repo_root, required_env);
  std::vector<std::string> missing;
  for (const auto& key : required_env) {
    auto found = values.find(key);
    // A value of only blanks counts as missing. The loop goes on after a miss, so one failure
    // lists all the names.
    if (found == values.end() || text::trim(found->second).empty()) missing.push_back(key);
  }
  if (!missing.empty()) {
    return std::unexpected(PreflightFailure::env(
        missing, "Required local environment is missing: " + text::join(missing, ", ") + ".",
        task.managed_repository ? "Expose the declared non-secret values to Tessivar Desktop, then retry. Managed "
                                  "repositories never copy local .env files."
                                : "Add the declared non-secret values to the remembered checkout's .env.local, then "
                                  "retry."));
  }

  const bool read_only = task.execution_mode == LocalExecutionMode::Verify;
  std::string dependencies;
  // The read-only case comes first and so also covers managed repositories: such a turn skips the
  // dependency check.
  if (read_only) {
    dependencies = "skipped_read_only_turn";
  } else if (!task.managed_repository) {
    auto verified = verify_pnpm_dependencies(task.repo_root, worktree);
    if (!verified) return std::unexpected(std::move(verified.error()));
    dependencies = std::string(*verified);
  } else {
    // Dependencies are not checked here for a managed repository; the text only tells whether
    // there is a package manager to install them with.
    dependencies = *manager ? "deferred_install_confined_attempt" : "not_applicable";
  }

  // Filled with copies, because dependencies, the manager version and the source are needed for
  // the receipt before the first two are moved into the result.
  RepositorySetupObservation observation;
  observation.worktree = worktree;
  observation.required_env = required_env;
  if (node) observation.observed_node_version = node->version;
  observation.package_manager = *manager;
  observation.observed_package_manager = manager_version;
  observation.observed_from = source;
  observation.dependency_state = dependencies;
  observation.read_only_turn = read_only;
  auto receipt = repository_setup_receipt(observation);
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  RepositoryPreflight out;
  out.dependencies = std::move(dependencies);
  if (node) out.node_version = node->version;
  out.package_manager_version = std::move(manager_version);
  out.repository_setup = std::move(*receipt);
  return out;
}

}  // namespace local_harness
