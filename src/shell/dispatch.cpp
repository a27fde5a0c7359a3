/*
 * Maps the name of an incoming IPC call to its serving function and makes sure the result reaches
 * the call's responder. Thin adapters fit module operations to the shape a table row expects, and
 * each row lists a name, a kind, the function and binders for its parameters. dispatch_ipc_command
 * looks the name up through an index by name length, then runs the routine on the calling thread
 * or hands it to the blocking pool. The index depends on the table's order, so a new row has to go
 * at its sorted place.
 */
#include "shell/dispatch.hpp"

#include <algorithm>
#include <array>

#include "brokers/device_local_test.hpp"
#include "brokers/http_proxy.hpp"
#include "brokers/mcp_gateway.hpp"
#include "brokers/user_mcp_catalog.hpp"
#include "brokers/verification_env_broker/broker.hpp"
#include "brokers/verification_env_broker/store.hpp"
#include "capture/capture_wal.hpp"
#include "capture/capture_window.hpp"
#include "capture/feedback_capture.hpp"
#include "capture/perf.hpp"
#include "cloud/candidate_verification.hpp"
#include "cloud/cloud_runner.hpp"
#include "framework/frontmost.hpp"
#include "framework/runtime.hpp"
#include "harvest/ai_history.hpp"
#include "harvest/ambient_usage_state.hpp"
#include "shell/command_binding.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "framework/backend.hpp"
#include "framework/plugins.hpp"
#include "identity/auth_keychain.hpp"
#include "identity/device_identity.hpp"
#include "identity/file_io.hpp"
#include "identity/keychain.hpp"
#include "identity/oauth.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/probe_commands.hpp"
#include "local_harness/discovery/quota_commands.hpp"
#include "local_harness/discovery/smoke_test.hpp"
#include "local_harness/discovery/terminal_login.hpp"
#include "local_harness/isolation/claude_guardrails.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/custody_refresh.hpp"
#include "local_harness/proofs/browser_tooling.hpp"
#include "local_harness/proofs/local_preflight.hpp"
#include "local_harness/proofs/proof_batch.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/spawn_command.hpp"
#include "local_harness/runtime/spawn_input.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "local_harness/worktrees/draft_pr.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/git_snapshot.hpp"
#include "local_harness/worktrees/prepare_worktree.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"
#include "meetings/audio_capture.hpp"
#include "meetings/audio_file.hpp"
#include "meetings/calendar.hpp"
#include "meetings/granola_sync.hpp"
#include "meetings/local_asr.hpp"
#include "meetings/meeting_session.hpp"
#include "meetings/notch_state.hpp"
#include "meetings/notch_window.hpp"
#include "shell/dock.hpp"
#include "shell/menubar_window.hpp"
#include "shell/tray.hpp"
#include "shell/permissions.hpp"
#include "shell/power.hpp"

