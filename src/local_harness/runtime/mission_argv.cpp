/*
 * Prepares what is needed to start an agent tool for a task and builds the child process
 * description, without starting it. A planning schema is either written to a per-task file or
 * turned into inline JSON text. The request's settings, schema fields and endpoints are gathered
 * into one input, from which the specification interpreter produces an argv. The command builder
 * then takes an approved argv, drops its program name and adds the real program path, environment
 * and pipes. Expected failures come back as Result errors; a tool kind without a specification
 * panics instead.
 */
#include "local_harness/runtime/mission_argv.hpp"

#include <algorithm>

#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "launch/execution_spec/interpret.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/runtime/task_id.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Compared with the dumped text, not the parsed value; a dump of exactly 262144 bytes (256 KiB)
// still passes.
constexpr size_t kMaxPlanningSchemaBytes = 262144;

// The error code overload does not throw, and a path that does not exist answers false, so a first
// run can go on to create it.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(p, ec);
}

}  // namespace

// Answers the path of the written schema file, or an empty optional when the turn has no schema.
// Every check on the capability, turn, schema and task id comes before the first change on disk,
// so a refused request leaves no directory or file behind.
Result<std::optional<fs::path>> prepare_planning_output_schema_file(const fs::path& app_data_root,
                                                                     std::string_view task_id, LocalHarnessKind harness,
                                                                     bool read_only_turn,
                                                                     const std::optional<json::Value>& schema,
                                                                     const std::optional<SealedPlanningCapability>& capability) {
  // Having no schema is a success, decided before the capability is looked at, so ordinary turns
  // need none.
  if (!schema) return std::optional<fs::path>();
  if (!capability) return fail("structured planning output requires a controller-sealed planning capability");
  if (capability->role != "planning")
    return fail("sealed capability authorizes the " + capability->role + " role, not planning");
  if (capability->harness != harness) return fail("sealed planning capability does not match the harness being spawned");
  if (text::is_blank(capability->route_id) || capability->route_id.size() > 128)
    return fail("sealed planning capability has no usable route id");
  if (!read_only_turn) return fail("structured planning output is only supported for read-only planning turns");
  if (!schema->is_object()) return fail("structured planning output schema must be a JSON object");

  std::string bytes = schema->dump();
  if (bytes.size() > kMaxPlanningSchemaBytes)
    return fail("structured planning output schema exceeds the " + std::to_string(kMaxPlanningSchemaBytes) +
                "-byte limit");
  // The id becomes part of a file name below, so it must be validated before the path is built.
  TRY_STATUS(validate_task_id(task_id));

  fs::path dir = app_data_root / "planning-output-schemas";
  // Checked before the create call, which accepts a link to an existing directory as already done.
  if (is_link(dir)) return fail("planning output schema directory cannot be a symlink");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create planning output schema directory: " + core::os_error(ec.value()));
  // Applied on each call, so a directory that already existed with wider permissions is also
  // narrowed to its owner.
  TRY_STATUS(set_private_mode(dir, 0700));

  // The name depends on the task id alone, so a later turn of the same task uses the same path.
  fs::path file = dir / (std::string(task_id) + ".json");
  if (is_link(file)) return fail("planning output schema file cannot be a symlink");
  TRY_STATUS(write_private_file(file, bytes));
  return std::optional<fs::path>(std::move(file));
}

// Removes "$schema" from the top level only; nested objects keep theirs. The work is done on a
// copy, so the caller's schema is unchanged.
Result<std::string> claude_native_output_schema_json(const json::Value& schema) {
  if (!schema.is_object()) return fail("structured planning output schema must be a JSON object");
  json::Value copy = schema;
  // The last member takes the removed member's place; the others keep theirs.
  json::Object& members = copy.as_object();
  // The index stays put after a removal because the member moved into the gap has not been checked
  // yet. With keys "$schema", "type", "properties", the first step gives "properties", "type", and
  // both are then examined.
  for (size_t i = 0; i < members.size();) {
    if (members[i].key != "$schema") {
      ++i;
      continue;
    }
    // The test avoids moving the last member onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
  }
  return copy.dump();
}

execution_spec::HarnessKind interpreter_harness_kind(LocalHarnessKind kind) {
  // By name: the two enumerations list the tools in different orders.
  auto mapped = execution_spec::harness_kind_named(harness_kind_name(kind));
  // A missing name means the two enumerations disagree, which no request can correct, so it is not
  // reported as an ordinary error.
  if (!mapped) core::panic("agent tool kind " + std::string(harness_kind_name(kind)) + " has no argument specification");
  return *mapped;
}

execution_spec::OpenCodeIsolationOverlay opencode_isolation_overlay(const fs::path& home, const fs::path& auth_store_path,
                                                                    std::string provider_id, std::string model_id) {
  return execution_spec::OpenCodeIsolationOverlay{
      .home = text::lossy_path(home),
      .authStorePath = text::lossy_path(auth_store_path),
      .providerId = std::move(provider_id),
      .modelId = std::move(model_id),
  };
}

