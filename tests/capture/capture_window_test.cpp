// The quick-capture window on the model backend: where it opens, the race
// between a hide and the next show, focus loss, and the frontmost
// application handed back once per hide.
#include "capture/capture_window.hpp"

#include <gtest/gtest.h>

#include "capture/perf.hpp"
#include "core/time.hpp"
#include "framework/frontmost.hpp"
#include "framework/frontmost/desktop.hpp"
#include "framework/model_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using capture_window::Position;
using framework::Monitor;
using framework::NativeOverride;

struct CaptureWindow : testing::Test {
  // The detection loop this test's app starts reads the clock from its own
  // thread while the test moves it, and a pass may still run as the test
  // ends: each test's clock is a fresh one that is never destroyed.
  testing_support::SharedManualClock& clock = *new testing_support::SharedManualClock();
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  std::optional<framework::App> app;
  int opened = 0;  // "capture:opened" events

  void SetUp() override {
    timeutil::set_clock(&clock);
    clock.advance(1h);  // away from any hide of an earlier test in this process
    backend->set_monitors({Monitor{"main", {0, 0}, {2880, 1800}, 2.0}});
    auto built = shell::build_application(shell::create_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    app->handle().add_event_listener([this](std::string_view e, const json::Value&) {
      if (e == capture_window::kOpenedEvent) ++opened;
    });
    app->start(shell::handle_run_event);
    frontmost::restore_recorded_frontmost(app->handle());  // nothing left from another test
    (void)frontmost::model_desktop().take_activations();
    frontmost::model_desktop().set(frontmost::FrontmostApplication{"org.example.Notes", 4242}, std::nullopt);
  }
  void TearDown() override {
    frontmost::model_desktop().set(std::nullopt, std::vector<frontmost::DesktopWindow>{});
    // The boot marks hold the app: let it go, and its detection loop ends
    // with it instead of racing through the system clock into later tests.
    perf::reset_for_tests();
    app.reset();
    timeutil::set_clock(nullptr);
  }
  framework::AppHandle handle() { return app->handle(); }
  std::shared_ptr<framework::Window> window() { return handle().get_window("capture"); }
  void show() {
    capture_window::capture_window_show(handle());
    app->pump();
  }
  void toggle() {
    ASSERT_TRUE(capture_window::toggle_capture_window(handle()));
    app->pump();
  }
  void lose_focus() {
    framework::WindowEvent lost;
    lost.kind = framework::WindowEvent::Kind::Focused;
    app->deliver_window_event("capture", lost);
    app->pump();
  }
  size_t restores() { return frontmost::model_desktop().take_activations().size(); }
};

TEST_F(CaptureWindow, OpensCentredOnTheMonitorUnderThePointer) {
  ASSERT_TRUE(capture_window::ensure_capture_window(handle()));
  auto w = window();
  EXPECT_EQ(backend->native_overrides(),
            (std::vector<std::pair<std::string, NativeOverride>>{{"capture", NativeOverride::level(25)},
                                                                 {"capture", NativeOverride::collection_behavior(0x51)},
                                                                 {"capture", NativeOverride::shadow(true)},
                                                                 {"capture", NativeOverride::movable(false)}}));
  struct Case {
    std::vector<Monitor> monitors;
    std::optional<framework::PhysicalPosition> pointer;
    Position at;
  };
  const Monitor left{"left", {0, 0}, {2880, 1800}, 2.0}, right{"right", {2880, 0}, {2880, 1800}, 2.0};
  const Case cases[] = {
      {{left}, framework::PhysicalPosition{10, 10}, {1000, 704}},
      {{left, right}, framework::PhysicalPosition{3000, 10}, {3880, 704}},
      {{left, right}, std::nullopt, {1000, 704}},  // no pointer: the window's current monitor
      {{Monitor{"narrow", {100, 0}, {900, 1800}, 2.0}}, framework::PhysicalPosition{150, 10}, {132, 704}},
      {{}, std::nullopt, {1000, 704}},  // nothing known: 1440×900 points at scale 2
      // A pointer on the right edge of the only monitor is on none: the current monitor.
      {{Monitor{"solo", {0, 0}, {1440, 900}, 1.0}}, framework::PhysicalPosition{1440, 10}, {500, 352}},
  };
  for (const auto& c : cases) {
    backend->set_monitors(c.monitors);
    backend->set_cursor_position(c.pointer);
    EXPECT_EQ(capture_window::capture_window_position(handle(), *w), c.at) << c.monitors.size();
  }
}

TEST_F(CaptureWindow, ShowHideRaceAndFocusLoss) {
  // The shortcut: the application in front is remembered, the window opens.
  frontmost::record_frontmost_application(handle());
  toggle();
  auto w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(w->outer_position(), (framework::PhysicalPosition{1000, 704}));
  EXPECT_EQ(opened, 1);

  // A show while open: focus and the event only.
  ASSERT_TRUE(w->set_position({5, 5}));
  show();
  EXPECT_EQ(w->outer_position(), (framework::PhysicalPosition{5, 5}));
  EXPECT_EQ(opened, 2);

  // Hidden by the shortcut: the application comes back once; a show 299 ms
  // later does nothing, one at 300 ms opens.
  toggle();
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(restores(), 1u);
  clock.advance(299ms);
  show();
  EXPECT_FALSE(w->is_visible());
  clock.advance(1ms);
  show();
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(opened, 3);

  // A click elsewhere hides it once and hands the focus back once.
  lose_focus();
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(restores(), 1u);
  lose_focus();
  EXPECT_EQ(restores(), 0u);

  // An explicit hide and the focus loss it causes: one hide, one restore.
  clock.advance(1s);
  show();
  ASSERT_TRUE(w->is_visible());
  backend->fail_next("capture:hide", "hide refused");
  EXPECT_EQ(capture_window::capture_window_hide(handle()).error(), "hide refused");
  EXPECT_EQ(restores(), 0u);
  ASSERT_TRUE(capture_window::capture_window_hide(handle()));
  lose_focus();
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(restores(), 1u);

  // A failed move: no show, no event.
  clock.advance(1s);
  backend->fail_next("capture:set_position", "no");
  show();
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(opened, 4);
}

TEST_F(CaptureWindow, CommandsBeforeTheWindowExists) {
  frontmost::record_frontmost_application(handle());
  EXPECT_TRUE(capture_window::capture_window_hide(handle()));
  EXPECT_EQ(window(), nullptr);
  EXPECT_EQ(restores(), 1u);

  backend->fail_next("capture:create", "no window system");
  show();
  EXPECT_EQ(window(), nullptr);
  EXPECT_EQ(opened, 0);
}

}  // namespace
