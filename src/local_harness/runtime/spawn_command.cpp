/*
 * Starts one agent process for a task, from the checks on the request to the hand-over to
 * supervision. spawn_command refuses bad input and unfit tasks before anything is built, then
 * gives launch a request holding what the checks found. launch prepares the workspace, isolation,
 * schema, arguments and environment in that order, as later steps use the results of earlier ones,
 * and has the launch gate approve the outcome before the process starts. Until the hand-over, a
 * failure cleans up the isolations prepared so far; from then on supervision owns the process and
 * their clean-up. The test settings are shared between threads under one mutex.
 */
#include "local_harness/runtime/spawn_command.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include "brokers/broker_states.hpp"
#include "brokers/opencode_egress.hpp"
#include "brokers/verification_env_broker/broker.hpp"
#include "brokers/verification_env_broker/store.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "identity/device_identity.hpp"
#include "launch/acp_driver.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/spawn_checks.hpp"
#include "local_harness/isolation/claude_guardrails.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/execution_monitor.hpp"
#include "local_harness/isolation/execution_shims.hpp"
#include "local_harness/isolation/grok_isolation.hpp"
#include "local_harness/isolation/grok_secret_scan.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/mcp_endpoints.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/isolation/spawn_env.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/runtime/supervision.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"

namespace local_harness {

namespace {

// 20 minutes, used unless a test has set its own bound.
constexpr std::chrono::seconds kLeadTurnBound{1200};
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Guards both test settings, the lead turn bound and the spawn hold.
std::mutex test_settings_mutex;
std::optional<std::chrono::milliseconds> lead_turn_bound_override;

std::chrono::milliseconds lead_turn_bound() {
  std::lock_guard lock(test_settings_mutex);
  return lead_turn_bound_override.value_or(kLeadTurnBound);
}

// The one-shot hold of a test between a process's start and its hand-over.
std::optional<fs::path> spawn_hold;

// Does nothing unless a test has placed a hold. It writes an empty file named after the hold with
// ".reached" added, then waits until the hold's own path exists, at most 6000 polls of 10 ms,
// about a minute.
void hold_before_registration() {
  std::optional<fs::path> hold;
  {
    std::lock_guard lock(test_settings_mutex);
    // Taking the hold out under the lock makes it one-shot, and the lock is free again before the
    // long wait.
    hold = std::exchange(spawn_hold, std::nullopt);
  }
  if (!hold) return;
  (void)files::write_atomic(fs::path(hold->native() + ".reached"), "");
  for (int i = 0; i < 6000 && !fs::exists(*hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct ToolTraits {
  const char* program;  // named in spawn errors
  const char* label;    // recorded on the task
  // False for Devin although its input is used: start_devin_driver has moved the pipe into the
  // protocol driver before supervision gets the child.
  bool interactive_stdin;
};

ToolTraits traits(LocalHarnessKind kind) {
  switch (kind) {
    case LocalHarnessKind::Codex: return {"codex", "codex exec", false};
    case LocalHarnessKind::Claude: return {"claude", "claude -p", true};
    case LocalHarnessKind::OpenCode: return {"opencode", "opencode run", false};
    case LocalHarnessKind::Grok: return {"grok", "grok -p", true};
    case LocalHarnessKind::Cursor: return {"cursor-agent", "cursor-agent -p", true};
    case LocalHarnessKind::Devin: return {"devin", "devin acp", false};
  }
  // Reached only by a value outside the enumeration, as each case above returns.
  core::panic("unknown harness kind");
}

// A path is plain bytes on this platform, while arguments and messages need text. Nothing is
// answered for a path that is not valid UTF-8, and it is not converted lossily, since that would
// name a different path.
std::optional<std::string> utf8_text(const fs::path& path) {
  const std::string& s = path.native();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Everything the launch owns between admission and supervision.
struct LaunchRequest {
  // app, state and input are borrowed from the caller of spawn_command, which stays inside that
  // call until launch returns.
  const framework::AppHandle* app = nullptr;
  LocalHarnessState* state = nullptr;
  TaskHandle task;
  const SpawnInput* input = nullptr;
  std::vector<LocalMcpEndpoint> mcp_endpoints;
  std::optional<std::string> claude_settings_path;
  std::optional<fs::path> codex_home;
  // Set only for a verify turn of a tool other than Grok.
  std::optional<uint16_t> verification_port;
  // The task's stop word as read at admission; supervision receives it as admitted_stop_word.
  uint64_t stop_word = 0;
  bool lead_turn = false;
};

// The isolations prepared so far, cleaned in the order Grok, OpenCode, Devin.
struct Prepared {
  // Each optional is filled only once its isolation is complete, so an empty one means there is
  // nothing to clean.
  std::optional<GrokRuntimeIsolation> grok;
  std::optional<OpenCodeRuntimeIsolation> opencode;
  std::optional<DevinRuntimeIsolation> devin;

  // Leaves the optionals filled. An isolation whose clean-up was given to someone else must be
  // reset first, or it would be cleaned here as well.
  void clean() const {
    cleanup_runtime_isolations(grok ? &*grok : nullptr, opencode ? &*opencode : nullptr, devin ? &*devin : nullptr);
  }

  // The watcher's clean-ups; each keeps its isolation (and so its egress
  // proxy) alive until the watcher is done with it.
  ExitWatchIsolations for_exit_watcher() const {
    // Turns a clean-up result into the watcher's form: nothing on success, the error text as a
    // warning otherwise.
    auto warn = [](Status s) -> std::optional<std::string> {
      if (s) return std::nullopt;
      return s.error();
    };
    ExitWatchIsolations out;
    // The isolations are captured by copy, so these functions stay valid after launch has returned
    // and its Prepared is gone.
    if (grok) out.grok = [iso = *grok, warn] { return warn(cleanup_grok_runtime_isolation(iso)); };
    if (opencode) out.opencode = [iso = *opencode, warn] { return warn(cleanup_opencode_runtime_isolation(iso)); };
    if (devin) out.devin = [iso = *devin, warn] { return warn(cleanup_devin_runtime_isolation(iso)); };
    return out;
  }
};

// The returned function carries its own copy of the application handle and looks the two brokers
// up only when it is called. The inner functions hold references and are used only during that
// call.
AuthorityRevoker authority_revoker(const framework::AppHandle& app) {
  return [app](LocalTask& task) {
    auto& mcp = app.state<mcp_broker::McpBrokerState>();
    auto& verification = app.state<verification_env_broker::VerificationEnvBrokerState>();
    // The gateway's stop closes its listener and every open connection.
    auto stop_mcp = [&mcp](const std::string& task_id) { mcp.stop(task_id); };
    auto stop_verification = [&verification](const std::string& task_id) { verification.stop(task_id); };
    return revoke_stranded_provider_authority(task, stop_mcp, stop_verification);
  };
}

// The handle is copied into the sink, which outlives the launch. The result of emit is dropped, as
// EventSink promises.
EventSink app_event_sink(const framework::AppHandle& app) {
  return [app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); };
}

// The workspace as the tool's command needs it: its path as text, the
// Node.js toolchain chosen for the task, the execution shims and the
// application's and user's folders.
struct Workspace {
  std::string worktree;
  std::optional<fs::path> node_dir;
  ExecutionShims shims;
  fs::path app_data;
  std::string app_data_text;
  std::string home_text;
};

// The worktree, the Node.js toolchain, the shims, Grok's isolation and the
// folders.
Result<Workspace> prepare_workspace(const LaunchRequest& req, bool verify, Prepared& prepared) {
  Workspace out;
  auto worktree = utf8_text(req.task->worktree_path);
  if (!worktree) return fail("worktree path is not UTF-8");
  out.worktree = std::move(*worktree);
  {
    // The toolchain choice is copied under its lock, and the lock is released at the end of this
    // block, before the slower preparation of the shims.
    auto slot = req.task->selected_node_toolchain.lock();
    if (!slot) return fail("read selected Node.js toolchain: " + std::string(kPoisoned));
    out.node_dir = **slot;
  }
  // Made before Grok's isolation, which needs the queue folder of the shims.
  auto shims = prepare_execution_shims(req.task->worktree_path, out.node_dir, !verify);
  if (!shims) return fail(shims.error());
  out.shims = std::move(*shims);
  if (req.input->harness == LocalHarnessKind::Grok) {
    auto grok = prepare_grok_runtime_isolation(req.task->worktree_path, out.shims.queue_dir);
    if (!grok) return fail(grok.error());
    // Stored at once, so that a failure further down, such as a home path that is not UTF-8, still
    // lets launch clean it.
    prepared.grok = std::move(*grok);
  }
  auto app_data = req.app->app_data_dir();
  if (!app_data) return fail("resolve app data dir: " + app_data.error());
  auto app_data_text = utf8_text(*app_data);
  if (!app_data_text) return fail("app data path is not valid UTF-8");
  auto home = user_home();
  if (!home) return fail("resolve user home for Desktop spawn overlay");
  auto home_text = utf8_text(*home);
  if (!home_text) return fail("user home path is not valid UTF-8");
  out.app_data = std::move(*app_data);
  out.app_data_text = std::move(*app_data_text);
  out.home_text = std::move(*home_text);
  return out;
}

// The sealed tools' isolations with their egress proxies; an isolation whose
// proxy cannot start is removed at once.
Status isolate_sealed_tool(const LaunchRequest& req, const fs::path& app_data, Prepared& prepared) {
  const SpawnInput& in = *req.input;
  if (in.harness == LocalHarnessKind::OpenCode) {
    auto iso = prepare_opencode_runtime_isolation(app_data, req.task->task_id, in.model.value_or(""));
    if (!iso) return fail(iso.error());
    // Wrapped in a function so that a refused allowlist and a proxy that does not start both come
    // out as one error and share the clean-up below.
    auto proxy = [&]() -> Result<std::shared_ptr<opencode_egress::ProxyInner>> {
      auto allowlist = opencode_egress::opencode_egress_allowlist(iso->sealed_provider);
      if (!allowlist) return fail(allowlist.error());
      return opencode_egress::start_opencode_egress_proxy(std::move(*allowlist));
    }();
    if (!proxy) {
      (void)cleanup_opencode_runtime_isolation(*iso);
      return fail(proxy.error());
    }
    iso->egress_proxy = std::move(*proxy);
    // Handed over only when complete. Until here a failure is cleaned in this function, so
    // launch's own clean-up does not touch the same isolation again.
    prepared.opencode = std::move(*iso);
  }
  if (in.harness == LocalHarnessKind::Devin) {
    auto iso = prepare_devin_runtime_isolation(app_data, req.task->task_id);
    if (!iso) return fail(iso.error());
    auto proxy = opencode_egress::start_devin_egress_proxy();
    if (!proxy) {
      (void)cleanup_devin_runtime_isolation(*iso);
      return fail(proxy.error());
    }
    iso->egress_proxy = std::move(*proxy);
    prepared.devin = std::move(*iso);
  }
  // Tools other than OpenCode and Devin pass through with nothing prepared.
  return {};
}

// The planning output schema: the path of its file, when the tool reads
// one, and its text, when the tool takes it inline.
struct OutputSchema {
  std::optional<std::string> path_text;
  std::optional<std::string> inline_json;
};

// The file and the inline text are decided separately, so both can be set. Inline text needs a
// schema and the request's native_output_schema flag; Claude gets its own rendering of the schema,
// every other tool the plain dump.
Result<OutputSchema> planning_output_schema(const LaunchRequest& req, const fs::path& app_data, bool verify) {
  const SpawnInput& in = *req.input;
  auto file = prepare_planning_output_schema_file(app_data, req.task->task_id, in.harness, verify, in.output_schema,
                                                  in.planning_capability);
  if (!file) return fail(file.error());
  OutputSchema out;
  if (in.native_output_schema && in.output_schema) {
    if (in.harness == LocalHarnessKind::Claude) {
      auto text = claude_native_output_schema_json(*in.output_schema);
      if (!text) return fail(text.error());
      out.inline_json = std::move(*text);
    } else {
      out.inline_json = in.output_schema->dump();
    }
  }
  // The file is optional too: a successful answer without a path means that this run has none.
  if (*file) out.path_text = utf8_text(**file);
  return out;
}

// The tool's argument list.
Result<std::vector<std::string>> argument_list(const LaunchRequest& req, bool verify, const Workspace& workspace,
                                               const OutputSchema& schema, const Prepared& prepared) {
  const SpawnInput& in = *req.input;
  // Model, effort, isolation overlays and schema are set only when present; otherwise the request
  // keeps its defaults.
  DesktopMissionArgvRequest argv_request;
  argv_request.harness = in.harness;
  argv_request.verify = verify;
  argv_request.prompt = in.prompt;
  if (in.model) argv_request.model = *in.model;
  if (in.effort) argv_request.effort = *in.effort;
  argv_request.user_home = workspace.home_text;
  argv_request.app_data_root = workspace.app_data_text;
  argv_request.worktree = workspace.worktree;
  argv_request.task_id = req.task->task_id;
  argv_request.claude_settings_path = req.claude_settings_path;
  if (prepared.grok) argv_request.grok_isolation = grok_isolation_overlay(*prepared.grok);
  if (prepared.opencode)
    argv_request.opencode_isolation =
        opencode_isolation_overlay(prepared.opencode->private_home, prepared.opencode->provider_auth_path,
                                   prepared.opencode->sealed_provider, prepared.opencode->sealed_model);
  argv_request.mcp_endpoints = req.mcp_endpoints;
  // The same queue folder that Grok's isolation was prepared with, so both sides name one place.
  argv_request.command_shim_dir = workspace.shims.queue_dir;
  if (schema.path_text) argv_request.output_schema_path = *schema.path_text;
  if (schema.inline_json) argv_request.output_schema_json = *schema.inline_json;
  return interpret_desktop_mission_argv(argv_request);
}

// The pinned executable and the two environment lists of the child (the
// caller's allowlisted keys and the host's), the child's PATH among them.
struct ChildEnvironment {
  // The two environment lists stay apart up to the launch gate, which takes them as separate
  // inputs.
  PinnedHarnessExecutable pinned;
  EnvList caller_env;
  EnvList host_env;
};

Result<ChildEnvironment> executable_and_environment(const LaunchRequest& req, const Workspace& workspace,
                                                    const Prepared& prepared) {
  const SpawnInput& in = *req.input;
  auto pinned = pin_harness_executable(interpreter_harness_kind(in.harness), in.harness);
  if (!pinned) return fail(pinned.error());
  // The order decides which program a bare name finds. The shims come first so that they win over
  // a program of the same name in the Node.js or tool folder.
  std::vector<fs::path> dirs{workspace.shims.shim_dir};
  if (workspace.node_dir) dirs.push_back(*workspace.node_dir);
  // A tool installed beside the chosen Node.js adds no second entry: with shims in /s and both
  // others in /n, the list is /s, /n.
  if (std::find(dirs.begin(), dirs.end(), pinned->executable_dir) == dirs.end())
    dirs.push_back(pinned->executable_dir);
  const std::string child_path = path_with_dirs_first(dirs);
  EnvList caller_env;
  // Values are resolved against the task's repository root, not its worktree.
  for (auto& [key, value] : resolve_allowlisted_env(req.task->repo_root, in.env_allowlist))
    caller_env.emplace_back(key, value);
  // Declared out here because the request below keeps a pointer to it, which must stay valid until
  // collect_host_spawn_env has run. The OpenCode and Devin pointers refer to the caller's Prepared
  // for the same reason.
  std::optional<execution_spec::GrokIsolationOverlay> grok_overlay;
  if (prepared.grok) grok_overlay = grok_isolation_overlay(*prepared.grok);
  HostSpawnEnvRequest host_request;
  host_request.path = child_path;
  host_request.task_id = req.task->task_id;
  host_request.task_port = req.task->port;
  host_request.worktree_path = workspace.worktree;
  host_request.codex_home = req.codex_home;
  host_request.grok = grok_overlay ? &*grok_overlay : nullptr;
  host_request.opencode = prepared.opencode ? &*prepared.opencode : nullptr;
  host_request.devin = prepared.devin ? &*prepared.devin : nullptr;
  host_request.verification_proxy_port = req.verification_port;
  auto host_env = collect_host_spawn_env(host_request);
  if (!host_env) return fail(host_env.error());
  return ChildEnvironment{std::move(*pinned), std::move(caller_env), std::move(*host_env)};
}

// Devin's credential, which goes only to the driver's messages; nothing for
// the other tools.
Result<std::optional<crypto::SecretBytes>> devin_credential(LocalHarnessKind harness) {
  // An empty optional inside a successful result means "not needed"; only Devin can fail here.
  if (harness != LocalHarnessKind::Devin) return std::optional<crypto::SecretBytes>();
  auto key = devin_acp_api_key();
  if (!key) return fail(key.error());
  return std::optional<crypto::SecretBytes>(std::move(*key));
}

// The launch gate's approval, the sandbox profile and the command they make.
Result<proc::Command> approved_command(const LaunchRequest& req, const std::vector<std::string>& argv,
                                       const ChildEnvironment& env, const Prepared& prepared) {
  const LocalHarnessKind harness = req.input->harness;
  // The worktree is both the working directory and the root given to the gate, and the executable
  // goes in with the pins taken when it was resolved.
  execution_monitor::LaunchRequest gate{
      .executable = env.pinned.executable,
      .argv = argv,
      .cwd = req.task->worktree_path,
      .worktree_root = req.task->worktree_path,
      .pins = env.pinned.pins,
      .caller_env = env.caller_env,
      .host_env = env.host_env,
      .harness = interpreter_harness_kind(harness),
  };
  auto approved = execution_monitor::approve_launch(gate);
  if (!approved) return fail(approved.error());
  auto profile = sandbox_profile_for_spawn(harness, req.task->worktree_path,
                                           prepared.opencode ? &*prepared.opencode : nullptr,
                                           prepared.devin ? &*prepared.devin : nullptr);
  if (!profile) return fail(profile.error());
  std::optional<SandboxLaunch> sandbox;
  // Without a profile the command runs without the sandbox launcher, and the launcher is not even
  // looked up. With one, a missing launcher fails the launch instead of starting the tool
  // unconfined.
  if (*profile) {
    auto launcher = sandbox_launcher();
    if (!launcher) return fail(launcher.error());
    sandbox = SandboxLaunch{launcher->native(), (*profile)->native()};
  }
  // Built from the gate's answer and not from its inputs, so that what starts is exactly what was
  // approved.
  return std_command_from_approved(approved->executable, approved->argv, approved->cwd, approved->env,
                                   approved->own_process_group, harness, sandbox);
}

// A task without an execution binding never gets a process.
Status require_execution_binding(const TaskHandle& task) {
  auto slot = task->execution_binding.lock();
  if (!slot) return fail("read spawned execution binding: " + slot.error());
  // The guard and the optional are unwrapped separately: a failed lock is reported above, an empty
  // slot here.
  if (!**slot) return fail("spawned Mission has no execution binding");
  return {};
}

// The Devin driver: it takes the process's input and opens the protocol.
// The credential is wiped once the driver holds it.
Result<SharedAcpDriver> start_devin_driver(proc::Child& child, const SpawnInput& in, const std::string& worktree,
                                           std::optional<crypto::SecretBytes>& key) {
  // Every failure in this function leaves the child running. Ending its tree is the caller's job.
  if (!child.stdin_pipe()) return fail("capture harness stdin");
  // A broken rule inside this program rather than bad input: devin_credential has supplied a key
  // for each Devin launch that gets this far.
  if (!key) core::panic("Devin launch without its credential");
  auto model = devin_model_id(in.model);
  if (!model) return fail(model.error());
  acp_driver::AcpDriverInput driver_input{.cwd = worktree,
                                          .prompt = in.prompt,
                                          .mode_id = "bypass",
                                          .model = std::move(*model),
                                          .api_key = std::string(key->view())};
  key->wipe();
  // The driver takes the input pipe over, so the child handed to supervision later no longer owns
  // it.
  acp_driver::AcpDriver acp(std::move(child.stdin_pipe()), std::move(driver_input));
  if (auto started = acp.start(); !started) return fail("start Devin ACP handshake: " + started.error());
  return std::make_shared<core::Guarded<acp_driver::AcpDriver>>(std::move(acp));
}

// Hands the process to supervision, which from then on owns its stop and
// the isolations' clean-up; answers the spawn generation. On failure
// supervision has ended the tree and cleaned the isolations.
Result<uint64_t> hand_over(const LaunchRequest& req, proc::Child child, const ToolTraits& tool, SharedAcpDriver driver,
                           const Prepared& prepared) {
  // The process already runs here but is not registered yet, the window a test wants to hold open.
  hold_before_registration();
  ProviderLaunch handover{
      .task = req.task,
      .admitted_stop_word = req.stop_word,
      .child = std::move(child),
      .command_label = tool.label,
      .interactive_stdin = tool.interactive_stdin,
      .driver = std::move(driver),
      .emit = app_event_sink(*req.app),
      .isolations = prepared.for_exit_watcher(),
      .revoker = authority_revoker(*req.app),
      // The task file keeps the exit status, not only the start.
      .on_exit_recorded =
          [state = req.state] {
            // Runs long after launch has returned, through a plain pointer, so the harness state
            // must outlive every supervised process. No caller is left to take an error, so a
            // failed save is only logged.
            if (auto saved = state->persist(); !saved)
              diag::line("LocalHarness", "save the task file after an agent exit", saved.error());
          },
      // And what a stop after a restart needs of the process tree.
      .on_tree_recorded =
          [state = req.state] {
            if (auto saved = state->persist(); !saved)
              diag::line("LocalHarness", "save the task file with the agent's process tree", saved.error());
          },
  };
  return supervise_provider_process(std::move(handover));
}

// The order of steps matters. All that can be refused without a process comes before the spawn,
// and the results of earlier steps feed the argument list, the environment and the sandbox
// profile.
Result<SpawnInfo> launch(LaunchRequest req) {
  const SpawnInput& in = *req.input;
  const LocalHarnessKind harness = in.harness;
  const bool verify = in.execution_mode == LocalExecutionMode::Verify;
  Prepared prepared;
  // Failures that happen before a process exists.
  auto clean = [&](std::string error) -> Result<SpawnInfo> {
    // Cleans whatever is prepared at the moment of the failure, which may be nothing.
    prepared.clean();
    return fail(std::move(error));
  };

  auto workspace = prepare_workspace(req, verify, prepared);
  if (!workspace) return clean(workspace.error());
  if (auto isolated = isolate_sealed_tool(req, workspace->app_data, prepared); !isolated)
    return clean(isolated.error());
  auto schema = planning_output_schema(req, workspace->app_data, verify);
  if (!schema) return clean(schema.error());
  auto argv = argument_list(req, verify, *workspace, *schema, prepared);
  if (!argv) return clean(argv.error());
  auto environment = executable_and_environment(req, *workspace, prepared);
  if (!environment) return clean(environment.error());
  // Fetched apart from the arguments and the environment, so the credential is in neither of the
  // inputs given to the launch gate.
  auto devin_key = devin_credential(harness);
  if (!devin_key) return clean(devin_key.error());
  auto cmd = approved_command(req, *argv, *environment, prepared);
  if (!cmd) return clean(cmd.error());
  if (auto bound = require_execution_binding(req.task); !bound) return clean(bound.error());

  // The process. Host git in the workspace waits from its start until its
  // registration, after which a host road can pause it.
  std::unique_lock host_git(req.task->host_git_gate);
  const ToolTraits tool = traits(harness);
  auto child = proc::spawn(*cmd);
  if (!child) return clean("spawn " + std::string(tool.program) + " CLI: " + child.error());
  // Read now because the child is moved away before the answer is built.
  const auto pid = static_cast<uint32_t>(child->pid());

  // Stays null for every tool but Devin.
  SharedAcpDriver driver;
  if (harness == LocalHarnessKind::Devin) {
    auto started = start_devin_driver(*child, in, workspace->worktree, *devin_key);
    if (!started) {
      std::string error = std::move(started.error());
      // The child was never registered, so nothing else would end it. The root has not been reaped
      // yet, hence false.
      if (auto r = terminate_supervised_process_tree(*child, false); !r) {
        error += "; provider cleanup failed: " + r.error();
        // The tree may still be alive, and removing its isolation now would pull files from under
        // it. The child and the clean-up go to a helper that waits for the tree to end.
        clean_devin_once_tree_is_gone(req.task->task_id, std::move(*child), terminate_lost_provider_group,
                                      prepared.for_exit_watcher().devin);
        // Takes Devin out of the clean-up below, since the helper now owns that isolation.
        prepared.devin.reset();
      }
      return clean(std::move(error));
    }
    driver = std::move(*started);
  }

  auto spawn_generation = hand_over(req, std::move(*child), tool, std::move(driver), prepared);
  // No clean-up here: supervision has already ended the tree and cleaned the isolations, and doing
  // it again would repeat that work.
  if (!spawn_generation) return fail(spawn_generation.error());
  // Released once the process is registered. On the earlier returns the lock's destructor releases
  // it.
  host_git.unlock();

  if (req.lead_turn) arm_lead_turn_bound(req.task, *spawn_generation, lead_turn_bound());
  return SpawnInfo{req.task->task_id, pid, req.task->port};
}

}  // namespace

json::Value to_json(const SpawnInfo& info) {
  json::Value out = json::Value::object();
  out.set("task_id", info.task_id);
  // An absent pid is written as null, so the key is there in either case.
  out.set("pid", info.pid ? json::Value(static_cast<uint64_t>(*info.pid)) : json::Value());
  out.set("port", static_cast<uint64_t>(info.port));
  return out;
}

// The limit is 128 bytes, not characters. Control characters are refused, so a value ending in a
// line feed (0x0A) fails; so does U+0085, stored as C2 85. Other non-ASCII text passes, such as
// "é", stored as C3 A9.
Status validate_model(std::string_view model) {
  bool ok = !model.empty() && model.size() <= 128;
  for (size_t i = 0; ok && i < model.size(); ++i) {
    auto c = static_cast<unsigned char>(model[i]);
    if (c < 0x20 || c == 0x7f) ok = false;
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < model.size()) {
      auto next = static_cast<unsigned char>(model[i + 1]);
      if (next >= 0x80 && next <= 0x9f) ok = false;
    }
  }
  if (!ok) return fail("model name must be a non-empty, single-line value");
  return {};
}

// A missing model and a blank one are refused alike. Surrounding blanks are dropped, so "
// swe-2-high " gives "swe-2-high", while any name outside the three listed is an error.
Result<std::string> devin_model_id(const std::optional<std::string>& model) {
  std::string_view trimmed = model ? text::trim(*model) : std::string_view();
  if (trimmed.empty()) return fail("Devin execution requires an explicit swe-2-* model");
  if (trimmed == "swe-2-max" || trimmed == "swe-2-high" || trimmed == "swe-2-medium") return std::string(trimmed);
  return fail("Devin model '" + std::string(trimmed) + "' is not a certified swe-2-* variant");
}

// The detached thread sleeps for the whole bound even if the turn ends sooner. The spawn
// generation ties it to one process: when a later spawn has replaced that one, the stop does
// nothing.
void arm_lead_turn_bound(TaskHandle task, uint64_t spawn_generation, std::chrono::milliseconds bound) {
  core::spawn_thread("lead-turn-bound", [task = std::move(task), spawn_generation, bound] {
    std::this_thread::sleep_for(bound);
    auto stopped = stop_provider_spawn_if_current(*task, spawn_generation);
    // Logged only when this call really stopped the turn, not when the turn had already ended or
    // been replaced.
    if (stopped && *stopped) std::fprintf(stderr, "[local-harness] Lead turn %s reached its time bound\n", task->task_id.c_str());
  }).detach();
}

// An empty value restores the built-in bound. Turns already armed keep theirs, because the bound
// is read once when the timer is set.
void set_lead_turn_bound_for_tests(std::optional<std::chrono::milliseconds> bound) {
  std::lock_guard lock(test_settings_mutex);
  lead_turn_bound_override = bound;
}

void register_spawn_bridge_injections() {
  framework::register_bridge_injection("lead-turn-bound", [](const json::Value& request) -> Status {
    const json::Value* ms = request.find("ms");
    if (!ms || !ms->is_number()) return fail("lead-turn-bound needs \"ms\"");
    set_lead_turn_bound_for_tests(std::chrono::milliseconds(ms->as_u64()));
    return {};
  });
  framework::register_bridge_injection("walk-process-trees", [](const json::Value&) -> Status {
    // This injection only switches the setting on; it offers no way to switch it back.
    proc::tree_detail::walk_trees_for_tests(true);
    return {};
  });
  framework::register_bridge_injection("spawn-hold", [](const json::Value& request) -> Status {
    const json::Value* path = request.find("path");
    if (!path || !path->is_string()) return fail("spawn-hold needs \"path\"");
    std::lock_guard lock(test_settings_mutex);
    // Replaces a hold that no spawn has taken yet; the next spawn to reach the hand-over uses it
    // up.
    spawn_hold = fs::path(path->as_string());
    return {};
  });
}

// The checks run before launch, so a refused request has prepared no isolation and started no
// agent. They go from the request alone, through the tool and its account, to the state of the
// task and the contents of its workspace.
Result<SpawnInfo> spawn_command(const framework::AppHandle& app, LocalHarnessState& state,
                                verification_env_broker::VerificationEnvBrokerState& verification_broker,
                                device_identity::DeviceIdentityStore& identity, const SpawnInput& input) {
  // The prompt, model and effort.
  if (text::is_blank(input.prompt)) return fail("task prompt is required");
  if (input.model)
    if (auto ok = validate_model(*input.model); !ok) return fail(ok.error());
  if (auto ok = execution_spec::refuse_option_like(input.prompt, input.model); !ok) return fail(ok.error());
  if (input.effort && *input.effort != "low" && *input.effort != "medium" && *input.effort != "high" &&
      *input.effort != "xhigh")
    return fail("effort must be low, medium, high, or xhigh");

  // The MCP endpoints; a lead turn names the Mission's own server.
  auto endpoints = validate_local_mcp_endpoints(input.mcp_servers);
  if (!endpoints) return fail(endpoints.error());
  bool lead_turn = false;
  if (!endpoints->empty()) {
    // One matching id is enough, wherever it stands in the list. The flag later arms the time
    // bound.
    for (const auto& e : *endpoints) lead_turn = lead_turn || e.id == "tessivar_mission";
    // Applies only when endpoints are given; with an empty list every tool may start.
    if (input.harness != LocalHarnessKind::Codex && input.harness != LocalHarnessKind::Claude)
      return fail("this local harness is not certified for the Tessivar MCP broker");
  }

  // The environment keys, the tool and its account.
  if (auto ok = validate_spawn_env_allowlist(input.env_allowlist); !ok) return fail(ok.error());
  std::optional<fs::path> codex_home;
  // For tools other than Codex a missing profile and "system" mean the same and anything else is
  // refused. Codex must name a profile, which is resolved to its home folder.
  if (input.harness != LocalHarnessKind::Codex) {
    if (input.account_profile_id && *input.account_profile_id != "system")
      return fail("the selected provider does not support a separately bound account profile on macOS");
    if (auto ok = verify_cli(state, input.harness, std::nullopt); !ok) return fail(ok.error());
  } else {
    if (!input.account_profile_id) return fail("Codex execution requires a server-sealed account profile");
    auto home = codex_profile_home(*input.account_profile_id);
    if (!home) return fail(home.error());
    codex_home = std::move(*home);
  }
  if (auto ok = verify_provider_account_seal(state, input.harness, codex_home, input.account_profile_id,
                                             input.provider_account_seal);
      !ok)
    return fail(ok.error());

  // The task, not stopped.
  auto task = state.get_task(input.task_id);
  if (!task) return fail(task.error());
  // Read once and passed on with the launch, so supervision works with the value that was checked
  // here.
  const uint64_t stop_word = (*task)->stop_word.load();
  // Tests a single flag; the other bits of the word do not matter for this refusal.
  if (stop_word & kStopRequested)
    return fail("task " + input.task_id + " was stopped; prepare its recovered workspace before restarting execution");

  // The tool's own guards.
  std::optional<std::string> claude_settings;
  if (input.harness == LocalHarnessKind::Claude) {
    auto settings = claude_guardrail_settings_file(input.task_id);
    if (!settings) return fail(settings.error());
    std::error_code ec;
    // The error code overload makes a path that cannot be inspected count as missing instead of
    // throwing.
    if (!fs::is_regular_file(*settings, ec))
      return fail("Claude local execution requires its host-owned guardrail settings; write the deny-hook before spawning");
    claude_settings = utf8_text(*settings);
    if (!claude_settings) return fail("Claude guardrail settings path is not valid UTF-8");
  }

  // No running process: a fast refusal, before Grok's scan would pause it;
  // registration checks again. A Devin run ended before its registration
  // whose processes are still being ended counts too.
  {
    // The lock lasts only for this block and is free again before Grok's checks take their hold on
    // the workspace.
    auto control = (*task)->control.lock();
    if (!control) return fail(std::string(kPoisoned));
    if (**control || devin_run_still_ending(input.task_id))
      return fail("task " + input.task_id + " already has a running process");
  }

  if (input.harness == LocalHarnessKind::Grok) {
    // The secret scan asks git about the workspace: an agent of the task
    // that runs already stays paused meanwhile.
    auto hold = hold_workspace_for_host_git(**task);
    // The hold lasts to the end of this Grok block, so both checks below run under it.
    if (!hold) return fail(hold.error());
    auto unsafe = grok_unsafe_project_config_findings((*task)->worktree_path);
    // An acknowledgement does not help here: grok_secrets_ack covers only the secret findings
    // further down.
    if (!unsafe.empty())
      return fail("Grok verifier dispatch blocked: repository-owned executable Grok configuration is present (" +
                  text::join(unsafe, ", ") +
                  "). Remove or separately certify these project runtime surfaces before retrying.");
    auto secrets = grok_secret_findings((*task)->worktree_path, (*task)->base_sha);
    if (!secrets.empty() && !input.grok_secrets_ack) {
      // At most 8 findings are shown but all are counted: 11 findings give "11 finding(s)"
      // followed by the first 8.
      std::vector<std::string> shown(secrets.begin(), secrets.begin() + std::min<size_t>(secrets.size(), 8));
      return fail("Grok Build dispatch blocked: potential secrets detected in workspace (" +
                  std::to_string(secrets.size()) + " finding(s)): " + text::join(shown, "; ") +
                  ". Rotate or scrub the secret, or explicitly acknowledge the staged rotation plan before retrying.");
    }
  }

  // The verification proxy of a verify turn.
  std::optional<uint16_t> verification_port;
  if (input.execution_mode == LocalExecutionMode::Verify && input.harness != LocalHarnessKind::Grok) {
    // A proxy already running for this task is used again; a broker is started only when there is
    // none.
    verification_port = verification_broker.proxy_port(input.task_id);
    if (!verification_port) verification_port = verification_broker.proxy_port(input.task_id);
    if (!verification_port) {
      auto profile = verification_env_broker::load_stored_profile(app, (*task)->repo_full_name);
      if (!profile) return fail(profile.error());
      // The lookup can succeed and still find nothing, and a verify turn without a stored profile
      // is refused.
      if (!*profile) return fail("no stored verification-env profile for this repository");
      auto key = identity.verifying_key();
      if (!key) return fail(key.error());
      // May be empty for a path that is not UTF-8; the broker receives the optional as it is.
      auto worktree = utf8_text((*task)->worktree_path);
      auto started = verification_env_broker::start_broker(verification_broker, *key, input.task_id,
                                                           std::move(**profile), worktree);
      if (!started) return fail(started.error());
      verification_port = started->port;
    }
  }

  // The launch, then the task file.
  LaunchRequest request{
      .app = &app,
      .state = &state,
      .task = *task,
      .input = &input,
      .mcp_endpoints = std::move(*endpoints),
      .claude_settings_path = std::move(claude_settings),
      .codex_home = std::move(codex_home),
      .verification_port = verification_port,
      .stop_word = stop_word,
      .lead_turn = lead_turn,
  };
  Result<SpawnInfo> info = fail("");
  try {
    info = launch(std::move(request));
  } catch (const std::exception& e) {
    // Exceptions from the launch end here and become an ordinary error for the caller.
    return fail(std::string("spawn Codex supervisor task: ") + e.what());
  }
  // A failed launch is answered as it is, without saving the task file.
  if (!info) return info;
  if (auto persisted = state.persist(); !persisted) return fail(persisted.error());
  return info;
}

}  // namespace local_harness
