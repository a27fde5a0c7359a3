// The notch island: its state and events, the geometry tables, the window
// on the model desktop, the display-change and wake handlers, and the whole
// of it through the real program.
#include <gtest/gtest.h>

#include "core/panic.hpp"
#include "core/time.hpp"
#include "event_log.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "meetings/notch_state.hpp"
#include "meetings/notch_window.hpp"
#include "support/headless_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace notch_window;
using namespace notch_window::platform;
using framework::LogicalPosition;
using framework::LogicalSize;
using testing_support::HeadlessSession;
using testing_support::error_of;
using testing_support::ok_of;

// Turns an absent geometry into "null", so that the table can hold both outcomes as text.
std::string shown(const std::optional<NotchGeometry>& g) { return g ? to_json(*g).dump() : "null"; }

// The fields are left, bottom, width, height and top inset, with y pointing up. A positive inset
// is what marks a notch.
const Screen kNotched{0, 0, 1512, 982, 38};
const Screen kPlain{0, 0, 1440, 900, 0};

TEST(NotchGeometryTable, NotchAndPill) {
  struct Case {
    std::vector<Screen> screens;
    std::string notch, pill;
  };
  // The pill sits 20 in from the right and top edges: 1440 - 220 - 20 = 1200. With no screens at
  // all the same numbers result, as if a 1440 wide screen were there.
  const std::string fallback =
      R"({"x":1200.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1440.0,"has_notch":false})";
  // On the notch the window is centred, (1512 - 220) / 2 = 646, and as high as the inset. Results
  // have y pointing down from the top of the highest screen: with one reaching 982 + 1080 = 2062
  // above, the notched screen starts at 2062 - 982 = 1080. In the third case the screen's left
  // edge is added: 1512 + (1728 - 220) / 2 = 2266.
  const std::vector<Case> cases = {
      {{kNotched},
       R"({"x":646.0,"y":0.0,"width":220.0,"height":38.0,"screen_width":1512.0,"has_notch":true})",
       R"({"x":1272.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1512.0,"has_notch":false})"},
      {{kNotched, Screen{0, 982, 1920, 1080, 0}},  // a screen above the notched one
       R"({"x":646.0,"y":1080.0,"width":220.0,"height":38.0,"screen_width":1512.0,"has_notch":true})",
       R"({"x":1272.0,"y":1100.0,"width":220.0,"height":37.0,"screen_width":1512.0,"has_notch":false})"},
      {{Screen{1512, 0, 1728, 1117, 32}, kNotched},  // two notched: the first in the list
       R"({"x":2266.0,"y":0.0,"width":220.0,"height":32.0,"screen_width":1728.0,"has_notch":true})",
       R"({"x":3000.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1728.0,"has_notch":false})"},
      {{kPlain}, "null", fallback},
      {{Screen{0, 0, 1440, 900, 0.0}, Screen{-100, -50, 800, 600, -3}}, "null", fallback},  // no positive inset
      {{}, "null", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(detect_notch_geometry(c.screens)), c.notch) << c.screens.size();
    EXPECT_EQ(to_json(floating_pill_geometry(c.screens)).dump(), c.pill) << c.screens.size();
  }
}

TEST(NotchGeometryTable, MonitorsAsScreens) {
  // A 2x main monitor with a 1x monitor above it: logical frames, y up.
  std::vector<framework::Monitor> monitors = {
      {"main", {0, 1080}, {2880, 1800}, 2.0},
      {"above", {0, 0}, {1920, 1080}, 1.0},
  };
  // Positions and sizes are divided by each monitor's own scale before the y axis is turned: the
  // main one becomes 1440x900 at y 540.
  auto screens = screens_from_monitors(monitors);
  ASSERT_EQ(screens.size(), 2u);
  auto frame = [](const Screen& s) {
    return std::to_string(int(s.left)) + "," + std::to_string(int(s.bottom)) + " " + std::to_string(int(s.width)) +
           "x" + std::to_string(int(s.height)) + " inset " + std::to_string(int(s.safe_area_top));
  };
  // H = 1440 (the main monitor's 540 + 900); the one above reaches y 0.
  EXPECT_EQ(frame(screens[0]), "0,0 1440x900 inset 0");
  // The bottom edge is H less the monitor's lower edge: 1440 - 1080 = 360. Monitors bring no
  // inset, so screens made from them have no notch.
  EXPECT_EQ(frame(screens[1]), "0,360 1920x1080 inset 0");
  // Turning y back gives the main monitor's top at 1440 - 900 = 540, and the pill lies 20 below
  // it.
  EXPECT_EQ(to_json(floating_pill_geometry(screens)).dump(),
            R"({"x":1200.0,"y":560.0,"width":220.0,"height":37.0,"screen_width":1440.0,"has_notch":false})");
  EXPECT_TRUE(screens_from_monitors({}).empty());
}

