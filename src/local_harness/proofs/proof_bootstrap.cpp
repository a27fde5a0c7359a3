/*
 * Gives a proof batch a snapshot of machine facts and a worktree whose dependencies are ready.
 * proof_run_environment collects the facts from files, environment variables and a short node
 * probe, leaving empty what it cannot learn. bootstrap_proof_dependencies decides whether anything
 * is needed, checks an unmanaged repository against its root, or calls
 * run_proof_dependency_install for a managed one. The install is spawned, waited for and fenced
 * under the batch's cancel receiver and what remains of its total budget. The package manager and
 * the node probe are both found through resolve_on_proof_path, so a program inside the repository
 * is not used for either.
 */
#include "local_harness/proofs/proof_bootstrap.hpp"

#include <unistd.h>

#include <exception>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/parsed_version.hpp"
#include "local_harness/proofs/link_farm.hpp"
#include "local_harness/proofs/proof_control.hpp"
#include "local_harness/proofs/toolchain_pins.hpp"
#include "local_harness/worktrees/search_dirs.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kProbeOutputCap = 1 << 20;
constexpr size_t kBootstrapErrorChars = 300;

// Fixed when the program is built, so a 32-bit x86 build reports x86 even on a 64-bit kernel.
constexpr std::string_view kCompiledArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

json::Value to_json(const ProofRunEnvironment& env) {
  json::Value out = json::Value::object();
  out.append("os", json::Value(env.os));
  out.append("arch", json::Value(env.arch));
  out.append("osVersion", json::Value(env.os_version));
  out.append("timezone", json::Value(env.timezone));
  out.append("locale", json::Value(env.locale));
  out.append("nodeVersion", json::Value(env.node_version));
  return out;
}

// Reads one level of the link and does not resolve further, because the zone's name is in the link
// text: ../usr/share/zoneinfo/Europe/Paris gives Europe/Paris. A plain file instead of a link
// gives none.
std::optional<std::string> host_system_timezone(const fs::path& localtime) {
  std::error_code ec;
  fs::path target = fs::read_symlink(localtime, ec);
  if (ec) return std::nullopt;
  std::string text = text::lossy_path(target);
  constexpr std::string_view marker = "zoneinfo/";
  size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + marker.size());
  // Cuts at a second marker if there is one; without it find returns npos and substr keeps the
  // whole rest.
  rest = rest.substr(0, rest.find(marker));
  rest = text::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Reads at most 64 KiB and follows links, since the usual path is often a link itself. The first
// VERSION_ID line decides, even when its value is empty.
std::optional<std::string> os_release_version(const fs::path& os_release) {
  auto bytes = files::read_regular(os_release, 1 << 16, files::Links::Follow);
  if (!bytes) return std::nullopt;
  for (std::string_view line : text::split(*bytes, '\n')) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of the VERSION_ID= prefix.
    std::string_view value = text::trim(line.substr(11));
    // Strips one pair of matching quotes, so "24.04" in quotes becomes 24.04. The size test keeps
    // a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return text::utf8_lossy(value);
  }
  return std::nullopt;
}

