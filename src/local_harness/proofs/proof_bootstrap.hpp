#pragma once
// The machine facts a proof batch reports, and the dependency step that runs
// before its first command: the remembered checkout's pnpm install linked
// in, or a frozen, script-free install with the repository's package
// manager.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_harness/proofs/preflight_failure.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/task_channels.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

struct ProofRunEnvironment {
  std::string os;
  std::string arch;
  std::optional<std::string> os_version;
  std::optional<std::string> timezone;
  std::optional<std::string> locale;
  std::optional<std::string> node_version;
};
json::Value to_json(const ProofRunEnvironment& env);

// Where the machine facts are read; tests point them at files of their own.
struct ProofEnvironmentSources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path localtime = "/etc/localtime";
  std::chrono::milliseconds probe_limit{5000};
};

// "linux", the compiled architecture, VERSION_ID of os-release, the zone of
// the localtime link, the first non-blank of LC_ALL, LC_CTYPE, LANG, and
// `node --version` from the proof PATH. Never fails: what cannot be learned
// is null. `repository` is the worktree whose programs are never run.
ProofRunEnvironment proof_run_environment(std::string_view proof_path, const std::filesystem::path& repository,
                                          const ProofEnvironmentSources& sources = {});

// One bounded probe: the program's trimmed standard output when it exits 0
// within the limit (its group is killed and reaped at the limit; at most
// 1 MiB is kept). The program is looked up only in the absolute entries of
// the proof PATH and must be a trusted executable for the repository.
std::optional<std::string> proof_env_probe(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view proof_path, const std::filesystem::path& repository,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The zone after "zoneinfo/" in the target of the localtime link.
std::optional<std::string> host_system_timezone(const std::filesystem::path& localtime = "/etc/localtime");
// VERSION_ID of an os-release file, unquoted; none when absent.
std::optional<std::string> os_release_version(const std::filesystem::path& os_release = "/etc/os-release");
// The first of LC_ALL, LC_CTYPE, LANG whose value is not blank, trimmed.
std::optional<std::string> locale_from(const EnvList& env);

// The first program in the absolute entries of a search path that is a
// regular file (following links) and a trusted executable for the repository.
std::optional<std::filesystem::path> resolve_on_proof_path(std::string_view name, std::string_view proof_path,
                                                           const std::filesystem::path& repository);

enum class ProofDependencyBootstrapStatus { NotNeeded, Installed, Attached, Failed };
std::string_view status_text(ProofDependencyBootstrapStatus status);

struct ProofDependencyBootstrap {
  ProofDependencyBootstrapStatus status = ProofDependencyBootstrapStatus::NotNeeded;
  uint64_t duration_ms = 0;
  std::optional<std::string> error;  // at most 300 characters
};
json::Value to_json(const ProofDependencyBootstrap& bootstrap);

// The install command of a package manager: its arguments and the extra
// environment it runs with. The one table; the setup receipt shows it too.
struct ManagedInstallArgs {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  friend bool operator==(const ManagedInstallArgs&, const ManagedInstallArgs&) = default;
};
std::expected<ManagedInstallArgs, PreflightFailure> managed_dependency_install_args(
    std::string_view manager, const std::optional<std::string>& version);

struct ProofBootstrapInput {
  std::filesystem::path worktree;
  std::filesystem::path repo_root;
  bool managed_repository = false;
  std::string proof_path;
  std::chrono::milliseconds per_command_budget{600000};
  std::chrono::milliseconds total_budget{1800000};
  std::chrono::steady_clock::time_point batch_start;
};

ProofDependencyBootstrap bootstrap_proof_dependencies(const ProofBootstrapInput& input,
                                                      const ProofCancelReceiver& cancel);

// Runs the managed install in the worktree within the budget; nothing or the
// error text.
Status run_proof_dependency_install(const ProofBootstrapInput& input, std::string_view manager,
                                    const std::optional<std::string>& version, std::chrono::milliseconds budget,
                                    const ProofCancelReceiver& cancel);

}  // namespace local_harness