namespace shell {

namespace {

// These short names fill the kind column of the table. The kind steers dispatch_ipc_command: a
// Sync body runs before that function returns, an Async one goes to the blocking pool.
// runs_workspace_git lists the Sync commands that go to the pool all the same.
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;
using framework::AppHandle;

// --- Serving functions that adapt a module's operation to its command --------

Status perf_mark_cmd(const std::string& window, const std::string& name, const std::optional<double>& js_now_ms) {
  // The window has its own binder in the table row, with no argument key, while the name and the
  // optional time are read under the keys "name" and "jsNowMs". An absent time stays an empty
  // optional here, so the perf module can tell it from a time of 0.
  return perf::perf_mark(window, name, js_now_ms);
}
// This reader and perf_ipc_stats_cmd take no parameters, so their rows end after the function
// name. Both return ready JSON and have no error path of their own.
json::Value perf_boot_marks_cmd() { return perf::boot_marks_json(); }
json::Value perf_ipc_stats_cmd() { return perf::ipc_stats_json(); }
// The result is an optional, not a Result: having no path to give is an ordinary answer here and
// not a failure. perf_processes_cmd next to it does return a Result, so it can fail, and its row
// is Async.
std::optional<std::string> perf_log_path_cmd(const AppHandle& app) { return perf::perf_log_path(app); }
Result<std::vector<perf::ProcessSample>> perf_processes_cmd(const AppHandle& app) { return perf::perf_processes(app); }
bool perf_timer_profiler_enabled_cmd() { return perf::timer_profiler_enabled(); }
// The window and the report are both strings passed by position. Swapping them here or in the
// table row would still compile, so the binder order (Window, then "report") must match this
// signature.
Status perf_profile_report_cmd(const std::string& window, const std::string& report) {
  return perf::perf_profile_report(window, report);
}
// The only key-free binders, App and Window, feed this command, so the calling page passes no
// named argument to choose what is captured. The work is Async in the table and therefore runs on
// the blocking pool.
Result<feedback_capture::FeedbackScreenshot> capture_feedback_screenshot_cmd(const AppHandle& app, const std::string& window) {
  return feedback_capture::capture_feedback_screenshot(app, window);
}
// Both dock commands return void, so a dock update that does not take effect is not reported to
// the page. The count is an unsigned 32-bit number and is passed on as it comes, 0 included; this
// layer gives 0 no meaning of its own.
void dock_set_badge_cmd(const AppHandle& app, uint32_t count) { dock::platform::set_dock_badge(app, count); }
void dock_bounce_cmd(const AppHandle& app) { dock::platform::bounce_dock(app); }
// Width and height reach notch_window exactly as the page sent them, with no limit or rounding
// applied here. Both are doubles, so the order of the "width" and "height" binders in the row is
// the only thing that keeps them apart.
Status notch_resize_cmd(const AppHandle& app, double width, double height) {
  return notch_window::notch_resize(app, width, height);
}
using meeting_detection::MeetingDetectionState;
// The watcher works on the GranolaSyncState that granola_stop_watching also binds, which is how a
// later stop can reach what this call started. Starting is an Async row and stopping a Sync one,
// so the two bodies can run on different threads.
Result<bool> granola_start_watching_cmd(const AppHandle& app, granola_sync::GranolaSyncState& state) {
  return granola_sync::granola_start_watching(app, state);
}

using local_harness::LocalHarnessState;
// The task id and the input are both strings, matched by position to the keys "taskId" and
// "input". The row is Sync, so the write happens on the thread that delivers calls, and later
// calls on that thread wait for it.
Status write_command_input_cmd(LocalHarnessState& state, const std::string& task_id, const std::string& input) {
  return local_harness::write_command_input(state, task_id, input);
}
// Unlike the other rows, this one keeps the suffix in its public name: the page has to call
// "allocate_port_cmd", not "allocate_port". The port is reserved through the shared
// LocalHarnessState and not picked here, so the bookkeeping stays in one place for all callers of
// this command.
Result<uint16_t> allocate_port_cmd(LocalHarnessState& state) { return state.reserve_port(); }

// The page sends these as "repoFullName" and "localPath", and the binders fill the parameters by
// position, not by name. Both are strings, so an exchanged pair would compile and file the path as
// the repository.
Status remember_repo_root_cmd(LocalHarnessState& state, const std::string& repo, const std::string& path) {
  return local_harness::remember_repo_root(state, repo, path);
}
// The app handle is unused and left unnamed, but the table row begins with an App binder. Removing
// the parameter means removing that binder in the same change, because binders and parameters are
// paired in declaration order.
Status forget_repo_root_cmd(const AppHandle&, LocalHarnessState& state, const std::string& repo) {
  return local_harness::forget_repo_root(state, repo);
}
// stop_worktree and archive_worktree are one operation under two names.
Status stop_worktree_cmd(const AppHandle& app, LocalHarnessState& state, const std::string& task_id) {
  // The event callback borrows app by reference, so it must be called only while this call is
  // still running; an operation that kept it for later would need a copy of the handle instead.
  // The result of emit is dropped on purpose with a void cast, so a failed event does not change
  // the status returned for the worktree.
  return local_harness::stop_and_retain_worktree(
      state, task_id, [&app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); });
}

// --- Sign-in, keychain, device identity, file access -------------------------

Result<oauth::OAuthResult> oauth_start_cmd(const AppHandle& app, oauth::OAuthManager& manager,
                                           const std::string& auth_url) {
  // The handle is captured by value, here and in focus_main, so both callables own what they need
  // and do not depend on the reference this function was given. The result of open_url is returned
  // to the sign-in code, which can therefore see when the browser did not open.
  auto open = [app](const std::string& url) { return app.backend().open_url(url); };
  // The sign-in body runs on the blocking pool, so the window work is posted to the main thread.
  // The inner lambda takes its own copy of the handle because it may run after the outer one has
  // returned.
  auto focus_main = [app] {
    (void)app.run_on_main_thread([app] {
      // The window is looked up inside the posted task, not before posting, so a main window
      // closed in the meantime is simply skipped. Focus is a courtesy: failures to post or to
      // focus are discarded and do not affect the sign-in.
      if (auto main = app.get_window("main")) (void)main->set_focus();
    });
  };
  // This passes the same shared OAuthManager that oauth_cancel_cmd uses, which is what lets a
  // separate cancel call act on a sign-in that is still in progress on another pool thread.
  return oauth::oauth_start(manager, auth_url, open, focus_main);
}
Status oauth_cancel_cmd(oauth::OAuthManager& manager) { return oauth::oauth_cancel(manager); }

// Load, save and clear all key the token by the app's configured identifier. The three must keep
// passing the same value, or a saved token would not be found again or cleared. It also means that
// changing the identifier in the configuration makes this code look under a different key.
Result<std::string> credentials_load_cmd(const AppHandle& app, auth_keychain::AuthKeychainStore& store) {
  return auth_keychain::credentials_load_supabase_refresh(store, app.config().identifier);
}
// The page supplies only the token, under the key "refreshToken"; the identifier comes from the
// configuration and cannot be set through the call. In the declaration the store sits between the
// two, and the row lists its binders in that same order.
Status credentials_save_cmd(const AppHandle& app, auth_keychain::AuthKeychainStore& store, const std::string& token) {
  return auth_keychain::credentials_save_supabase_refresh(store, app.config().identifier, token);
}
Status credentials_clear_cmd(const AppHandle& app, auth_keychain::AuthKeychainStore& store) {
  return auth_keychain::credentials_clear_supabase_refresh(store, app.config().identifier);
}

// The service is optional and is handed on as it is, even when absent, so what a missing service
// stands for is decided in the keychain module alone. Filling in a default in just one of the
// three keychain adapters could make them disagree about where a secret lives.
Result<std::string> keychain_load_cmd(keychain::KeychainStore& store, const std::string& account,
                                      const std::optional<std::string>& service) {
  return keychain::keychain_load(store, account, service);
}
// Account and secret are neighbouring strings bound by position. Swapping them here or in the row
// would compile and use the secret as the account name, so check both places when the signature
// changes. The optional service stays last, as in the load and delete adapters.
Status keychain_store_cmd(keychain::KeychainStore& store, const std::string& account, const std::string& secret,
                          const std::optional<std::string>& service) {
  return keychain::keychain_store(store, account, secret, service);
}
Status keychain_delete_cmd(keychain::KeychainStore& store, const std::string& account,
                           const std::optional<std::string>& service) {
  return keychain::keychain_delete(store, account, service);
}

// The DeviceIdentityStore bound here is also bound by the signing command, the two broker
// configuration commands, spawn_command and the saving of verification profiles. A change to how
// this state is registered or locked therefore reaches well beyond the identity commands.
Result<device_identity::DevicePublicIdentity> device_identity_get_or_create_cmd(
    device_identity::DeviceIdentityStore& store) {
  return device_identity::device_identity_get_or_create(store);
}
// Two shared states are needed at once: the broker's own and the device identity. They have
// different types, so a mix-up in the row fails to compile, unlike a swap of two string arguments.
// The input arrives as one structured argument under the key "input".
Result<mcp_broker::ConfigureMcpBrokerOutput> configure_mcp_broker_cmd(
    mcp_broker::McpBrokerState& state, device_identity::DeviceIdentityStore& identity,
    const mcp_broker::ConfigureMcpBrokerInput& input) {
  return mcp_broker::configure_mcp_broker(state, identity, input);
}
Result<std::string> device_identity_sign_cmd(device_identity::DeviceIdentityStore& store, const std::string& payload) {
  return device_identity::device_identity_sign(store, payload);
}

// The page passes no path: the folder comes from a dialog opened by the app itself, and its result
// goes straight into the grant state. The row is Async, so waiting for the user to choose holds up
// a pool thread and not the thread that delivers calls.
Result<std::optional<std::string>> grant_user_selected_directory_cmd(const AppHandle& app,
                                                                     file_io::FileIoGrantState& grants) {
  // The start folder is only a hint for the dialog. With a home of "/home/me" it becomes
  // "/home/me/.config"; when no home directory is known it stays empty and the dialog opens
  // without one. Whether the folder exists is not checked here.
  std::optional<std::filesystem::path> start;
  if (auto home = files::home_dir()) start = *home / ".config";
  auto picked =
      framework::DialogPlugin::pick_folder(app, "Choose Cursor or Claude Code history folder", std::move(start));
  // The choice is forwarded without being looked at, so the case where the user picks nothing is
  // left to file_io. The optional inside the return type lets the command succeed without a path
  // to report.
  return file_io::grant_user_selected_directory(grants, picked);
}
file_io::FileIoAccessStatus file_io_access_status_cmd(file_io::FileIoGrantState& grants) {
  return file_io::file_io_access_status(grants);
}
// This takes the same grant state as the folder picker and the file readers, and returns the
// access status, so the page sees the new state without a second call to file_io_access_status.
Result<file_io::FileIoAccessStatus> enable_builtin_ai_history_roots_cmd(file_io::FileIoGrantState& grants) {
  return file_io::enable_builtin_ai_history_roots(grants);
}
// No grant state is passed, so this command does not depend on what the user has granted. The
// unnamed handle is there for the App binder in its row; the two have to be removed or kept
// together.
Status harden_desktop_json_store_permissions_cmd(const AppHandle&) {
  return file_io::harden_desktop_json_store_permissions();
}
// The path comes from the page, so the grant state must go with it: the decision about what may be
// read belongs to file_io. Opening the file directly in this adapter would bypass that step. The
// same holds for read_file_bytes_cmd.
Result<std::string> read_file_text_cmd(file_io::FileIoGrantState& grants, const std::string& path) {
  return file_io::read_file_text(grants, path);
}
// The bytes are returned as a JSON value built by file_io, not as a byte vector, so the form the
// page receives is fixed there. Changing it needs a matching change in the page.
Result<json::Value> read_file_bytes_cmd(file_io::FileIoGrantState& grants, const std::string& path) {
  return file_io::read_file_bytes_json(grants, path);
}

// The table, ordered by name length and then name. Every entry names its
// serving function and its parameters in declaration order.
const CommandEntry kTable[] = {
    TESSIVAR_COMMAND("perf_mark", Async, perf_mark_cmd, bind::Window{}, bind::Arg<std::string>{"name"}, bind::OptArg<double>{"jsNowMs"}),  // perf
    TESSIVAR_COMMAND("list_tasks", Sync, local_harness::list_tasks, bind::State<LocalHarnessState>{}),  // local_harness
    TESSIVAR_COMMAND("notch_hide", Sync, notch_window::notch_hide, bind::App{}),  // notch_window
    TESSIVAR_COMMAND("notch_show", Sync, notch_window::notch_show, bind::App{}),  // notch_window
    TESSIVAR_COMMAND("dock_bounce", Sync, dock_bounce_cmd, bind::App{}),  // dock
    TESSIVAR_COMMAND("oauth_start", Async, oauth_start_cmd, bind::App{}, bind::State<oauth::OAuthManager>{}, bind::Arg<std::string>{"authUrl"}),  // commands
    TESSIVAR_COMMAND("task_status", Sync, local_harness::task_status, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("kill_command", Async, local_harness::kill_command, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("menubar_hide", Sync, menubar_window::menubar_hide, bind::App{}),  // menubar_window
    TESSIVAR_COMMAND("notch_ensure", Async, notch_window::notch_ensure, bind::App{}),  // notch_window
    TESSIVAR_COMMAND("notch_resize", Sync, notch_resize_cmd, bind::App{}, bind::Arg<double>{"width"}, bind::Arg<double>{"height"}),  // notch_window
    TESSIVAR_COMMAND("oauth_cancel", Async, oauth_cancel_cmd, bind::State<oauth::OAuthManager>{}),  // commands
    TESSIVAR_COMMAND("granola_probe", Sync, granola_sync::granola_probe),  // granola_sync
    TESSIVAR_COMMAND("keychain_load", Async, keychain_load_cmd, bind::State<keychain::KeychainStore>{}, bind::Arg<std::string>{"account"}, bind::OptArg<std::string>{"service"}),  // keychain
    TESSIVAR_COMMAND("perf_log_path", Sync, perf_log_path_cmd, bind::App{}),  // perf
    TESSIVAR_COMMAND("spawn_command", Async, local_harness::spawn_command, bind::App{}, bind::State<LocalHarnessState>{}, bind::State<verification_env_broker::VerificationEnvBrokerState>{}, bind::State<device_identity::DeviceIdentityStore>{}, bind::Arg<local_harness::SpawnInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("stop_worktree", Async, stop_worktree_cmd, bind::App{}, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("dock_set_badge", Sync, dock_set_badge_cmd, bind::App{}, bind::Arg<uint32_t>{"count"}),  // dock
    TESSIVAR_COMMAND("keychain_store", Async, keychain_store_cmd, bind::State<keychain::KeychainStore>{}, bind::Arg<std::string>{"account"}, bind::Arg<std::string>{"secret"}, bind::OptArg<std::string>{"service"}),  // keychain
    TESSIVAR_COMMAND("perf_ipc_stats", Sync, perf_ipc_stats_cmd),  // perf
    TESSIVAR_COMMAND("perf_processes", Async, perf_processes_cmd, bind::App{}),  // perf
    TESSIVAR_COMMAND("read_file_text", Async, read_file_text_cmd, bind::State<file_io::FileIoGrantState>{}, bind::Arg<std::string>{"path"}),  // file_io
    TESSIVAR_COMMAND("capture_wal_ack", Sync, capture_wal::capture_wal_ack, bind::App{}, bind::Arg<std::string>{"id"}),  // capture_wal
    TESSIVAR_COMMAND("keychain_delete", Async, keychain_delete_cmd, bind::State<keychain::KeychainStore>{}, bind::Arg<std::string>{"account"}, bind::OptArg<std::string>{"service"}),  // keychain
    TESSIVAR_COMMAND("list_repo_roots", Sync, local_harness::list_repo_roots, bind::State<LocalHarnessState>{}),  // local_harness
    TESSIVAR_COMMAND("notch_get_state", Sync, notch_state::notch_get_state, bind::State<notch_state::SharedNotchState>{}),  // notch_state
    TESSIVAR_COMMAND("perf_boot_marks", Sync, perf_boot_marks_cmd),  // perf
    TESSIVAR_COMMAND("read_file_bytes", Async, read_file_bytes_cmd, bind::State<file_io::FileIoGrantState>{}, bind::Arg<std::string>{"path"}),  // file_io
    TESSIVAR_COMMAND("stop_mcp_broker", Sync, mcp_broker::stop_mcp_broker, bind::State<mcp_broker::McpBrokerState>{}, bind::Arg<std::string>{"taskId"}),  // mcp_broker
    TESSIVAR_COMMAND("archive_worktree", Async, stop_worktree_cmd, bind::App{}, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("devin_cloud_poll", Async, devin_cloud::devin_cloud_poll_cmd, bind::Arg<std::string>{"sessionId"}),  // devin_cloud
    TESSIVAR_COMMAND("devin_cloud_stop", Async, devin_cloud::devin_cloud_stop_cmd, bind::Arg<std::string>{"sessionId"}),  // devin_cloud
    TESSIVAR_COMMAND("forget_repo_root", Sync, forget_repo_root_cmd, bind::App{}, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"repoFullName"}),  // local_harness
    TESSIVAR_COMMAND("prepare_worktree", Async, local_harness::prepare_worktree, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::PrepareWorktreeInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("allocate_port_cmd", Async, allocate_port_cmd, bind::State<LocalHarnessState>{}),  // local_harness
    TESSIVAR_COMMAND("finalize_worktree", Async, local_harness::finalize_worktree, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::FinalizeWorktreeInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("tray_update_badge", Sync, tray::tray_update_badge, bind::App{}, bind::Arg<uint32_t>{"count"}),  // tray
    TESSIVAR_COMMAND("capture_wal_append", Sync, capture_wal::capture_wal_append, bind::App{}, bind::Arg<capture_wal::CaptureWalAppendInput>{"input"}),  // capture_wal
    TESSIVAR_COMMAND("granola_read_token", Sync, granola_sync::granola_read_token),  // granola_sync
    TESSIVAR_COMMAND("notch_get_geometry", Sync, notch_window::notch_get_geometry, bind::App{}),  // notch_window
    TESSIVAR_COMMAND("open_host_draft_pr", Async, local_harness::open_host_draft_pr, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::OpenHostDraftPrInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("remember_repo_root", Sync, remember_repo_root_cmd, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"repoFullName"}, bind::Arg<std::string>{"localPath"}),  // local_harness
    TESSIVAR_COMMAND("run_proof_commands", Async, local_harness::run_proof_commands, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::ProofCommandRunInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("test_local_harness", Async, local_harness::test_local_harness, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::LocalHarnessKind>{"harness"}, bind::OptArg<std::string>{"accountProfileId"}),  // local_harness
    TESSIVAR_COMMAND("calendar_disconnect", Sync, meeting_detection::calendar_disconnect, bind::State<MeetingDetectionState>{}),  // meeting_detection
    TESSIVAR_COMMAND("capture_wal_pending", Sync, capture_wal::capture_wal_pending, bind::App{}),  // capture_wal
    TESSIVAR_COMMAND("capture_window_hide", Sync, capture_window::capture_window_hide, bind::App{}),  // capture_window
    TESSIVAR_COMMAND("capture_window_show", Sync, capture_window::capture_window_show, bind::App{}),  // capture_window
    TESSIVAR_COMMAND("perf_profile_report", Async, perf_profile_report_cmd, bind::Window{}, bind::Arg<std::string>{"report"}),  // perf
    TESSIVAR_COMMAND("probe_local_harness", Async, local_harness::probe_local_harness, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::LocalHarnessKind>{"harness"}, bind::OptArg<std::string>{"accountProfileId"}, bind::OptArg<bool>{"forceRefresh"}),  // local_harness
    TESSIVAR_COMMAND("write_command_input", Sync, write_command_input_cmd, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}, bind::Arg<std::string>{"input"}),  // local_harness
    TESSIVAR_COMMAND("configure_mcp_broker", Async, configure_mcp_broker_cmd, bind::State<mcp_broker::McpBrokerState>{}, bind::State<device_identity::DeviceIdentityStore>{}, bind::Arg<mcp_broker::ConfigureMcpBrokerInput>{"input"}),  // mcp_broker
    TESSIVAR_COMMAND("desktop_http_request", Async, http_proxy::desktop_http_request_cmd, bind::Arg<std::string>{"url"}, bind::Arg<std::string>{"method"}, bind::Arg<http_proxy::HeaderMap>{"headers"}, bind::OptArg<std::string>{"body"}, bind::OptArg<std::string>{"bodyBase64"}, bind::OptArg<uint64_t>{"timeoutMs"}),  // http_proxy
    TESSIVAR_COMMAND("device_identity_sign", Async, device_identity_sign_cmd, bind::State<device_identity::DeviceIdentityStore>{}, bind::Arg<std::string>{"payload"}),  // device_identity
    TESSIVAR_COMMAND("devin_cloud_capacity", Async, devin_cloud::devin_cloud_capacity_cmd),  // devin_cloud
    TESSIVAR_COMMAND("devin_cloud_dispatch", Async, devin_cloud::devin_cloud_dispatch_cmd, bind::Arg<std::string>{"prompt"}, bind::Arg<std::string>{"repositoryFullName"}),  // devin_cloud
    TESSIVAR_COMMAND("granola_is_installed", Sync, granola_sync::granola_is_installed),  // granola_sync
    TESSIVAR_COMMAND("meeting_session_stop", Sync, meeting_session::meeting_session_stop, bind::App{}, bind::State<meeting_session::SharedMeetingSession>{}),  // meeting_session
    TESSIVAR_COMMAND("notch_stop_recording", Sync, notch_state::notch_stop_recording, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("save_mic_audio_chunk", Async, audio_file::save_mic_audio_chunk, bind::State<audio_file::SharedAudioFileState>{}, bind::Arg<std::vector<uint8_t>>{"chunk"}),  // audio_file
    TESSIVAR_COMMAND("calendar_get_upcoming", Sync, meeting_detection::calendar_get_upcoming, bind::State<MeetingDetectionState>{}),  // meeting_detection
    TESSIVAR_COMMAND("calendar_is_connected", Sync, meeting_detection::calendar_is_connected, bind::State<MeetingDetectionState>{}),  // meeting_detection
    TESSIVAR_COMMAND("capture_wal_client_id", Sync, capture_wal::capture_wal_client_id, bind::App{}),  // capture_wal
    TESSIVAR_COMMAND("file_io_access_status", Sync, file_io_access_status_cmd, bind::State<file_io::FileIoGrantState>{}),  // file_io
    TESSIVAR_COMMAND("granola_stop_watching", Sync, granola_sync::granola_stop_watching, bind::State<granola_sync::GranolaSyncState>{}),  // granola_sync
    TESSIVAR_COMMAND("harvest_ambient_usage", Async, ambient_usage::harvest_ambient_usage, bind::State<file_io::FileIoGrantState>{}, bind::State<ambient_usage::AmbientUsageState>{}),  // ambient_usage
    TESSIVAR_COMMAND("meeting_session_pause", Sync, meeting_session::meeting_session_pause, bind::State<meeting_session::SharedMeetingSession>{}),  // meeting_session
    TESSIVAR_COMMAND("meeting_session_start", Sync, meeting_session::meeting_session_start, bind::App{}, bind::State<meeting_session::SharedMeetingSession>{}, bind::OptArg<std::string>{"documentId"}),  // meeting_session
    TESSIVAR_COMMAND("notch_pause_recording", Sync, notch_state::notch_pause_recording, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("notch_start_recording", Sync, notch_state::notch_start_recording, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("probe_browser_tooling", Sync, local_harness::probe_browser_tooling, bind::Arg<local_harness::LocalHarnessKind>{"harness"}),  // local_harness
    TESSIVAR_COMMAND("probe_local_harnesses", Async, local_harness::probe_local_harnesses, bind::State<LocalHarnessState>{}),  // local_harness
    TESSIVAR_COMMAND("read_grok_cli_billing", Async, local_harness::read_grok_cli_billing),  // local_harness
    TESSIVAR_COMMAND("remove_local_worktree", Async, local_harness::remove_local_worktree, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::RemoveLocalWorktreeInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("scan_local_ai_history", Async, ai_history::scan_local_ai_history_cmd, bind::State<file_io::FileIoGrantState>{}, bind::Arg<std::string>{"provider"}),  // ai_history
    TESSIVAR_COMMAND("test_device_local_mcp", Async, mcp_broker::test_device_local_mcp, bind::Arg<std::string>{"bindingKey"}),  // mcp_broker
    TESSIVAR_COMMAND("claude_guardrail_paths", Sync, local_harness::claude_guardrail_paths, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("granola_start_watching", Async, granola_start_watching_cmd, bind::App{}, bind::State<granola_sync::GranolaSyncState>{}),  // granola_sync
    TESSIVAR_COMMAND("import_user_mcp_server", Async, user_mcp_catalog::import_user_mcp_server, bind::Arg<std::string>{"provider"}, bind::Arg<std::string>{"name"}, bind::Arg<std::string>{"expectedFingerprint"}),  // user_mcp_catalog
    TESSIVAR_COMMAND("meeting_session_resume", Sync, meeting_session::meeting_session_resume, bind::State<meeting_session::SharedMeetingSession>{}),  // meeting_session
    TESSIVAR_COMMAND("notch_resume_recording", Sync, notch_state::notch_resume_recording, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("mark_durable_checkpoint", Sync, local_harness::mark_durable_checkpoint, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::MarkDurableCheckpointInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("read_claude_oauth_usage", Async, local_harness::read_claude_oauth_usage),  // local_harness
    TESSIVAR_COMMAND("tray_set_recording_icon", Sync, tray::tray_set_recording_icon, bind::App{}, bind::Arg<bool>{"recording"}),  // tray
    TESSIVAR_COMMAND("finalize_audio_recording", Async, audio_file::finalize_audio_recording, bind::State<audio_file::SharedAudioFileState>{}),  // audio_file
    TESSIVAR_COMMAND("get_audio_capture_status", Async, audio_capture::get_audio_capture_status, bind::State<audio_capture::SharedCaptureState>{}),  // audio_capture
    TESSIVAR_COMMAND("harvest_local_ai_history", Async, ai_history::harvest_local_ai_history_cmd, bind::State<file_io::FileIoGrantState>{}, bind::Arg<std::string>{"provider"}, bind::Arg<std::vector<std::string>>{"projectKeys"}),  // ai_history
    TESSIVAR_COMMAND("meeting_session_read_wal", Sync, meeting_session::meeting_session_read_wal, bind::State<meeting_session::SharedMeetingSession>{}),  // meeting_session
    TESSIVAR_COMMAND("open_local_harness_login", Sync, local_harness::open_local_harness_login, bind::Arg<local_harness::LocalHarnessKind>{"harness"}, bind::OptArg<std::string>{"accountProfileId"}),  // local_harness
    TESSIVAR_COMMAND("open_microphone_settings", Async, permissions::open_microphone_settings),  // permissions
    TESSIVAR_COMMAND("preflight_local_dispatch", Async, local_harness::preflight_local_dispatch_cmd, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}, bind::Arg<std::vector<std::string>>{"requiredEnv"}),  // local_harness
    TESSIVAR_COMMAND("write_claude_safety_hook", Sync, local_harness::write_claude_safety_hook, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}, bind::Arg<std::string>{"hookScript"}, bind::Arg<std::string>{"settingsJson"}),  // local_harness
    TESSIVAR_COMMAND("discover_user_mcp_catalog", Async, user_mcp_catalog::discover_user_mcp_catalog),  // user_mcp_catalog
    TESSIVAR_COMMAND("granola_read_meeting_data", Sync, granola_sync::granola_read_meeting_data, bind::Arg<std::string>{"meetingPath"}),  // granola_sync
    TESSIVAR_COMMAND("meeting_session_get_state", Sync, meeting_session::meeting_session_get_state, bind::State<meeting_session::SharedMeetingSession>{}),  // meeting_session
    TESSIVAR_COMMAND("notch_confirm_summarizing", Sync, notch_state::notch_confirm_summarizing, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("stop_system_audio_capture", Async, audio_capture::stop_system_audio_capture, bind::State<audio_capture::SharedCaptureState>{}),  // audio_capture
    TESSIVAR_COMMAND("transcribe_local_parakeet", Async, local_asr::transcribe_local_parakeet, bind::OptArg<std::string>{"micPath"}, bind::OptArg<std::string>{"systemPath"}),  // local_asr
    TESSIVAR_COMMAND("build_workspace_checkpoint", Async, local_harness::build_workspace_checkpoint, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("inspect_worktree_git_state", Sync, local_harness::inspect_worktree_git_state, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("meeting_session_append_wal", Sync, meeting_session::meeting_session_append_wal, bind::State<meeting_session::SharedMeetingSession>{}, bind::Arg<std::string>{"line"}),  // meeting_session
    TESSIVAR_COMMAND("menubar_set_content_height", Sync, menubar_window::menubar_set_content_height, bind::App{}, bind::Arg<double>{"height"}),  // menubar_window
    TESSIVAR_COMMAND("notch_dismiss_post_meeting", Sync, notch_state::notch_dismiss_post_meeting, bind::App{}),  // notch_state
    TESSIVAR_COMMAND("pause_command_for_transfer", Async, local_harness::pause_command_for_transfer, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("revoke_local_custody_lease", Async, local_harness::revoke_local_custody_lease, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}),  // local_harness
    TESSIVAR_COMMAND("start_audio_file_recording", Async, audio_file::start_audio_file_recording, bind::App{}, bind::State<audio_file::SharedAudioFileState>{}, bind::Arg<std::string>{"documentId"}),  // audio_file
    TESSIVAR_COMMAND("start_system_audio_capture", Async, audio_capture::start_system_audio_capture, bind::App{}, bind::State<audio_capture::SharedCaptureState>{}, bind::State<audio_file::SharedAudioFileState>{}),  // audio_capture
    TESSIVAR_COMMAND("capture_feedback_screenshot", Async, capture_feedback_screenshot_cmd, bind::App{}, bind::Window{}),  // feedback_capture
    TESSIVAR_COMMAND("check_microphone_permission", Async, permissions::check_microphone_permission),  // permissions
    TESSIVAR_COMMAND("granola_list_local_meetings", Sync, granola_sync::granola_list_local_meetings),  // granola_sync
    TESSIVAR_COMMAND("perf_timer_profiler_enabled", Async, perf_timer_profiler_enabled_cmd),  // perf
    TESSIVAR_COMMAND("refresh_local_custody_lease", Async, local_harness::refresh_local_custody_lease, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}, bind::Arg<std::string>{"contextUrl"}, bind::Arg<local_harness::CustodyToken>{"contextToken"}, bind::Arg<local_harness::LocalExecutionBindingV1>{"executionBinding"}),  // local_harness
    TESSIVAR_COMMAND("upload_workspace_checkpoint", Async, local_harness::upload_workspace_checkpoint, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::UploadWorkspaceCheckpointInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("calendar_set_upcoming_events", Sync, meeting_detection::calendar_set_upcoming_events, bind::State<MeetingDetectionState>{}, bind::Arg<std::vector<meeting_detection::CalendarEvent>>{"events"}, bind::Arg<bool>{"connected"}),  // meeting_detection
    TESSIVAR_COMMAND("collect_frontend_screenshots", Sync, local_harness::collect_frontend_screenshots, bind::Arg<std::string>{"worktreePath"}),  // local_harness
    TESSIVAR_COMMAND("devin_cloud_verify_candidate", Async, devin_cloud::devin_cloud_verify_candidate, bind::Arg<devin_cloud::VerifyDevinCandidateInput>{"input"}),  // devin_cloud
    TESSIVAR_COMMAND("notch_update_recording_stats", Sync, notch_state::notch_update_recording_stats, bind::App{}, bind::Arg<uint32_t>{"wordCount"}, bind::Arg<uint32_t>{"speakerCount"}, bind::Arg<uint64_t>{"durationSeconds"}),  // notch_state
    TESSIVAR_COMMAND("probe_local_harness_accounts", Async, local_harness::probe_local_harness_accounts, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::LocalHarnessKind>{"harness"}),  // local_harness
    TESSIVAR_COMMAND("static_preflight_local_offer", Async, local_harness::static_preflight_local_offer_cmd, bind::State<LocalHarnessState>{}, bind::OptArg<std::string>{"repositoryFullName"}, bind::OptArg<std::string>{"targetPath"}, bind::OptArg<uint64_t>{"cloneSizeBytes"}, bind::OptArg<std::vector<std::string>>{"resourceNeeds"}),  // local_harness
    TESSIVAR_COMMAND("stop_verification_env_broker", Sync, verification_env_broker::stop_verification_env_broker, bind::State<verification_env_broker::VerificationEnvBrokerState>{}, bind::Arg<std::string>{"taskId"}),  // verification_env_broker
    TESSIVAR_COMMAND("sweep_stale_local_recordings", Async, audio_file::sweep_stale_local_recordings, bind::App{}, bind::OptArg<uint64_t>{"maxAgeDays"}),  // audio_file
    TESSIVAR_COMMAND("device_identity_get_or_create", Async, device_identity_get_or_create_cmd, bind::State<device_identity::DeviceIdentityStore>{}),  // device_identity
    TESSIVAR_COMMAND("grant_user_selected_directory", Async, grant_user_selected_directory_cmd, bind::App{}, bind::State<file_io::FileIoGrantState>{}),  // file_io
    TESSIVAR_COMMAND("load_verification_env_profile", Sync, verification_env_broker::load_verification_env_profile, bind::App{}, bind::Arg<verification_env_broker::LoadVerificationEnvProfileInput>{"input"}),  // verification_env_broker
    TESSIVAR_COMMAND("restore_frontmost_application", Sync, frontmost::restore_recorded_frontmost, bind::App{}),  // frontmost
    TESSIVAR_COMMAND("save_verification_env_profile", Sync, verification_env_broker::save_verification_env_profile, bind::App{}, bind::State<device_identity::DeviceIdentityStore>{}, bind::Arg<verification_env_broker::VerificationEnvProfileInput>{"profile"}),  // verification_env_broker
    TESSIVAR_COMMAND("open_full_disk_access_settings", Async, permissions::open_full_disk_access_settings),  // permissions
    TESSIVAR_COMMAND("open_screen_recording_settings", Async, permissions::open_screen_recording_settings),  // permissions
    TESSIVAR_COMMAND("read_codex_account_rate_limits", Async, local_harness::read_codex_account_rate_limits, bind::OptArg<std::string>{"accountProfileId"}),  // local_harness
    TESSIVAR_COMMAND("register_local_harness_account", Sync, local_harness::register_local_harness_account, bind::Arg<local_harness::LocalHarnessKind>{"harness"}, bind::Arg<std::string>{"label"}),  // local_harness
    TESSIVAR_COMMAND("enable_builtin_ai_history_roots", Sync, enable_builtin_ai_history_roots_cmd, bind::State<file_io::FileIoGrantState>{}),  // file_io
    TESSIVAR_COMMAND("garbage_collect_local_worktrees", Sync, local_harness::garbage_collect_local_worktrees, bind::State<LocalHarnessState>{}, bind::Arg<local_harness::GarbageCollectLocalWorktreesInput>{"input"}),  // local_harness
    TESSIVAR_COMMAND("install_frontend_browser_helper", Sync, local_harness::install_frontend_browser_helper, bind::State<LocalHarnessState>{}, bind::Arg<std::string>{"taskId"}, bind::Arg<std::string>{"helperScript"}, bind::OptArg<std::string>{"companionScript"}),  // local_harness
    TESSIVAR_COMMAND("notch_confirm_recording_started", Sync, notch_state::notch_confirm_recording_started, bind::App{}, bind::OptArg<std::string>{"meetingTitle"}),  // notch_state
    TESSIVAR_COMMAND("notch_confirm_recording_stopped", Sync, notch_state::notch_confirm_recording_stopped, bind::App{}, bind::OptArg<std::string>{"summaryDocId"}),  // notch_state
    TESSIVAR_COMMAND("delete_local_recording_directory", Async, audio_file::delete_local_recording_directory, bind::App{}, bind::Arg<std::string>{"directory"}),  // audio_file
    TESSIVAR_COMMAND("check_screen_recording_permission", Async, permissions::check_screen_recording_permission),  // permissions
    TESSIVAR_COMMAND("configure_verification_env_broker", Async, verification_env_broker::configure_verification_env_broker, bind::State<verification_env_broker::VerificationEnvBrokerState>{}, bind::State<device_identity::DeviceIdentityStore>{}, bind::Arg<verification_env_broker::ConfigureVerificationEnvBrokerInput>{"input"}),  // verification_env_broker
    TESSIVAR_COMMAND("credentials_load_supabase_refresh", Async, credentials_load_cmd, bind::App{}, bind::State<auth_keychain::AuthKeychainStore>{}),  // auth_keychain
    TESSIVAR_COMMAND("credentials_save_supabase_refresh", Async, credentials_save_cmd, bind::App{}, bind::State<auth_keychain::AuthKeychainStore>{}, bind::Arg<std::string>{"refreshToken"}),  // auth_keychain
    TESSIVAR_COMMAND("set_local_custody_power_assertion", Sync, power::set_local_custody_power_assertion, bind::State<power::LocalCustodyPowerState>{}, bind::Arg<std::string>{"leaseId"}, bind::Arg<bool>{"active"}),  // power
    TESSIVAR_COMMAND("credentials_clear_supabase_refresh", Async, credentials_clear_cmd, bind::App{}, bind::State<auth_keychain::AuthKeychainStore>{}),  // auth_keychain
    TESSIVAR_COMMAND("request_screen_recording_permission", Async, permissions::request_screen_recording_permission),  // permissions
    TESSIVAR_COMMAND("verification_env_broker_attestation", Sync, verification_env_broker::verification_env_broker_attestation, bind::State<verification_env_broker::VerificationEnvBrokerState>{}, bind::Arg<std::string>{"taskId"}),  // verification_env_broker
    TESSIVAR_COMMAND("trigger_microphone_permission_dialog", Async, permissions::trigger_microphone_permission_dialog),  // permissions
    TESSIVAR_COMMAND("harden_desktop_json_store_permissions", Sync, harden_desktop_json_store_permissions_cmd, bind::App{}),  // file_io
};

// These bounds must follow the table: 9 is the length of "perf_mark", its first entry, and 37 that
// of "harden_desktop_json_store_permissions", its last. find_command refuses names outside them,
// so a shorter or longer command added without changing the bound would be listed by command_table
// but not found by a call.
constexpr size_t kMinLength = 9;
constexpr size_t kMaxLength = 37;

// Where each name length starts in the table, built once.
struct LengthIndex {
  // The array has one slot for each length from 0 to 37 and one more for 38, which makes 39. The
  // extra slot serves as the end of the longest group, so find_command can read start[n + 1] for
  // every length it accepts.
  std::array<uint16_t, kMaxLength + 2> start{};
  LengthIndex() {
    // The position is kept outside the loop and only moves forward, so one pass over the table
    // fills all the slots. This works because the entries are sorted by length: a short name
    // placed after a longer one would fall outside its own group and not be found.
    size_t i = 0;
    // Slot len receives the position of the first entry whose name has at least len characters.
    // The table starts with one name of 9 characters, three of 10 and three of 11, so start[9] is
    // 0, start[10] is 1, start[11] is 4 and start[12] is 7. A length with no names gets the same
    // value as the next slot, which makes an empty range.
    for (size_t len = 0; len <= kMaxLength + 1; ++len) {
      while (i < std::size(kTable) && kTable[i].name.size() < len) ++i;
      // The position cannot exceed the number of table entries, which is far below the 65535 that
      // 16 bits can hold, so the narrowing loses nothing. For slot 38 it equals the table size.
      start[len] = static_cast<uint16_t>(i);
    }
  }
};

const LengthIndex& length_index() {
  // A local static is built on the first lookup, and the language guarantees a single construction
  // even when several threads arrive together. Afterwards the index is only read, so lookups need
  // no lock.
  static const LengthIndex index;
  return index;
}

// The synchronous commands whose bodies run host git in a task workspace.
// What the workspace holds decides how long that git takes, and the thread
// that delivers calls must answer every other one meanwhile: their bodies
// run on the blocking pool, as an asynchronous command's do, and answer the
// call with the same answer from there.
bool runs_workspace_git(const CommandEntry& entry) {
  // The names must match the table letter for letter. Renaming a command there without changing it
  // here raises no error: its git work would quietly move back to the thread that delivers calls.
  // The array size is written out, so a fourth name also needs the 3 changed.
  static constexpr std::array<std::string_view, 3> kNames = {
      "mark_durable_checkpoint", "inspect_worktree_git_state", "garbage_collect_local_worktrees"};
  // A linear search is enough for three names, and dispatch_ipc_command asks only for Sync
  // entries, since its test of the kind comes first.
  return std::ranges::find(kNames, entry.name) != kNames.end();
}

}  // namespace

// The span refers to the static table itself, not to a copy, so it and pointers to its entries
// stay valid while the program runs. Entries appear in table order, by name length and then by
// name.
std::span<const CommandEntry> command_table() { return kTable; }

// Returns the entry whose name matches exactly, case included, or null. For "task_status", with 11
// characters, it compares the entries from start[11] = 4 up to but not including start[12] = 7 and
// finds it at position 6. Within a group the search is linear, so the alphabetical order is for
// readers; only the order by length matters to the result.
const CommandEntry* find_command(std::string_view name) {
  // This check has to come before the index is used: a name of 38 characters would read start[39],
  // one past the end of the array. It also turns away an empty name and other names that are too
  // short without building the index.
  if (name.size() < kMinLength || name.size() > kMaxLength) return nullptr;
  const auto& idx = length_index();
  for (size_t i = idx.start[name.size()]; i < idx.start[name.size() + 1]; ++i)
    if (kTable[i].name == name) return &kTable[i];
  return nullptr;
}

// The view refers to the entry's own name and is not a copy, so it is good for as long as the
// entry is.
std::string_view command_name(const CommandEntry& entry) { return entry.name; }
// This gives the kind declared in the table, not the thread the body will run on. For the three
// commands in runs_workspace_git it says Sync although their bodies run on the blocking pool.
CommandKind command_kind(const CommandEntry& entry) { return entry.kind; }

// Returns whether the command exists, not whether it succeeded: the outcome goes through the
// responder. On true, a pooled command may still be running. On false nothing has been sent to the
// responder, so the caller still has to answer the call.
bool dispatch_ipc_command(const AppHandle& app, framework::Invocation invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  // The responder is copied out before the invocation is moved into the pool task. Together with
  // the routine, these copies mean that neither path reads from the invocation after the move.
  framework::Responder responder = invocation.responder;
  Routine routine = entry->routine;
  // Only Sync entries that are not on the workspace git list take the direct path. For example,
  // "task_status" runs here at once, while "inspect_worktree_git_state", also Sync, and
  // "kill_command", which is Async, both go on to the pool.
  if (entry->kind == CommandKind::Sync && !runs_workspace_git(*entry)) {
    // The body has finished and its answer has been handed over before this function returns, so a
    // slow Sync command delays whatever else this thread has to do. A long-running body belongs in
    // an Async row.
    responder.respond(routine(app, invocation));
    return true;
  }
  // The task can outlive this call, so it captures the handle, the routine and the responder by
  // value and takes over the invocation. Capturing app by reference would leave the task with a
  // reference that may no longer be valid when it runs.
  app.runtime().spawn_blocking([app, routine, responder, inv = std::move(invocation)] {
    // The inner lambda may capture by reference because answer_from_task calls it before
    // returning, while the task's own captures are still alive. The same holds for the view of
    // inv.command, which points into the invocation owned by the task.
    answer_from_task(responder, inv.command, [&] { return routine(app, inv); });
  });
  return true;
}

// Runs the body and sends its answer, for work that is away from the thread that received the
// call. The body is called once, in place, so what it borrows needs to live only until this
// function returns. A body that returns an error in its Result has still ended normally: that
// error goes through respond, and reject is kept for a body that was cut short.
void answer_from_task(const framework::Responder& responder, std::string_view command,
                      const std::function<Result<json::Value>()>& body) {
  // A body that panics is reported like any other panic; its call still gets
  // an answer instead of waiting forever.
  bool clean = core::run_catching("blocking-worker", [&] { responder.respond(body()); });
  // The message names the command but not the cause, so the page can tell which call failed
  // without being shown internal details. For "task_status" it reads "command task_status stopped
  // on an internal error".
  if (!clean) responder.reject("command " + std::string(command) + " stopped on an internal error");
}

namespace bind {
// Builds the text for an argument that could not be bound, with backticks around the key and the
// command. Key "taskId", command "task_status" and message "missing" give: invalid args, taskId,
// for command, task_status, then a colon and missing. The views are copied into strings first
// because a string and a view cannot be joined with a plus sign here.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}
}  // namespace bind

}  // namespace shell
