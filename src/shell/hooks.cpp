#include "shell/hooks.hpp"

#include "brokers/broker_states.hpp"
#include "capture/perf.hpp"
#include "core/diag.hpp"
#include "core/exit_kill.hpp"
#include "core/process_tree.hpp"
#include "framework/frontmost.hpp"
#include "framework/runtime.hpp"
#include "identity/file_io.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkpoint_leftovers.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"
#include "meetings/calendar.hpp"
#include "meetings/meeting_detection.hpp"
#include "meetings/notch_window.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/dispatch.hpp"
#include "shell/entry.hpp"
#include "shell/shortcuts.hpp"
#include "shell/startup.hpp"
#include "shell/tray.hpp"

namespace shell {

using framework::AppHandle;

Status setup_app(const AppHandle& app) {
  run_test_fault(FaultStage::Setup);
  perf::init_app(app);
  perf::set_main_thread_id(std::this_thread::get_id());
  perf::mark("setup:start");

  // Device-local MCP servers and proof commands never outlive the desktop
  // (agents do: a restart finds them by their recorded identity). The task
  // file is whole when the process ends.
  app.add_exit_hook(proc::kill_all_noted);
  app.add_exit_hook([&state = app.state<local_harness::LocalHarnessState>()] { state.hold_task_file_for_exit(); });
  // Agents run on for the next start: none stays paused for host git.
  app.add_exit_hook(proc::thaw_all_trees);
  app.add_exit_hook(proc::release_tree_folders);

  // What a run that died left behind: trees that were to end with it are
  // ended, and what its host git pause stopped runs again (before the
  // restore follows the agents it left).
  proc::settle_ended_runs();
  // And what its checkpoint builds and restores left: no pending artifact
  // names a sealed bundle after a start, and no build runs before the
  // commands are served. It is set aside here in one rename a folder and
  // removed by the start sweep, off the road to the first answer. Only
  // while this copy holds the data folder: one that could not take its lock
  // may run beside another copy's builds.
  const bool ended_runs_own = tessivar_desktop::holds_data_folder();
  if (ended_runs_own) local_harness::set_checkpoint_leftovers_aside();

  local_harness::RestoreServices services;
  // The start reads a workspace's HEAD only where nothing git reads there
  // can hold it.
  services.git_success = [](const std::filesystem::path& dir,
                            const std::vector<std::string>& args) -> Result<std::string> {
    TRY_STATUS(local_harness::require_safe_git_files(dir));
    return local_harness::git_success(dir, args);
  };
  services.has_live_custody_lease = local_harness::task_has_live_custody_lease;
  // Stopping, archiving or removing a worktree closes the task's MCP gateway;
  // the broker table lives as long as the application.
  local_harness::set_mcp_broker_stopper(
      [&brokers = app.state<mcp_broker::McpBrokerState>()](std::string_view id) { brokers.stop(id); });
  // The harness state lives as long as the application.
  services.start_sweep = [&state = app.state<local_harness::LocalHarnessState>(), ended_runs_own] {
    local_harness::spawn_managed_worktree_sweep(state, ended_runs_own);
  };
  if (auto restored = app.state<local_harness::LocalHarnessState>().restore(services); !restored)
    diag::raw_line("[LocalHarness] Failed to restore local task state: " + restored.error());
  file_io::restore_persisted_grants(app.state<file_io::FileIoGrantState>());

  auto main = app.get_window("main");
  if (main) {
    (void)main->show();
    perf::mark("main-window-show");
  }
  notch_window::platform::register_display_change_observer(app);
  if (auto st = tray::setup_tray(app); !st) diag::raw_line("[Tray] Failed to create tray icon: " + st.error());
  perf::mark("aux-windows-deferred");
  if (main) (void)main->set_focus();

  shortcuts::register_global_shortcuts(app);
  meeting_detection::DetectionLoopOptions detection;
  detection.tick = [](const AppHandle& a, const meeting_detection::MeetingDetectionState& state) {
    meeting_detection::tick_pre_meeting_countdown(a, state);
  };
  meeting_detection::run_detection_loop(app, app.state<meeting_detection::MeetingDetectionState>(),
                                        std::move(detection));
  shortcuts::start_runtime_tick(app);
  perf::mark("setup:end");
  return {};
}

void handle_window_event(const AppHandle& app, framework::Window& window, framework::WindowEvent& event) {
  if (window.label() != "main") return;
  switch (event.kind) {
    case framework::WindowEvent::Kind::DragDrop:
      // Only a drop grants; paths that merely enter the window do not.
      if (event.drag == framework::DragDropKind::Drop)
        file_io::grant_native_drag_paths(app.state<file_io::FileIoGrantState>(), event.paths);
      return;
    case framework::WindowEvent::Kind::CloseRequested:
      event.prevent_close = true;
      if (auto st = window.hide(); !st) diag::raw_line("[Desktop] Failed to hide main window: " + st.error());
      frontmost::restore_recorded_frontmost(app);
      return;
    default:
      return;
  }
}

bool handle_invoke(const AppHandle& app, framework::Invocation invocation) {
  crash_reporter::add_breadcrumb("ipc", invocation.command);
  return perf::measure_invoke(std::move(invocation),
                              [&app](framework::Invocation inv) { return dispatch_ipc_command(app, std::move(inv)); });
}

void handle_run_event(const AppHandle& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::Reopen || event.has_visible_windows) return;
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace shell