// An application on the model desktop, driven on the test's thread.
struct Island : testing::Test {
  std::shared_ptr<framework::ModelBackend> model = std::make_shared<framework::ModelBackend>();
  std::optional<framework::App> app;
  meetings_tests::EventLog events;
  // Takes effect once a test installs it; the other tests run on the default clock.
  timeutil::ManualClock clock{timeutil::SystemTime{} + 1'700'000'000s};

  void SetUp() override {
    framework::Builder builder;
    // The notch functions look their state up through the handle, so it has to be managed before
    // the application is built.
    builder.manage(std::make_shared<notch_state::SharedNotchState>());
    app.emplace(std::move(*builder.build(framework::Context{}, model)));
    app->start(nullptr);
    events.listen(handle());
    // The time of the last handled display change is global. Left over from an earlier test, it
    // could make the debounce swallow this test's first change.
    LAST_REPOSITION_MS = 0;
  }
  // The installed clock is a member of this fixture, so the global pointer to it must be dropped
  // before the fixture is destroyed.
  void TearDown() override { timeutil::set_clock(nullptr); }
  framework::AppHandle handle() const { return app->handle(); }
  std::shared_ptr<framework::Window> window() const { return handle().get_window("notch"); }
  std::vector<std::string> taken() { return events.take(); }
  // The model keeps a growing log of the overrides applied, not the current values, so its length
  // tells how often they were applied.
  std::vector<std::string> overrides() const {
    std::vector<std::string> out;
    for (const auto& [label, o] : model->native_overrides()) out.push_back(label + ": " + o.to_string());
    return out;
  }
  // Size and position in logical units, cut to whole numbers, as one string that a failed check
  // shows in full.
  std::string place() const {
    auto w = window();
    if (!w) return "no window";
    auto p = w->logical_position();
    auto s = w->inner_size();
    return std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)) + " at " +
           (p ? std::to_string(int(p->x)) + "," + std::to_string(int(p->y)) : "?");
  }
};

// The order is part of the check. The two lists differ in the shadow alone: off on the notch, on
// for the pill.
const std::vector<std::string> kNotchOverrides = {"notch: level 25", "notch: collection_behavior 0x51",
                                                  "notch: shadow false", "notch: movable false"};
const std::vector<std::string> kPillOverrides = {"notch: level 25", "notch: collection_behavior 0x51",
                                                 "notch: shadow true", "notch: movable false"};

TEST_F(Island, CreatedOnceOnTheNotchThenResizedAndRepositioned) {
  const std::vector<Screen> screens = {kNotched};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ensure_notch_window(handle(), screens));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Notch] Pinned to physical notch\n");
  auto w = window();
  ASSERT_TRUE(w);
  // The window is 4 higher than the geometry: 38 + 4 = 42 here, and 37 + 4 = 41 for the pill.
  EXPECT_EQ(place(), "220x42 at 646,0");
  const auto& s = w->settings();
  EXPECT_EQ(s.url, "notch");
  EXPECT_EQ(s.title, "");
  EXPECT_TRUE(s.transparent && s.always_on_top && !s.always_on_bottom);
  EXPECT_FALSE(s.decorations || s.focus);
  // Creating the window neither shows it nor takes the focus; showing is a separate call.
  EXPECT_FALSE(w->is_visible() || w->is_focused());
  EXPECT_EQ(overrides(), kNotchOverrides);

  ASSERT_TRUE(notch_resize(handle(), 300, 60, screens));
  // On the notch a resize keeps the centre: 646 + (220 - 300) / 2 = 606.
  EXPECT_EQ(place(), "300x60 at 606,0");
  EXPECT_EQ(overrides().size(), 4u);  // a resize keeps the overrides
  EXPECT_TRUE(taken().empty());       // and announces nothing

  // A second ensure moves nothing, even on other screens.
  const std::vector<Screen> plain = {kPlain};
  ASSERT_TRUE(ensure_notch_window(handle(), plain));
  EXPECT_EQ(place(), "300x60 at 606,0");

  // Repositioning keeps the size and re-applies the overrides.
  reposition_notch_window(handle(), screens);
  EXPECT_EQ(place(), "300x60 at 606,0");
  // Four from the creation and four from this reposition.
  EXPECT_EQ(overrides().size(), 8u);
  reposition_notch_window(handle(), plain);
  // As a pill the window keeps its right edge, 1200 + 220 = 1420, so at 300 wide it starts at
  // 1120.
  EXPECT_EQ(place(), "300x60 at 1120,20");  // right edges aligned
  auto all = overrides();
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()), kPillOverrides);
  // Both events carry the 220 wide base geometry, not the 300x60 the window has by now. The second
  // ensure sent none.
  EXPECT_EQ(
      taken(),
      (std::vector<std::string>{
          R"(notch:geometry-changed {"x":646.0,"y":0.0,"width":220.0,"height":38.0,"screen_width":1512.0,"has_notch":true})",
          R"(notch:geometry-changed {"x":1200.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1440.0,"has_notch":false})",
      }));
}

