// The menubar popover: its placement, the race between a tray click and the
// focus loss it causes, and the page's two commands, on the model backend
// with a manual clock.
#include "shell/menubar_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/time.hpp"
#include "framework/model_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using framework::NativeOverride;
using menubar_window::MonitorArea;
using menubar_window::TrayRect;

TEST(MenubarPlacement, CentredClampedAndBelowTheIcon) {
  struct Case {
    MonitorArea area;
    TrayRect rect;
    int32_t x, y;
    double anchor;
  };
  const double s = 2;
  const MonitorArea wide{0, 0, 1440 * s, s};
  const Case cases[] = {
      // centred under the icon: anchor 168
      {wide, {689 * s, 0, 22 * s, 22 * s}, static_cast<int32_t>(532 * s), static_cast<int32_t>(26 * s), 168},
      // centre 20 points from the right edge: the right edge stays 8 points in, anchor clamped from 324
      {wide, {1409 * s, 0, 22 * s, 22 * s}, static_cast<int32_t>(1096 * s), static_cast<int32_t>(26 * s), 322},
      // centre 10 points from the left edge: starts 8 points in, anchor clamped from 2
      {wide, {-1 * s, 0, 22 * s, 22 * s}, static_cast<int32_t>(8 * s), static_cast<int32_t>(26 * s), 14},
      // a monitor narrower than 352 points: 8 points from its left edge
      {{100, 0, 300 * s, s}, {250 * s, 0, 22 * s, 22 * s}, static_cast<int32_t>(100 + 8 * s),
       static_cast<int32_t>(26 * s), 203},
      // a rectangle above the monitor's top edge: still 8 points below that edge
      {{0, 100, 1440, 1}, {600, 0, 22, 22}, 443, 108, 168},
      // halves round away from zero
      {{0, 0, 1440, 1}, {600.5, 0, 22, 22.5}, 444, 27, 167.5},
  };
  for (const auto& c : cases) {
    auto p = menubar_window::place(c.area, c.rect);
    EXPECT_EQ(p.x, c.x) << c.rect.x;
    EXPECT_EQ(p.y, c.y) << c.rect.x;
    EXPECT_DOUBLE_EQ(p.anchor_x, c.anchor) << c.rect.x;
  }
}

// The real shell on the model backend, one 1440×900-point monitor at scale 2.
struct Popover : testing::Test {
  testing_support::SharedManualClock& clock = testing_support::lasting_manual_clock();
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  std::optional<framework::App> app;
  std::vector<double> anchors;  // of each "menubar:opened"
  const TrayRect icon{689 * 2, 0, 44, 44};

  void SetUp() override {
    timeutil::set_clock(&clock);
    clock.advance(1h);  // away from any hide of an earlier test in this process
    backend->set_monitors({framework::Monitor{"main", {0, 0}, {2880, 1800}, 2.0}});
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    auto built = shell::build_application(std::move(ctx), backend);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    app->handle().add_event_listener([this](std::string_view e, const json::Value& p) {
      if (e == menubar_window::kOpenedEvent) anchors.push_back(p.find("anchorX")->as_f64());
    });
    app->start(shell::handle_run_event);
  }
  void TearDown() override { timeutil::set_clock(nullptr); }

  framework::AppHandle handle() { return app->handle(); }
  std::shared_ptr<framework::Window> popover() { return handle().get_window("menubar"); }
  void click() { menubar_window::toggle_menubar_window(handle(), icon); }
  void lose_focus() {
    framework::WindowEvent lost;
    lost.kind = framework::WindowEvent::Kind::Focused;  // focused: false
    app->deliver_window_event("menubar", lost);
    app->pump();
  }
};

TEST_F(Popover, CommandsBeforeTheFirstClickCreateNothing) {
  EXPECT_TRUE(menubar_window::menubar_hide(handle()));
  EXPECT_TRUE(menubar_window::menubar_set_content_height(handle(), 300));
  EXPECT_EQ(popover(), nullptr);
}

TEST_F(Popover, ClicksFocusLossAndThePagesHide) {
  click();
  auto w = popover();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_focused());
  EXPECT_EQ(w->outer_position(), (framework::PhysicalPosition{532 * 2, 26 * 2}));
  EXPECT_EQ(anchors, std::vector<double>{168});
  EXPECT_EQ(backend->native_overrides(),
            (std::vector<std::pair<std::string, NativeOverride>>{{"menubar", NativeOverride::level(25)},
                                                                 {"menubar", NativeOverride::collection_behavior(0x51)},
                                                                 {"menubar", NativeOverride::shadow(true)},
                                                                 {"menubar", NativeOverride::movable(false)}}));

  // A click on the open popover closes it; the next one within 300 ms is the
  // same gesture and does nothing; one 300 ms after the hide opens it.
  click();
  EXPECT_FALSE(w->is_visible());
  clock.advance(200ms);
  click();
  EXPECT_FALSE(w->is_visible());
  clock.advance(100ms);
  click();
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(anchors.size(), 2u);

  // The focus loss that a click on the icon causes arrives first: it hides
  // the popover and the click does not reopen it.
  lose_focus();
  EXPECT_FALSE(w->is_visible());
  click();
  EXPECT_FALSE(w->is_visible());
  clock.advance(300ms);
  lose_focus();  // already hidden: the guard's instant stays as it was
  click();
  EXPECT_TRUE(w->is_visible());

  // The page's own hide starts no guard: an immediate click reopens.
  ASSERT_TRUE(menubar_window::menubar_hide(handle()));
  EXPECT_FALSE(w->is_visible());
  click();
  EXPECT_TRUE(w->is_visible());

  // A failed hide is answered with its text.
  backend->fail_next("menubar:hide", "window is gone");
  EXPECT_EQ(menubar_window::menubar_hide(handle()).error(), "window is gone");
  EXPECT_TRUE(w->is_visible());
}

TEST_F(Popover, ContentHeightIsClampedToTheRoomBelow) {
  click();
  auto w = popover();
  ASSERT_NE(w, nullptr);
  struct Case {
    double asked, given;
  };
  for (auto [asked, given] : {Case{100, 188}, Case{1000, 520}, Case{300, 300}}) {
    ASSERT_TRUE(menubar_window::menubar_set_content_height(handle(), asked));
    EXPECT_EQ(w->inner_size(), (framework::LogicalSize{336, given})) << asked;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(menubar_window::menubar_set_content_height(handle(), bad).error(), "content height must be finite");
  EXPECT_EQ(w->inner_size(), (framework::LogicalSize{336, 300}));

  // 100 points from the top edge to the bottom margin: every height is 100;
  // no room at all still leaves one point.
  ASSERT_TRUE(w->set_position({100, 1800 - 2 * 108}));
  for (double asked : {50.0, 188.0, 1000.0}) {
    ASSERT_TRUE(menubar_window::menubar_set_content_height(handle(), asked));
    EXPECT_EQ(w->inner_size().height, 100) << asked;
  }
  ASSERT_TRUE(w->set_position({100, 1799}));
  ASSERT_TRUE(menubar_window::menubar_set_content_height(handle(), 300));
  EXPECT_EQ(w->inner_size().height, 1);
}

}  // namespace