Result<std::vector<std::string>> interpret_desktop_mission_argv(const DesktopMissionArgvRequest& request) {
  std::vector<execution_spec::McpServerRef> servers;
  servers.reserve(request.mcp_endpoints.size());
  for (const LocalMcpEndpoint& e : request.mcp_endpoints) servers.push_back({e.id, e.url});

  execution_spec::HostRuntimeOverlay overlay{
      .userHome = request.user_home,
      .appDataRoot = request.app_data_root,
      .cwd = request.worktree,
      .taskId = request.task_id,
      .mcpServers = servers,
      .claudeSettingsPath = request.claude_settings_path,
      .grokIsolation = request.grok_isolation,
      .openCodeIsolation = request.opencode_isolation,
      .commandShimDir = std::nullopt,
  };
  // A shim directory whose path is not UTF-8 is left unset, and the launch goes on without it
  // instead of failing.
  if (request.command_shim_dir && text::is_valid_utf8(request.command_shim_dir->native()))
    overlay.commandShimDir = request.command_shim_dir->native();

  std::optional<std::string_view> claude_settings;
  if (request.claude_settings_path) claude_settings = *request.claude_settings_path;

  execution_spec::ProviderInvocationInput input{
      .model = request.model,
      .effort = request.effort,
      .outputSchemaPath = request.output_schema_path,
      .outputSchemaJson = request.output_schema_json,
      .claudeSettingsPath = claude_settings,
      .prompt = request.prompt,
      .cwd = overlay.cwd,
      .mcpServers = servers,
      .overlay = overlay,
      .harness = interpreter_harness_kind(request.harness),
      .desktopHost = true,
      .verify = request.verify,
  };
  return execution_spec::interpret_provider_spec(input);
}

// Drops the program name, since the caller supplies the real path: {"tool", "run"} gives {"run"},
// and a lone program name gives an empty list. A leading dash shows that the name is absent, and
// dropping that element would lose an option.
Result<std::vector<std::string>> spec_cli_args(std::span<const std::string> argv) {
  if (argv.empty()) return fail("provider spec produced an empty argv");
  if (argv.front().starts_with('-')) return fail("provider spec argv is missing the program name");
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

// Puts `dirs` first, then the absolute entries of `path` not already listed, in their order. With
// dirs {"/opt/a"} and path "/usr/bin::bin:/opt/a:/usr/bin", the result is "/opt/a:/usr/bin".
std::string path_with_dirs_first_in(std::span<const fs::path> dirs, std::optional<std::string_view> path) {
  std::vector<std::string> entries;
  for (const fs::path& d : dirs) {
    std::string t = text::lossy_path(d);
    if (t.empty()) continue;                         // an empty entry is the child's working folder
    if (t.find(':') != std::string::npos) continue;  // would split into two entries, one of them relative
    entries.push_back(std::move(t));
  }
  if (path) {
    for (std::string_view entry : text::split(*path, ':')) {
      // An empty or relative entry resolves against the child's working
      // folder, which the agent can write to.
      if (entry.empty() || entry.front() != '/') continue;
      std::string t = text::utf8_lossy(entry);
      bool known = std::any_of(entries.begin(), entries.end(),
                               [&](const std::string& e) { return text::path_equal(e, t); });
      if (!known) entries.push_back(std::move(t));
    }
  }
  return text::join(entries, ":");
}

std::string path_with_dirs_first(std::span<const fs::path> dirs) {
  const char* path = std::getenv("PATH");
  // An unset PATH must become nullopt here, because a string_view cannot be built from a null
  // pointer.
  return path_with_dirs_first_in(dirs, path ? std::optional<std::string_view>(path) : std::nullopt);
}

Result<proc::Command> std_command_from_approved(const fs::path& program, std::span<const std::string> approved_argv,
                                                const fs::path& cwd, const proc::Env& approved_env,
                                                bool own_process_group, LocalHarnessKind harness,
                                                const std::optional<SandboxLaunch>& sandbox) {
  auto args = spec_cli_args(approved_argv);
  if (!args) return fail(args.error());

  proc::Command cmd;
  if (sandbox) {
    cmd.program = sandbox->launcher;
    // The launcher becomes the process and the real program one of its arguments, so the agent's
    // own arguments must be appended after it: launcher, -f, profile, program, then the rest.
    cmd.args = {"-f", sandbox->profile, program.native()};
  } else {
    cmd.program = program.native();
  }
  cmd.args.insert(cmd.args.end(), args->begin(), args->end());

  for (const auto& [key, value] : approved_env) cmd.set_env(key, value);
  cmd.set_env("TERM", "dumb");
  cmd.set_env("NO_COLOR", "1");
  cmd.set_env("CI", "1");
  // Runs after the approved variables are copied, so neither colour variable stays in cmd.env even
  // when approved_env carries it.
  std::erase_if(cmd.env, [](const auto& kv) { return kv.first == "COLORTERM" || kv.first == "FORCE_COLOR"; });

  cmd.cwd = cwd;
  // These two kinds get a null stdin and read end of file at once; for the others a pipe is opened
  // that the parent can write to.
  const bool no_stdin = harness == LocalHarnessKind::Codex || harness == LocalHarnessKind::OpenCode;
  cmd.in = no_stdin ? proc::Stdio::Null : proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.own_process_group = own_process_group;
  // A stop ends everything the agent started, not only its group.
  cmd.track_descendants = true;
  return cmd;
}

}  // namespace local_harness
