/*
 * Builds the desktop application on a model backend inside the test process and checks what
 * startup leaves behind, such as shared states, windows, tray icons and shortcuts. Tests that use
 * Started get an application already running; they deliver an event or trigger a shortcut, pump
 * the application where the effect is queued, then read the window, the state or the backend.
 * Injected failures are armed on the backend before the step that meets them, with standard error
 * captured around that step. The death tests run a panic in a child process and judge it by its
 * exit status, its message and what it leaves outside itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "brokers/broker_states.hpp"
#include "capture/perf.hpp"
#include "context/generated.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "framework/model_backend.hpp"
#include "framework/plugins.hpp"
#include "harvest/ambient_usage_state.hpp"
#include "identity/auth_keychain.hpp"
#include "identity/device_identity.hpp"
#include "identity/file_io.hpp"
#include "identity/keychain.hpp"
#include "identity/oauth.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "meetings/meeting_states.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/entry.hpp"
#include "shell/hooks.hpp"
#include "shell/power.hpp"
#include "shell/shortcuts.hpp"
#include "shell/startup.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using framework::ModelBackend;

struct Started {
  std::shared_ptr<ModelBackend> backend = std::make_shared<ModelBackend>();
  std::optional<framework::App> app;
  // The listener's own: the application, kept by the runtime's timers, goes
  // on emitting (its tick) after the test is over.
  std::shared_ptr<std::vector<std::string>> heard = std::make_shared<std::vector<std::string>>();
  // Members are initialised in declaration order, so `heard` has to stay above this reference,
  // which is bound to the vector it points to.
  std::vector<std::string>& events = *heard;

  Started() {
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    auto built = shell::build_application(std::move(ctx), backend);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app.emplace(std::move(*built));
    // Added before start(), so events emitted while the application starts are recorded too. The
    // lambda holds its own copy of the shared pointer and not `this`.
    app->handle().add_event_listener(
        [heard = heard](std::string_view e, const json::Value&) { heard->emplace_back(e); });
    app->start(shell::handle_run_event);
  }
  // Looks the window up afresh on each call, so a test sees null once the window is gone instead
  // of keeping it alive through an old pointer.
  std::shared_ptr<framework::Window> main() { return app->handle().get_window("main"); }
};

TEST(Startup, EverySharedStateCanBeLookedUp) {
  Started s;
  auto app = s.app->handle();
  EXPECT_NE(app.try_state<oauth::OAuthManager>(), nullptr);
  EXPECT_NE(app.try_state<local_harness::LocalHarnessState>(), nullptr);
  EXPECT_NE(app.try_state<mcp_broker::McpBrokerState>(), nullptr);
  EXPECT_NE(app.try_state<verification_env_broker::VerificationEnvBrokerState>(), nullptr);
  EXPECT_NE(app.try_state<auth_keychain::AuthKeychainStore>(), nullptr);
  EXPECT_NE(app.try_state<keychain::KeychainStore>(), nullptr);
  EXPECT_NE(app.try_state<device_identity::DeviceIdentityStore>(), nullptr);
  EXPECT_NE(app.try_state<audio_capture::SharedCaptureState>(), nullptr);
  EXPECT_NE(app.try_state<audio_file::SharedAudioFileState>(), nullptr);
  EXPECT_NE(app.try_state<notch_state::SharedNotchState>(), nullptr);
  EXPECT_NE(app.try_state<power::LocalCustodyPowerState>(), nullptr);
  EXPECT_NE(app.try_state<meeting_detection::MeetingDetectionState>(), nullptr);
  EXPECT_NE(app.try_state<meeting_session::SharedMeetingSession>(), nullptr);
  EXPECT_NE(app.try_state<granola_sync::GranolaSyncState>(), nullptr);
  EXPECT_NE(app.try_state<file_io::FileIoGrantState>(), nullptr);
  EXPECT_NE(app.try_state<ambient_usage::AmbientUsageState>(), nullptr);
  // The shared, mutex-guarded ones hold their value.
  EXPECT_TRUE(app.state<meeting_detection::MeetingDetectionState>());
}

TEST(Startup, SetupShowsMainCreatesTrayAndRegistersShortcuts) {
  Started s;
  EXPECT_TRUE(s.main()->is_visible());
  EXPECT_TRUE(s.main()->is_focused());
  auto tray = s.backend->tray_items();
  EXPECT_TRUE(tray.contains("main"));       // the configured icon
  EXPECT_TRUE(tray.contains("main-tray"));  // the shell's own
  EXPECT_EQ(s.backend->shortcuts(),
            (std::vector<std::string>{"CmdOrCtrl+Shift+R", "CmdOrCtrl+Shift+J", "CmdOrCtrl+Shift+B"}));
}

TEST(Startup, CloseRequestHidesMainAndReopenShowsIt) {
  Started s;
  // The second round sends the request to a window that is already hidden: it must be refused
  // again, without destroying the window or showing it.
  for (int i = 0; i < 2; ++i) {
    s.app->deliver_window_event("main", framework::WindowEvent{framework::WindowEvent::Kind::CloseRequested});
    s.app->pump();
    ASSERT_TRUE(s.main()) << "the main window was destroyed";
    EXPECT_FALSE(s.main()->is_visible());
  }
  // The flag says whether a window is visible, and the handler goes by it alone: main is really
  // hidden here, yet `true` leaves it hidden, and the same event with `false` shows and focuses
  // it.
  s.app->deliver_run_event(framework::RunEvent{framework::RunEventKind::Reopen, true});
  s.app->pump();
  EXPECT_FALSE(s.main()->is_visible());  // a visible window: nothing to do
  s.app->deliver_run_event(framework::RunEvent{framework::RunEventKind::Reopen, false});
  s.app->pump();
  EXPECT_TRUE(s.main()->is_visible());
  EXPECT_TRUE(s.main()->is_focused());
}

TEST(Startup, FailedHideIsReportedAndTheCloseStaysRefused) {
  Started s;
  // Armed after Started has run, so the failure meets the hide caused by the close request. The
  // second argument is the error text that has to come back at the end of the report.
  s.backend->fail_next("main:hide", "hide failed");
  testing::internal::CaptureStderr();
  s.app->deliver_window_event("main", framework::WindowEvent{framework::WindowEvent::Kind::CloseRequested});
  s.app->pump();
  // Compared as a whole, so a second report or any other output during the capture fails the test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Desktop] Failed to hide main window: hide failed\n");
  ASSERT_TRUE(s.main());
  EXPECT_TRUE(s.main()->is_visible());
}

TEST(Startup, OnlyDroppedPathsBecomeGrants) {
  Started s;
  auto dir = testing_support::make_temp_dir("project");
  auto app = s.app->handle();
  auto& grants = app.state<file_io::FileIoGrantState>();
  framework::WindowEvent enter{framework::WindowEvent::Kind::DragDrop};
  enter.drag = framework::DragDropKind::Enter;
  enter.paths = {dir};
  s.app->deliver_window_event("main", enter);
  s.app->pump();
  // Entering the window with a path is not yet consent: no grant may exist before the drop. The
  // result of the lock call is a temporary that ends with this statement, so it is not held while
  // later events are pumped.
  EXPECT_TRUE(grants.inner().lock_ignoring_poison()->dropped_paths.empty());
  framework::WindowEvent drop = enter;
  drop.drag = framework::DragDropKind::Drop;
  s.app->deliver_window_event("main", drop);
  s.app->deliver_window_event("capture", drop);  // not the main window: ignored
  s.app->pump();
  EXPECT_EQ(grants.inner().lock_ignoring_poison()->dropped_paths.size(), 1u);
}

TEST(Startup, ShortcutsActOnPressOnly) {
  Started s;
  auto app = s.app->handle();
  auto& shortcuts = app.plugin<framework::GlobalShortcutPlugin>();
  // Hidden first, so that finding main visible further down shows that a shortcut brought it back.
  ASSERT_TRUE(s.main()->hide());
  shortcuts.trigger(app, shortcuts::kSearch, framework::ShortcutState::Released);
  EXPECT_TRUE(s.events.empty());
  shortcuts.trigger(app, shortcuts::kSearch, framework::ShortcutState::Pressed);
  shortcuts.trigger(app, shortcuts::kToggleRecording, framework::ShortcutState::Pressed);
  // Compared in order and in full: the release left no event behind, and the two presses gave one
  // each. No pump is needed before reading them, as they are emitted during trigger().
  EXPECT_EQ(s.events, (std::vector<std::string>{"brain:search-requested", "hotkey:toggle-recording"}));
  EXPECT_TRUE(s.main()->is_visible());
  // The capture window is looked up after pump(), where the first press has made it visible; the
  // second press hides it but leaves the window in place.
  shortcuts.trigger(app, shortcuts::kToggleCapture, framework::ShortcutState::Pressed);
  s.app->pump();
  ASSERT_TRUE(app.get_window("capture"));
  EXPECT_TRUE(app.get_window("capture")->is_visible());
  shortcuts.trigger(app, shortcuts::kToggleCapture, framework::ShortcutState::Pressed);
  s.app->pump();
  EXPECT_FALSE(app.get_window("capture")->is_visible());
}

TEST(Startup, FailedShortcutRegistrationLeavesTheOthers) {
  auto backend = std::make_shared<ModelBackend>();
  // Armed before start(), since the shortcuts are registered there and not while the application
  // is built.
  backend->fail_next("shortcut:CmdOrCtrl+Shift+R", "taken by another application");
  auto ctx = shell::create_context();
  auto app = shell::build_application(std::move(ctx), backend);
  ASSERT_TRUE(app);
  testing::internal::CaptureStderr();
  app->start(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // Searched for and not compared as a whole, because start() may write other lines. The report
  // names the shortcut as Cmd+Shift+R, while the backend key is CmdOrCtrl+Shift+R.
  EXPECT_NE(err.find("[Hotkeys] Failed to register Cmd+Shift+R: taken by another application\n"), std::string::npos);
  EXPECT_EQ(backend->shortcuts(), (std::vector<std::string>{"CmdOrCtrl+Shift+J", "CmdOrCtrl+Shift+B"}));
}

// Runs the program's entry with a panic planted in its setup stage. The panic ends the process, so
// this is called inside EXPECT_EXIT children. The count of 2 leaves out the closing null of argv.
int run_program_with_setup_fault() {
  shell::set_fault_for_tests(shell::FaultStage::Setup, [] { core::panic("setup fault"); });
  const char* argv[] = {"tessivar-desktop", "--headless", nullptr};
  return shell::process_entry(2, const_cast<char**>(argv));
}

TEST(Startup, FailedTrayIconIsReportedAndSetupGoesOn) {
  auto backend = std::make_shared<ModelBackend>();
  backend->fail_next("tray:main-tray", "no status area");
  auto app = shell::build_application(shell::create_context(), backend);
  ASSERT_TRUE(app);
  testing::internal::CaptureStderr();
  app->start(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Tray] Failed to create tray icon: no status area\n"), std::string::npos) << err;
  EXPECT_EQ(backend->shortcuts().size(), 3u);
  auto marks = perf::snapshot();
  ASSERT_FALSE(marks.empty());
  // The last mark being the end of setup shows that setup ran through in spite of the failed icon.
  // The deferral mark may stand anywhere before it, hence the search.
  EXPECT_EQ(marks.back().name, "setup:end");
  bool deferred = false;
  for (const auto& m : marks) deferred = deferred || m.name == "aux-windows-deferred";
  EXPECT_TRUE(deferred);
}

using StartupDeathTest = testing::Test;

TEST_F(StartupDeathTest, PanicWhileTheContextIsBuiltEndsWith101) {
  // In this style the child is a fresh run of the test binary that repeats the test up to
  // EXPECT_EXIT, so it does not inherit threads or locks from earlier tests. The pattern is
  // anchored at both ends, so the two lines must be all the child writes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::set_fault_for_tests(shell::FaultStage::Context, [] { core::panic("context fault"); });
        (void)shell::create_context();
      },
      testing::ExitedWithCode(101),
      "^thread 'generate-context' panicked: context fault\n"
      "\\[Startup\\] the generated context panicked during creation\n$");
}

// A panic skips the exit hooks, which would have let an agent paused for
// host git run again: the end after it does that itself.
TEST_F(StartupDeathTest, MainThreadPanicLetsAPausedAgentRunAgain) {
  // This style forks at EXPECT_EXIT, so the child knows the pid of the agent spawned above it. The
  // threadsafe style would run the test again from its top in the child and freeze another agent,
  // not the one polled below.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string mark = testing_support::unique_sleep_mark();
  proc::Command cmd("/bin/sleep", {mark});
  cmd.track_descendants = true;
  auto agent = proc::spawn(cmd);
  ASSERT_TRUE(agent) << agent.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*agent};
  EXPECT_EXIT(
      {
        auto frozen = proc::freeze_tree(agent->pid(), 5s);
        if (!frozen || !*frozen || !testing_support::process_paused(agent->pid())) ::_exit(3);
        std::exit(run_program_with_setup_fault());
      },
      testing::ExitedWithCode(101), "thread 'main' panicked: setup fault");
  bool runs = false;
  // Polls for up to about 5 seconds (500 × 10 ms), since the agent may be seen running only some
  // time after the child has ended.
  for (int i = 0; i < 500 && !runs; ++i) {
    runs = !testing_support::process_paused(agent->pid());
    if (!runs) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(runs);
}

TEST_F(StartupDeathTest, MainThreadPanicEndsWith101AfterTheReportIsSpooled) {
  // If the entry returned, or ended through std::exit, the handler would run and the status would
  // be 7. Seeing 101 therefore shows that exit handlers were skipped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Other threads still run after the panic: the process must end without
  // tearing down what they use (an exit-time handler here would change the
  // status).
  EXPECT_EXIT(
      {
        std::atexit([] { ::_exit(7); });
        std::exit(run_program_with_setup_fault());
      },
      testing::ExitedWithCode(101), "thread 'main' panicked: setup fault");
  // Read in the parent after the child has died, so the report must have reached the disk before
  // the process ended, and both processes must resolve the same folder.
  auto spool = crash_reporter::spool_dir();
  ASSERT_TRUE(spool);
  std::vector<std::filesystem::path> reports;
  for (auto& e : std::filesystem::directory_iterator(*spool)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  auto report = json::parse(testing_support::read_text(reports[0]));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->find("release")->as_string(), "tessivar-desktop@1.0.0-rc.73");
  EXPECT_EQ(report->find("environment")->as_string(), "desktop-production");
  EXPECT_EQ(report->find("message")->as_string(), "setup fault");
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(testing_support::file_mode(reports[0]), 0600u);
}

}  // namespace