TEST_F(Island, FloatsAsThePillWithoutANotch) {
  const std::vector<Screen> plain = {kPlain};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ensure_notch_window(handle(), plain));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Notch] No notch detected — floating pill at top-right\n");
  EXPECT_EQ(place(), "220x41 at 1200,20");
  EXPECT_EQ(overrides(), kPillOverrides);
  ASSERT_TRUE(notch_resize(handle(), 300, 60, plain));
  EXPECT_EQ(place(), "300x60 at 1120,20");
  // This desktop has no notch.
  EXPECT_FALSE(notch_get_geometry(handle()));
}

TEST_F(Island, NothingBeforeTheWindowExists) {
  // Hiding or resizing a window that does not exist counts as success, so callers need not ensure
  // it first. Nothing is created on the way and the backend gets no request.
  EXPECT_TRUE(notch_hide(handle()));
  EXPECT_TRUE(notch_resize(handle(), 300, 60));
  reposition_notch_window(handle());
  EXPECT_FALSE(window());
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(model->window_requests().empty());
}

TEST_F(Island, FailuresOfTheWindow) {
  // The failure is used up by the next matching operation, which is why the second ensure below
  // succeeds.
  model->fail_next("notch:create", "no room on this desktop");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_notch_window(handle()).error(), "no room on this desktop");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Notch] Failed to create island window: no room on this desktop\n");
  EXPECT_FALSE(window());
  ASSERT_TRUE(ensure_notch_window(handle()));  // the next one tries again
  ASSERT_TRUE(window());

  model->fail_next("notch:set_position", "cannot move");
  EXPECT_EQ(notch_resize(handle(), 300, 60).error(), "cannot move");
  // The position is set first, and its failure ends the resize before the size is touched.
  EXPECT_EQ(window()->inner_size(), (LogicalSize{220, 41}));  // not resized either
  model->fail_next("notch:set_size", "cannot size");
  EXPECT_EQ(notch_resize(handle(), 300, 60).error(), "cannot size");
  model->fail_next("notch:hide", "cannot hide");
  EXPECT_EQ(notch_hide(handle()).error(), "cannot hide");
}

TEST_F(Island, ShowAndEnsureGoThroughTheMainThread) {
  ASSERT_TRUE(notch_ensure(handle()));
  // Success here means that the work was queued. The window appears when the main thread runs its
  // queue, which pump does.
  EXPECT_FALSE(window());  // handed over, not done yet
  app->pump();
  ASSERT_TRUE(window());
  EXPECT_FALSE(window()->is_visible());
  ASSERT_TRUE(notch_show(handle()));
  app->pump();
  EXPECT_TRUE(window()->is_visible());
  EXPECT_FALSE(window()->is_focused());
  // Hiding takes effect at once, without a pump in between.
  EXPECT_TRUE(notch_hide(handle()));
  EXPECT_FALSE(window()->is_visible());
  // Four overrides are one creation's worth, so the show reused the window that the ensure had
  // made.
  EXPECT_EQ(model->native_overrides().size(), 4u);  // created once
}