std::optional<std::string> locale_from(const EnvList& env) {
  // The outer loop runs over the names, so their priority decides and not the order of the
  // environment. A blank value falls through: an empty LC_ALL with LANG set to C.UTF-8 gives
  // C.UTF-8.
  for (std::string_view key : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    for (const auto& [k, v] : env) {
      if (k != key) continue;
      std::string_view value = text::trim(v);
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_on_proof_path(std::string_view name, std::string_view proof_path,
                                              const fs::path& repository) {
  for (std::string_view dir : text::split(proof_path, ':')) {
    // Empty and relative entries are skipped because their meaning depends on the current
    // directory.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (!files::is_regular_following_links(candidate)) continue;
    // The first program found decides: one inside the repository is refused,
    // never passed over for a later one.
    if (!trusted_executable(candidate, repository)) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> proof_env_probe(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view proof_path, const fs::path& repository,
                                           std::chrono::milliseconds limit) {
  // An absolute program skips the search but must still pass the trust check; a bare name is
  // searched on the proof PATH.
  std::optional<fs::path> resolved =
      program.starts_with('/') ? (trusted_executable(program, repository) ? std::optional<fs::path>(program)
                                                                            : std::nullopt)
                               : resolve_on_proof_path(program, proof_path, repository);
  if (!resolved) return std::nullopt;
  proc::Command cmd(resolved->string(), args);
  apply_env(cmd, safe_parent_environment());
  // The program's own lookups then use the same PATH that the proof commands will see.
  cmd.set_env("PATH", std::string(proof_path));
  cmd.out = proc::Stdio::Pipe;
  auto out = proc::run(std::move(cmd), limit, kProbeOutputCap);
  // A raw status of 0 means exit code 0 and no signal. A failed start or any other status counts
  // as no answer, not as an error.
  if (!out || out->status.raw != 0) return std::nullopt;
  std::string text = text::utf8_lossy(out->out.substr(0, kProbeOutputCap));
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProofRunEnvironment proof_run_environment(std::string_view proof_path, const fs::path& repository,
                                          const ProofEnvironmentSources& sources) {
  ProofRunEnvironment env;
  env.os = "linux";
  env.arch = std::string(kCompiledArch);
  std::string path(proof_path);
  // The node probe runs beside the file reads on a thread that is joined on
  // every path (a joined thread's writes are seen by the thread sanitizer, a
  // future's hand-off is not).
  std::exception_ptr probe_failed;
  {
    // The thread writes only node_version and probe_failed, while this one writes other members of
    // env, so the two need no lock.
    std::jthread node([&] {
      try {
        env.node_version = proof_env_probe("node", {"--version"}, path, repository, sources.probe_limit);
      } catch (...) {
        // An exception leaving a thread's function would terminate the program, so it is stored
        // here and rethrown on the calling thread.
        probe_failed = std::current_exception();
      }
    });
    env.os_version = os_release_version(sources.os_release);
    env.timezone = host_system_timezone(sources.localtime);
    env.locale = locale_from(safe_parent_environment());
  }
  // Read only after the block has closed, because the jthread's destructor joins there; an earlier
  // read would race with the probe.
  if (probe_failed) std::rethrow_exception(probe_failed);
  return env;
}

std::string_view status_text(ProofDependencyBootstrapStatus status) {
  switch (status) {
    case ProofDependencyBootstrapStatus::NotNeeded: return "not_needed";
    case ProofDependencyBootstrapStatus::Installed: return "installed";
    case ProofDependencyBootstrapStatus::Attached: return "attached";
    case ProofDependencyBootstrapStatus::Failed: return "failed";
  }
  return "failed";
}

json::Value to_json(const ProofDependencyBootstrap& bootstrap) {
  json::Value out = json::Value::object();
  out.append("status", json::Value(status_text(bootstrap.status)));
  out.append("durationMs", json::Value(bootstrap.duration_ms));
  out.append("error", json::Value(bootstrap.error));
  return out;
}

// Picks install arguments that keep the lockfile as it is and do not run package scripts. An
// unknown manager, or a yarn whose version is missing or unreadable, is a failure with a remedy
// and not a guess.
std::expected<ManagedInstallArgs, PreflightFailure> managed_dependency_install_args(
    std::string_view manager, const std::optional<std::string>& version) {
  using Args = ManagedInstallArgs;
  if (manager == "pnpm")
    return Args{{"install", "--frozen-lockfile", "--prefer-offline", "--ignore-scripts", "--ignore-pnpmfile"}, {}};
  if (manager == "npm") return Args{{"ci", "--prefer-offline", "--ignore-scripts"}, {}};
  if (manager == "bun") return Args{{"install", "--frozen-lockfile", "--ignore-scripts"}, {}};
  // Yarn alone needs its version, because generation 1 and the later ones take different flags for
  // the same frozen, script-free install.
  if (manager == "yarn") {
    const std::string remedy = "Pin packageManager as yarn@<version> or repair the local Yarn installation, then retry.";
    if (!version)
      return std::unexpected(
          PreflightFailure::new_("Could not determine the managed repository's Yarn generation.", remedy));
    std::string_view text = *version;
    if (size_t at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
    auto triple = parsed_version(text);
    if (!triple)
      return std::unexpected(PreflightFailure::new_(
          "Could not parse the managed repository's Yarn version: " + std::string(text), remedy));
    // YARN_IGNORE_PATH keeps yarn from handing over to a yarn release named in the repository's
    // configuration, which would sidestep the program chosen on the proof PATH.
    if (triple->major >= 2)
      return Args{{"install", "--immutable", "--mode=skip-build"}, {{"YARN_IGNORE_PATH", "1"}, {"YARN_ENABLE_SCRIPTS", "0"}}};
    return Args{{"install", "--frozen-lockfile", "--ignore-scripts"}, {{"YARN_IGNORE_PATH", "1"}}};
  }
  return std::unexpected(PreflightFailure::new_("Unsupported managed repository package manager: " + std::string(manager),
                                                "Use an attached checkout under Advanced or route this task to cloud."));
}

// Settles the arguments and the program before anything starts, then runs the install in its own
// process group. Success needs exit code 0, a completed fence and no stop; every other ending
// returns an error text.
Status run_proof_dependency_install(const ProofBootstrapInput& input, std::string_view manager,
                                    const std::optional<std::string>& version, std::chrono::milliseconds budget,
                                    const ProofCancelReceiver& cancel) {
  std::string name(manager);
  auto install = managed_dependency_install_args(manager, version);
  if (!install) return fail(install.error().reason);
  auto program = resolve_on_proof_path(manager, input.proof_path, input.worktree);
  if (!program) return fail("the " + name + " package manager does not resolve on the proof PATH");
  proc::Command cmd(program->string(), install->args);
  cmd.cwd = input.worktree;
  apply_env(cmd, safe_parent_environment());
  cmd.set_env("PATH", input.proof_path);
  cmd.set_env("CI", "1");
  // Applied after the inherited environment, so the manager's required settings override it.
  for (const auto& [key, value] : install->env) cmd.set_env(key, value);
  // npm runs git for dependencies that come from git repositories. npm_config_git fixes which git
  // that is, so npm does not look one up itself; without a trusted git the install does not start.
  if (manager == "npm") {
    auto git = trusted_git_program(input.repo_root);
    if (!git) return fail("could not pin npm_config_git: " + git.error());
    cmd.set_env("npm_config_git", git->string());
  }
  cmd.track_descendants = true;
  cmd.ends_with_program = true;
  auto child = proc::spawn(cmd);
  if (!child) return fail("could not start the " + name + " dependency install: " + child.error());
  uint32_t pgid = static_cast<uint32_t>(child->pid());
  // Covers the group from the spawn on. On the normal path it is disarmed only after the fence
  // succeeds, so a failed fence returns with it armed.
  ProofProcessGroupGuard guard(pgid);
  core::UniqueFd pidfd = child->open_exit_pidfd();
  // Counted from after the spawn, unlike a proof command's deadline, which counts from before it.
  auto deadline = saturating_deadline(Clock::now(), budget);
  ProofWait waited = wait_for_proof_child(*child, pidfd.get(), cancel, deadline);
  switch (waited.wake) {
    case ProofWake::Cancelled: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return fail("the Mission was stopped while the dependency install was running" +
                  cleanup_suffix(done, guard, "; cleanup failed: "));
    }
    case ProofWake::TimedOut: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return fail("the dependency install did not finish within " + std::to_string(budget.count()) + "ms" +
                  cleanup_suffix(done, guard, "; cleanup failed: "));
    }
    case ProofWake::WaitFailed: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return fail("could not wait for the " + name + " dependency install: " + waited.error +
                  cleanup_suffix(done, guard, "; cleanup also failed: "));
    }
    case ProofWake::Exited: break;
  }
  // Install helpers can outlive the manager's root process and still write to the worktree, so
  // they are stopped before the result is judged.
  auto fenced = stop_lingering_proof_process_group(pgid);
  if (!fenced) return fail(fenced.error());
  guard.disarm();
  // A stop that arrived during the fence wins even over an install that exited 0.
  if (cancel.stopped_or_closed()) return fail("the Mission was stopped while lingering install descendants were being fenced");
  int raw = child->cached_status()->raw;
  // Zero is tested first, then the signal bits, then the exit byte: 256 is reported as exit 1, and
  // 9 as ended by a signal.
  if (raw == 0) return {};
  if ((raw & 0x7f) != 0) return fail("the " + name + " dependency install was terminated by a signal");
  return fail("the " + name + " dependency install exited " + std::to_string((raw >> 8) & 0xff));
}

// Tries the cheapest answers first: a stop, an existing node_modules, no package manager. Only
// then does it verify or install. Failures come back in the status and not as an error, so the
// caller must check it.
ProofDependencyBootstrap bootstrap_proof_dependencies(const ProofBootstrapInput& input,
                                                      const ProofCancelReceiver& cancel) {
  auto start = Clock::now();
  // Every return goes through here, which stamps the time since the start and shortens the error
  // to 300 characters.
  auto result = [&](ProofDependencyBootstrapStatus status, std::optional<std::string> error = std::nullopt) {
    if (error) error = first_chars(*error, kBootstrapErrorChars);
    return ProofDependencyBootstrap{status, whole_ms(Clock::now() - start), std::move(error)};
  };
  using S = ProofDependencyBootstrapStatus;
  if (cancel.stopped_or_closed()) return result(S::Failed, "the Mission was stopped before the proof dependency bootstrap ran");
  // Presence alone decides; the contents are not compared with the lockfile. Links are followed,
  // so a dangling one counts as absent.
  if (files::exists_following_links(input.worktree / "node_modules")) return result(S::NotNeeded);
  auto manager = repository_package_manager(input.worktree);
  if (!manager) return result(S::Failed, manager.error().reason);
  if (!*manager) return result(S::NotNeeded);
  // Nothing is installed for an unmanaged repository. The worktree is checked against the
  // repository root, and only the link farm mode is reported as attached; any other accepted mode
  // reads as not needed.
  if (!input.managed_repository) {
    auto mode = verify_pnpm_dependencies(input.repo_root, input.worktree);
    if (!mode) return result(S::Failed, mode.error().reason);
    return result(*mode == kDependenciesVerifiedLinkFarm ? S::Attached : S::NotNeeded);
  }
  // Measured from the batch's start and not from this function's, so the wait for admission is
  // already counted.
  auto elapsed = Clock::now() - input.batch_start;
  auto total = std::chrono::duration_cast<Clock::duration>(input.total_budget);
  if (elapsed >= total) return result(S::Failed, "the Mission's total proof budget was spent before its dependency bootstrap ran");
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(total - elapsed);
  // With 1800000 ms in total, 1700000 elapsed and 600000 per command, the install gets 100000.
  // What it uses is then missing from the commands' share.
  auto budget = std::min(input.per_command_budget, remaining);
  auto installed = run_proof_dependency_install(input, (*manager)->name, (*manager)->version, budget, cancel);
  if (!installed) return result(S::Failed, installed.error());
  return result(S::Installed);
}

}  // namespace local_harness
