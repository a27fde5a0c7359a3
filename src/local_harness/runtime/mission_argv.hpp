#pragma once
// What the spawn of a Mission turn needs before it can launch an agent tool:
// the planning output-schema file, the schema in Claude's inline form, the
// exact argument list, the child's search path and the process command.
// Nothing here starts a process.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/spawn_input.hpp"

namespace local_harness {

// Checks a structured planning request against its sealed capability and
// writes the schema, as compact JSON of at most 262,144 bytes, to
// "planning-output-schemas/<task id>.json" in the application data folder
// (folder 0700, file 0600). No schema: no file.
Result<std::optional<std::filesystem::path>> prepare_planning_output_schema_file(
    const std::filesystem::path& app_data_root, std::string_view task_id, LocalHarnessKind harness, bool read_only_turn,
    const std::optional<json::Value>& schema, const std::optional<SealedPlanningCapability>& capability);

// The schema as the compact JSON text that Claude takes inline, without a
// top-level "$schema" member.
Result<std::string> claude_native_output_schema_json(const json::Value& schema);

// The tool kind that the argument interpreter knows by the same name.
execution_spec::HarnessKind interpreter_harness_kind(LocalHarnessKind kind);

// The OpenCode isolation as the interpreter reads it; the two folders are
// turned into text with invalid UTF-8 replaced.
execution_spec::OpenCodeIsolationOverlay opencode_isolation_overlay(const std::filesystem::path& home,
                                                                    const std::filesystem::path& auth_store_path,
                                                                    std::string provider_id, std::string model_id);

// Everything the argument list of one Mission turn is derived from.
struct DesktopMissionArgvRequest {
  LocalHarnessKind harness = LocalHarnessKind::Codex;
  bool verify = false;
  std::string_view prompt;
  std::optional<std::string_view> model;
  std::optional<std::string_view> effort;
  std::string user_home;
  std::string app_data_root;
  std::string worktree;
  std::string task_id;
  std::optional<std::string> claude_settings_path;
  // From the task's Grok runtime isolation, when the spawn prepared one.
  std::optional<execution_spec::GrokIsolationOverlay> grok_isolation;
  // From the task's OpenCode runtime isolation (opencode_isolation_overlay).
  std::optional<execution_spec::OpenCodeIsolationOverlay> opencode_isolation;
  std::span<const LocalMcpEndpoint> mcp_endpoints;
  // Kept on the overlay only when its path is valid UTF-8.
  std::optional<std::filesystem::path> command_shim_dir;
  // The planning schema file's path, absent when it is not valid UTF-8.
  std::optional<std::string_view> output_schema_path;
  // The Claude-native schema text, when one was produced.
  std::optional<std::string_view> output_schema_json;
};

// Builds the interpreter's overlay and input for the desktop host and answers
// the interpreter's argument list (program name first) or its error unchanged.
Result<std::vector<std::string>> interpret_desktop_mission_argv(const DesktopMissionArgvRequest& request);

// The arguments after the program name. Errors: "provider spec produced an
// empty argv", "provider spec argv is missing the program name" (the first
// element begins with "-"); an empty first element is accepted.
Result<std::vector<std::string>> spec_cli_args(std::span<const std::string> argv);

// A search path with the given folders first, then this process's PATH
// entries not already listed. Empty and relative PATH entries are left out
// (they would resolve inside the child's working folder), and so is a given
// folder whose name holds ":", which a search path cannot express.
std::string path_with_dirs_first(std::span<const std::filesystem::path> dirs);
// The same with the PATH value given (absent: PATH is unset).
std::string path_with_dirs_first_in(std::span<const std::filesystem::path> dirs, std::optional<std::string_view> path);

// The program that runs a command under a sandbox profile, with the command
// shape "<launcher> -f <profile> <program> <args...>".
struct SandboxLaunch {
  std::string launcher;
  std::string profile;
};

// The process command of an approved launch: the pinned program (inside the
// sandbox launcher when a profile is given) with the approved arguments
// after the program name, the approved environment only, plus TERM=dumb,
// NO_COLOR=1 and CI=1 and never COLORTERM or FORCE_COLOR; standard input a
// pipe except for codex and opencode; output and error piped; every
// descendant tracked (proc::Command::track_descendants).
Result<proc::Command> std_command_from_approved(const std::filesystem::path& program,
                                                std::span<const std::string> approved_argv,
                                                const std::filesystem::path& cwd, const proc::Env& approved_env,
                                                bool own_process_group, LocalHarnessKind harness,
                                                const std::optional<SandboxLaunch>& sandbox);

}  // namespace local_harness