TEST_F(Island, DisplayChangesAreDebouncedWakesAreNot) {
  // Installed before the first notification, so that the debounce measures the manual time and the
  // test needs no sleeping.
  timeutil::set_clock(&clock);
  register_display_change_observer(handle());
  ASSERT_TRUE(ensure_notch_window(handle()));
  ASSERT_TRUE(notch_resize(handle(), 300, 60));
  // The default model monitor: 2560x1600 at scale 2, so 1280x800 logical.
  const std::string changed =
      R"(notch:geometry-changed {"x":1040.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1280.0,"has_notch":false})";
  testing::internal::CaptureStdout();
  model->post(framework::DesktopNotification::DisplayChanged);
  // The first change is handled at once, not after a quiet period. The window keeps its 300 and
  // goes to 1040 + 220 - 300 = 960.
  EXPECT_EQ(taken(), std::vector<std::string>{changed});
  EXPECT_EQ(place(), "300x60 at 960,20");
  clock.advance(299ms);
  model->post(framework::DesktopNotification::DisplayChanged);
  // At 299 ms after the handled change this one is dropped, not postponed. It does not restart the
  // interval either: 1 ms later, at 300, the next one is handled.
  EXPECT_TRUE(taken().empty());
  clock.advance(1ms);
  model->post(framework::DesktopNotification::DisplayChanged);
  EXPECT_EQ(taken(), std::vector<std::string>{changed});
  clock.advance(10ms);
  model->post(framework::DesktopNotification::Wake);
  // The wake comes 10 ms after a handled change and still repositions. Its geometry event goes out
  // before the wake event, so listeners of the latter find the window in place.
  EXPECT_EQ(taken(), (std::vector<std::string>{changed, "execution-runtime:wake null"}));
  // The dropped change prints nothing, hence two lines for three changes.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Notch] Display configuration changed — repositioning\n"
            "[Notch] Display configuration changed — repositioning\n"
            "[Notch] Wake — repositioning + re-applying overrides\n");
  // A wake does not count as a display change.
  clock.advance(290ms);
  // Now 10 + 290 = 300 ms have passed since the last handled change but 290 since the wake. Had
  // the wake set the time, this change would be dropped.
  model->post(framework::DesktopNotification::DisplayChanged);
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(Island, ADesktopThatCannotObserve) {
  model->fail_next("observe:display-change", "no notifications here");
  testing::internal::CaptureStderr();
  register_display_change_observer(handle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Notch] NSNotificationCenter unavailable — display observer not registered\n");
  // The window works without the observers; it just does not follow the desktop. After this
  // failure the wake observer is not installed either.
  ASSERT_TRUE(ensure_notch_window(handle()));
  model->post(framework::DesktopNotification::DisplayChanged);
  model->post(framework::DesktopNotification::Wake);
  EXPECT_TRUE(taken().empty());

  // Without wakes only the display-change observer is installed.
  model->fail_next("observe:wake", "no wakes here");
  testing::internal::CaptureStderr();
  register_display_change_observer(handle());
  // Losing the wakes alone is silent, unlike losing the display changes.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  model->post(framework::DesktopNotification::Wake);
  EXPECT_TRUE(taken().empty());
  model->post(framework::DesktopNotification::DisplayChanged);
  // One event for one change: the failed registration above left no second observer behind.
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(Island, StateBroadcastStoresWholePayloadsAndEnsuresTheWindow) {
  auto& shared = handle().state<notch_state::SharedNotchState>();
  notch_state::notch_confirm_recording_started(handle(), "Weekly");
  EXPECT_FALSE(window());  // handed to the main thread
  app->pump();
  ASSERT_TRUE(window());
  notch_state::notch_confirm_recording_stopped(handle(), std::nullopt);
  // The stored payload is replaced whole, so the title "Weekly" and the zero counts of the
  // recording are gone.
  EXPECT_EQ(to_json(notch_state::notch_get_state(shared)).dump(), R"({"state":"post_meeting"})");
  notch_state::NotchStatePayload pre;
  pre.state = notch_state::NotchState::PreMeeting;
  pre.countdown_seconds = -4;
  notch_state::broadcast(handle(), pre);
  // Unset fields are left out of the JSON instead of being null, and a negative countdown is
  // passed on unchanged.
  EXPECT_EQ(to_json(notch_state::notch_get_state(shared)).dump(), R"({"state":"pre_meeting","countdownSeconds":-4})");
  // A poisoned store keeps its payload; the change is still announced.
  try {
    // Throwing while the guard is held poisons the lock, which stays so for the rest of the test.
    auto lock = shared.inner.lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  // Drops the events collected so far, so that the next check sees the dismissal alone.
  taken();
  notch_state::notch_dismiss_post_meeting(handle());
  EXPECT_EQ(taken(), std::vector<std::string>{R"(notch:state-change {"state":"idle"})"});
  // Listeners were told idle while the store still holds the earlier payload; the two differ once
  // the lock is poisoned.
  EXPECT_EQ(shared.inner.lock_ignoring_poison()->state, notch_state::NotchState::PreMeeting);
  // Reading the state through a poisoned lock panics instead of returning an error value.
  EXPECT_THROW(notch_state::notch_get_state(shared), core::Panic);
  app->pump();
  EXPECT_EQ(model->native_overrides().size(), 4u);  // one window, made once
}

// --- Through the real program --------------------------------------------------


std::vector<std::string> payloads(const HeadlessSession& program, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : program.events_named(name)) out.push_back(e.find("payload")->dump());
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  // The search goes on one character after each match, so overlapping matches would count too.
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NotchProgram, StateCommandsAndEvents) {
  HeadlessSession program;
  // Asks the program afresh at each use, so every check sees the state after the command before
  // it.
  auto state = [&] { return ok_of(program.call("notch_get_state")).dump(); };
  EXPECT_EQ(state(), R"({"state":"idle"})");
  EXPECT_EQ(ok_of(program.call("plugin:window|get_all_windows")).dump(), R"(["main"])");

  EXPECT_EQ(ok_of(program.call("notch_confirm_recording_started")).dump(), "null");
  const std::string started = R"({"state":"recording","wordCount":0,"speakerCount":0,"durationSeconds":0})";
  EXPECT_EQ(state(), started);
  EXPECT_EQ(ok_of(program.call("notch_confirm_recording_started", json::obj({{"meetingTitle", ""}}))).dump(), "null");
  // An empty title is kept as a value, whereas an absent one leaves the key out altogether.
  const std::string titled =
      R"({"state":"recording","meetingTitle":"","wordCount":0,"speakerCount":0,"durationSeconds":0})";
  EXPECT_EQ(state(), titled);
  program.call("notch_update_recording_stats",
               json::obj({{"wordCount", 12}, {"speakerCount", 2}, {"durationSeconds", 95}}));
  // The statistics go out as an event and are not stored, so the counts in the state stay 0.
  EXPECT_EQ(state(), titled);
  // A negative word count is refused before anything is sent, which the single statistics event
  // checked below confirms.
  EXPECT_NE(program
                .call("notch_update_recording_stats",
                      json::obj({{"wordCount", -1}, {"speakerCount", 2}, {"durationSeconds", 95}}))
                .find("error"),
            nullptr);
  program.call("notch_confirm_summarizing");
  // Repeating a state is not filtered out: both calls must appear among the state events.
  program.call("notch_confirm_summarizing");
  program.call("notch_confirm_recording_stopped", json::obj({{"summaryDocId", "abc"}}));
  EXPECT_EQ(state(), R"({"state":"post_meeting","summaryDocId":"abc"})");
  // These four only ask. Each sends its request event with a null payload, and the state stays as
  // it was until a confirming command arrives.
  for (const char* cmd :
       {"notch_start_recording", "notch_stop_recording", "notch_pause_recording", "notch_resume_recording"})
    EXPECT_EQ(ok_of(program.call(cmd)).dump(), "null") << cmd;
  EXPECT_EQ(state(), R"({"state":"post_meeting","summaryDocId":"abc"})");

  EXPECT_EQ(payloads(program, "notch:state-change"),
            (std::vector<std::string>{started, titled, R"({"state":"summarizing"})", R"({"state":"summarizing"})",
                                      R"({"state":"post_meeting","summaryDocId":"abc"})"}));
  EXPECT_EQ(payloads(program, "notch:recording-stats"),
            std::vector<std::string>{R"({"wordCount":12,"speakerCount":2,"durationSeconds":95})"});
  for (const char* e : {"recording:start-requested", "recording:stop-requested", "recording:pause-requested",
                        "recording:resume-requested"})
    EXPECT_EQ(payloads(program, e), std::vector<std::string>{"null"}) << e;

  // The first non-idle state made the island window, once, hidden and unfocused.
  EXPECT_EQ(ok_of(program.call("plugin:window|get_all_windows")).dump(), R"(["main","notch"])");
  const json::Value notch = json::obj({{"label", "notch"}});
  EXPECT_EQ(ok_of(program.call("plugin:window|is_visible", notch)).dump(), "false");
  EXPECT_EQ(ok_of(program.call("plugin:window|is_focused", notch)).dump(), "false");
  // 220 by 41 logical at the pill, on the model's 2x monitor.
  EXPECT_EQ(ok_of(program.call("plugin:window|inner_size", notch)).dump(), R"({"width":440,"height":82})");
  EXPECT_EQ(ok_of(program.call("plugin:window|outer_position", notch)).dump(), R"({"x":2080,"y":40})");
  EXPECT_EQ(ok_of(program.call("notch_get_geometry")).dump(), "null");

  // Dismissing leaves a shown window shown.
  EXPECT_EQ(ok_of(program.call("notch_show")).dump(), "null");
  EXPECT_EQ(ok_of(program.call("plugin:window|is_visible", notch)).dump(), "true");
  program.call("notch_dismiss_post_meeting");
  EXPECT_EQ(state(), R"({"state":"idle"})");
  // Going idle changes the state but not the visibility; hiding takes a call of its own.
  EXPECT_EQ(ok_of(program.call("plugin:window|is_visible", notch)).dump(), "true");
  EXPECT_EQ(ok_of(program.call("notch_hide")).dump(), "null");
  EXPECT_EQ(ok_of(program.call("plugin:window|is_visible", notch)).dump(), "false");

  EXPECT_EQ(program.finish(), 0);
  // Informational lines go to standard error under the bridge.
  EXPECT_EQ(count_of(program.stderr_text(), "[Notch] No notch detected — floating pill at top-right\n"), 1u)
      << program.stderr_text();
}

TEST(NotchProgram, DisplayChangeAndWakeInjections) {
  HeadlessSession program;
  EXPECT_EQ(ok_of(program.call("notch_ensure")).dump(), "null");
  // The fractional height has to survive until it is scaled: 60.5 x 2 = 121, where a value cut to
  // 60 would give 120.
  EXPECT_EQ(ok_of(program.call("notch_resize", json::obj({{"width", 300}, {"height", 60.5}}))).dump(), "null");
  EXPECT_EQ(ok_of(program.request(json::obj({{"inject", "display-change"}}))).dump(), "null");
  // The answer to an injection does not promise that its event has arrived, so the test waits for
  // it before sending the wake.
  ASSERT_TRUE(program.wait_for_events("notch:geometry-changed", 1)) << program.stderr_text();
  EXPECT_EQ(ok_of(program.request(json::obj({{"inject", "wake"}}))).dump(), "null");
  ASSERT_TRUE(program.wait_for_events("execution-runtime:wake", 1));
  // One from the display change and one from the wake. The wake event follows its geometry event,
  // so having waited for it both are in.
  EXPECT_EQ(payloads(program, "notch:geometry-changed"),
            std::vector<std::string>(
                2, R"({"x":1040.0,"y":20.0,"width":220.0,"height":37.0,"screen_width":1280.0,"has_notch":false})"));
  EXPECT_EQ(payloads(program, "execution-runtime:wake"), std::vector<std::string>{"null"});
  // The size set by the resize stays; the right edge is the pill's.
  EXPECT_EQ(ok_of(program.call("plugin:window|inner_size", json::obj({{"label", "notch"}}))).dump(),
            R"({"width":600,"height":121})");
  // In logical units 1040 + 220 - 300 = 960, which is 1920 physical.
  EXPECT_EQ(ok_of(program.call("plugin:window|outer_position", json::obj({{"label", "notch"}}))).dump(),
            R"({"x":1920,"y":40})");
  EXPECT_EQ(program.finish(), 0);
  const std::string err = program.stderr_text();
  // Each injection logs its own line, so the wake does not pass through the display-change
  // handler.
  EXPECT_EQ(count_of(err, "[Notch] Display configuration changed — repositioning\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "[Notch] Wake — repositioning + re-applying overrides\n"), 1u) << err;
}

}  // namespace
