#pragma once
// The launch gate: nothing starts an agent process except from the
// ApprovedLaunch it answers. The program must be the one executable pinned
// for the tool by its real path, the working folder must lie inside the
// task's worktree, and the environment is exactly the approved caller pairs
// and the host pairs, without credential-bearing or loader-steering keys.
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/records.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace execution_monitor {

using execution_spec::HarnessKind;

// The real path of an absolute path naming a regular file. Errors: "bare-name
// PATH lookup is forbidden; pin a realpath instead of {}", "resolve binary
// {}: {}", "inspect binary {}: {}", "pinned binary is not a file: {}".
Result<std::filesystem::path> canonicalize_pinned_binary(const std::filesystem::path& path);

// One canonical executable per tool kind, made afresh for each spawn.
struct PinnedExecutables {
  std::map<HarnessKind, std::filesystem::path> paths;

  // Records the canonical form of the path for the kind (replacing an
  // earlier one); a canonicalisation error leaves the map as it was.
  Status pin(HarnessKind kind, const std::filesystem::path& path);
};

// Keys nobody may place in an agent's environment (ASCII case ignored):
// loader and interpreter hooks, AWS_ and API keys, tokens, the SSH agent.
bool env_key_denied(std::string_view key);

struct LaunchRequest {
  std::filesystem::path executable;
  std::span<const std::string> argv;
  std::filesystem::path cwd;
  std::filesystem::path worktree_root;
  const PinnedExecutables& pins;
  const local_harness::EnvList& caller_env;
  const local_harness::EnvList& host_env;
  HarnessKind harness;
};

struct ApprovedLaunch {
  std::filesystem::path executable;  // the pinned real path
  std::vector<std::string> argv;
  std::filesystem::path cwd;         // canonical
  local_harness::EnvList env;        // one pair per key, ordered by key bytes
  bool own_process_group = true;
};

// Checks the request in a fixed order and stops at the first failure; the
// error text never holds an environment value.
Result<ApprovedLaunch> approve_launch(const LaunchRequest& request);

}  // namespace execution_monitor

namespace local_harness {

struct PinnedHarnessExecutable {
  std::filesystem::path executable;  // the pinned real path
  execution_monitor::PinnedExecutables pins;
  // The folder of the program as the command resolution found it (a link's
  // folder for a tool installed through a link); it goes on the child's PATH.
  std::filesystem::path executable_dir;
};

using CommandResolver = std::function<CommandInvocationResolution(std::string_view program)>;

// Resolves the tool's command once (command_invocation_resolution unless a
// resolver is given), reduces it to its real path and pins it. Errors: "no
// executable for {}", "no executable directory for {}", "no realpath for {}:
// {}", or the pin's error.
Result<PinnedHarnessExecutable> pin_harness_executable(execution_spec::HarnessKind harness, LocalHarnessKind kind,
                                                       const CommandResolver& resolve = {});

}  // namespace local_harness
