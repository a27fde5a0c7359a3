// Meeting-application and screen-share detection: the tables, the polls, the
// loop's timing, and the real program against a private X server.
#include "meetings/meeting_detection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "core/panic.hpp"
#include "event_log.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"
#include "support/private_servers.hpp"

// Last: the X headers define macros that the headers above would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace meeting_detection_test {
namespace {

using namespace std::chrono_literals;
using namespace meeting_detection;
using frontmost::DesktopWindow;
using frontmost::FrontmostApplication;

// Without a layer argument the layer stays unset, which is not the same as a low number.
DesktopWindow window(std::optional<std::string> owner, std::optional<std::string> title,
                     std::optional<int32_t> layer = std::nullopt) {
  return DesktopWindow{std::move(owner), std::move(title), layer};
}

// Flattens a result into one string, so the tables can compare and print it easily. "nothing"
// stands for no sharing found.
std::string shown(const std::optional<ScreenShareInfo>& info) {
  return info ? info->app_name + " | " + info->window_title : "nothing";
}

TEST(MeetingDetection, SharingWindowTable) {
  // The windows are judged in list order and the first match wins: a sharing Teams window ahead of
  // a Zoom overlay reports Teams, while Notes ahead of the overlay is passed over.
  struct Case {
    std::vector<DesktopWindow> windows;
    std::string expected;
  };
  // For zoom.us an empty or absent title needs a layer of at least 20: 20 and 25 match, 19 and an
  // unset layer do not. With the title "Zoom Meeting" even layer 30 is not enough. Sharing phrases
  // match in either case, as "You Are Sharing" shows, but the Linux toolbar title is exact, so
  // "As_Toolbar" fails. An owner outside the known applications gives nothing, whatever its title.
  std::vector<Case> cases = {
      {{window("zoom.us", "", 20)}, "Zoom | Zoom sharing overlay"},
      {{window("zoom.us", std::nullopt, 25)}, "Zoom | Zoom sharing overlay"},
      {{window("zoom.us", "", 19)}, "nothing"},
      {{window("zoom.us", "")}, "nothing"},
      {{window("zoom.us", "Zoom Meeting", 30)}, "nothing"},
      {{window("zoom.us", "Zoom Screen Sharing")}, "Zoom | Zoom Screen Sharing"},
      {{window("Microsoft Teams", "You Are Sharing your desktop")}, "Microsoft Teams | You Are Sharing your desktop"},
      {{window("Microsoft Teams", "Chat")}, "nothing"},
      {{window("Cisco Webex Meetings", "Sharing controls")}, "Webex | Sharing controls"},
      {{window("Webex", "Sharing Toolbar")}, "Webex | Sharing Toolbar"},
      {{window("Loom", "", 40)}, "nothing"},  // only Zoom is judged by its layer
      {{window("Loom", "sharing your screen")}, "Loom | sharing your screen"},
      {{window("Some Recorder", "screen sharing")}, "nothing"},
      {{window(std::nullopt, "screen sharing"), window("", "screen sharing")}, "nothing"},
      {{window("Microsoft Teams", "Screen sharing A"), window("zoom.us", "", 25)},
       "Microsoft Teams | Screen sharing A"},
      {{window("Notes", "x"), window("zoom.us", "", 25), window("Loom", "Screen sharing")},
       "Zoom | Zoom sharing overlay"},
      {{window(std::string("zoom.us\0x", 9), "")}, "nothing"},  // the owner ends at the zero byte
      // Linux clients, owned by their WM_CLASS: Zoom's toolbar over a shared
      // screen and the frame around it; other titles only by their phrase.
      {{window("zoom", "as_toolbar")}, "Zoom | as_toolbar"},
      {{window("zoom ", "cpt_frame_xcb_window")}, "Zoom | cpt_frame_xcb_window"},
      {{window("zoom", "Zoom Meeting", 25)}, "nothing"},
      {{window("zoom", "", 25)}, "nothing"},  // only the macOS owner is judged by its layer
      {{window("zoom", "As_Toolbar")}, "nothing"},
      {{window("teams-for-linux", "You are sharing your screen")}, "Microsoft Teams | You are sharing your screen"},
      {{window("CiscoCollabHost", "Sharing controls")}, "Webex | Sharing controls"},
      {{window("Chromium", "as_toolbar")}, "nothing"},
  };
  for (const auto& c : cases) {
    std::string list;
    // Collects owners and titles for the failure message, with "-" for an absent one.
    for (const auto& w : c.windows) list += "[" + w.owner.value_or("-") + ", " + w.title.value_or("-") + "] ";
    EXPECT_EQ(shown(sharing_window_in(c.windows)), c.expected) << list;
  }
}

TEST(MeetingDetection, ForegroundTable) {
  // An empty front means that no application is in front, while an empty bundle id means that one
  // is in front but did not give its id. The second case can still be decided by the title.
  struct Case {
    std::optional<FrontmostApplication> front;
    std::optional<std::string> expected;
  };
  // Ids are compared exactly, including case: "zoom" matches but "Zoom" does not. In a browser the
  // title decides, and the page name has to match as a whole: "Zoom Meeting - Chromium" counts,
  // "Zoom Meeting invitation - Mail - Chromium" does not. For Teams the name may follow another
  // part, as in "Calendar | Microsoft Teams". An invalid byte elsewhere in a title does not
  // prevent the match.
  std::vector<Case> cases = {
      {FrontmostApplication{"us.zoom.xos", 1}, "Zoom"},
      {FrontmostApplication{"com.microsoft.teams2", 1}, "Microsoft Teams"},
      {FrontmostApplication{"com.microsoft.teams", 1}, std::nullopt},
      {FrontmostApplication{"com.cisco.webexmeetingsapp", 1}, "Webex"},
      {FrontmostApplication{"com.cisco.webex.meetings", 1}, "Webex Meetings"},
      {FrontmostApplication{"com.loom.desktop", std::nullopt}, "Loom"},
      {FrontmostApplication{"US.ZOOM.XOS", 1}, std::nullopt},
      {FrontmostApplication{std::nullopt, 1}, std::nullopt},
      {FrontmostApplication{"us.zoom.xos\xff", 1}, std::nullopt},
      {std::nullopt, std::nullopt},
      // Linux clients by their WM_CLASS, whatever the title.
      {FrontmostApplication{"zoom", 1, "Zoom Workplace"}, "Zoom"},
      {FrontmostApplication{"zoom ", 1}, "Zoom"},
      {FrontmostApplication{"Zoom", 1}, std::nullopt},
      {FrontmostApplication{"teams-for-linux", 1, "Chat | Microsoft Teams"}, "Microsoft Teams"},
      {FrontmostApplication{"Microsoft Teams - Preview", 1}, "Microsoft Teams"},
      {FrontmostApplication{"CiscoCollabHost", 1, "Webex"}, "Webex"},
      // Web clients in a browser by the page's title before the browser's name.
      {FrontmostApplication{"Chromium", 1, "Meet - abc-defg-hij - Chromium"}, std::nullopt},
      {FrontmostApplication{"Google-chrome", 1, "Calendar | Microsoft Teams - Google Chrome"}, "Microsoft Teams"},
      {FrontmostApplication{"Chromium", 1, "Zoom Meeting - Chromium"}, "Zoom"},
      {FrontmostApplication{"Chromium", 1, "Zoom Meeting invitation - Mail - Chromium"}, std::nullopt},
      {FrontmostApplication{"firefox", 1, "Webex — Mozilla Firefox"}, "Webex"},
      {FrontmostApplication{"firefox", 1, "Webex pricing — Mozilla Firefox"}, std::nullopt},
      {FrontmostApplication{std::nullopt, 1, "Zoom Meeting"}, "Zoom"},
      {FrontmostApplication{"Chromium", 1, std::string("Chat \xff| Microsoft Teams - Chromium")}, "Microsoft Teams"},
      {FrontmostApplication{"Chromium", 1, "Notes"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(meeting_app_for(c.front), c.expected) << (c.front && c.front->bundle_id ? *c.front->bundle_id : "-")
                                                    << " / " << (c.front && c.front->title ? *c.front->title : "-");
}

TEST(MeetingDetection, DesktopStrings) {
  EXPECT_EQ(cfstring_to_string(std::nullopt), "");
  // The length 5 is given so that the string keeps its zero byte. The conversion then stops there
  // and drops "cd".
  EXPECT_EQ(cfstring_to_string(std::string("ab\0cd", 5)), "ab");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, which is EF BF BD in
  // UTF-8.
  EXPECT_EQ(cfstring_to_string(std::string("a\xff")), "a\xEF\xBF\xBD");
}

// Polls read the model desktop, compare it with the guarded state and emit through the app, where
// the event log listens. gtest builds a new fixture for each test, so sharing starts out inactive.
struct Polls : testing::Test {
  framework::App app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  MeetingDetectionState state = std::make_shared<core::Guarded<Detection>>();
  meetings_tests::EventLog events;
  void SetUp() override { events.listen(app.handle()); }
  // The model desktop outlives the fixture, so it is put back to no front application and an empty
  // window list.
  void TearDown() override { frontmost::model_desktop().set(std::nullopt, std::vector<DesktopWindow>{}); }
  // Taking also empties the log, so a call returns just the events since the one before.
  std::vector<std::string> taken() { return events.take(); }
};

TEST_F(Polls, SharingIsReportedOnChangesOnly) {
  auto& model = frontmost::model_desktop();
  const std::string on = std::string(kScreenShareEvent) + " ";
  // Nothing is shared and nothing was shared before, so there is no change to report.
  poll_screen_sharing(app.handle(), state);
  EXPECT_TRUE(taken().empty());
  model.set(std::nullopt, std::vector{window("zoom.us", "", 20)});
  poll_screen_sharing(app.handle(), state);
  EXPECT_EQ(taken(), std::vector<std::string>{on + R"({"appName":"Zoom","sharingWindowTitle":"Zoom sharing overlay","active":true})"});
  model.set(std::nullopt, std::vector{window("Microsoft Teams", "Screen sharing")});
  poll_screen_sharing(app.handle(), state);  // another application: still sharing, nothing new
  EXPECT_TRUE(taken().empty());
  model.set(std::nullopt, std::nullopt);  // no window list at all counts as nothing found
  poll_screen_sharing(app.handle(), state);
  // The second poll finds the state already cleared, so the two polls together give a single
  // "active":false event.
  poll_screen_sharing(app.handle(), state);
  EXPECT_EQ(taken(), std::vector<std::string>{on + R"({"appName":"","sharingWindowTitle":"","active":false})"});
  EXPECT_FALSE(state->lock_ignoring_poison()->screen_sharing_active);

  // A poisoned state: the first read ends the poll.
  model.set(std::nullopt, std::vector{window("zoom.us", "", 20)});
  // The exception passes through while the lock is held, and unwinding marks the state as
  // poisoned. The desktop shows a sharing window at this point, so without the poisoning the next
  // poll would emit an event.
  try {
    auto lock = state->lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  poll_screen_sharing(app.handle(), state);
  EXPECT_TRUE(taken().empty());
}

// Drives the loop without threads or real waiting. The loop hands its next pass to schedule, the
// test keeps it with its due time, and moving the manual clock decides when it runs.
TEST_F(Polls, LoopRunsBothTimersOnAnInjectedClock) {
  frontmost::model_desktop().set(FrontmostApplication{"us.zoom.xos", 7}, std::vector<DesktopWindow>{});
  timeutil::ManualClock clock;
  std::deque<std::pair<timeutil::Instant, std::function<void()>>> pending;
  std::vector<std::string> order;
  DetectionLoopOptions options;
  options.clock = &clock;
  options.coin = [] { return false; };  // the 1-second branch first when both are due
  options.tick = [&](const framework::AppHandle&, const MeetingDetectionState&) { order.push_back("tick"); };
  // Stores the due time as the clock's present instant plus the delay. Looking at the front of the
  // queue is enough, because no more than one pass is waiting at a time.
  options.schedule = [&](std::chrono::nanoseconds delay, std::function<void()> pass) {
    pending.emplace_back(clock.instant() + delay, std::move(pass));
  };
  run_detection_loop(app.handle(), state, options);
  // Runs every pass that is due, moving the clock in 100 ms steps to 20 s.
  for (int step = 0; step <= 200; ++step) {
    // A loop and not an if, because a pass may schedule the next one for the same instant, for
    // example when both timers are due at 5 s.
    while (!pending.empty() && pending.front().first <= clock.instant()) {
      // The pass is taken off the queue before it runs, so the one it schedules is the sole entry
      // when the size is checked.
      auto pass = std::move(pending.front().second);
      pending.pop_front();
      pass();
      ASSERT_EQ(pending.size(), 1u);  // one serial task: each pass schedules exactly one more
    }
    if (step < 200) clock.advance(100ms);
  }
  auto detected = taken();
  // The same application stays in front throughout, yet each 5-second poll reports it again: 20 /
  // 5 + 1 = 5. Sharing, in contrast, is reported on changes.
  ASSERT_EQ(detected.size(), 5u);  // at 0, 5, 10, 15 and 20 s
  EXPECT_EQ(detected[0], std::string(kMeetingAppEvent) + R"( {"appName":"Zoom"})");
  // One tick per second with both ends included: 20 + 1 = 21.
  EXPECT_EQ(std::count(order.begin(), order.end(), "tick"), 21);  // 0 … 20 s
}

TEST_F(Polls, FirstPassRunsAtOnceOnTheRuntime) {
  frontmost::model_desktop().set(FrontmostApplication{"com.loom.desktop", 7}, std::vector<DesktopWindow>{});
  // Atomic, because the runtime may call tick on a thread other than the one that waits here.
  std::atomic<int> ticks{0};
  DetectionLoopOptions options;
  options.tick = [&](const framework::AppHandle&, const MeetingDetectionState&) { ++ticks; };
  run_detection_loop(app.handle(), state, options);
  // Clock and schedule are left at their defaults, so real time passes. The wait is bounded at 600
  // rounds of 50 ms, or 30 s.
  for (int i = 0; i < 600 && (taken().empty() || ticks == 0); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(ticks.load(), 1);
}

// --- The real program against a private X server -------------------------------------

struct XClient {
  // Null until open succeeds. The client owns the connection, and closing it also removes the
  // windows made through it, so the client has to live as long as its windows are needed.
  Display* d = nullptr;
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  // The server may take a moment to accept connections.
  bool open(const std::string& display) {
    // Up to 100 attempts 100 ms apart, about 10 s. The loop ends with the first connection, and a
    // client that is already open keeps the one it has.
    for (int i = 0; i < 100 && !d; ++i) {
      d = XOpenDisplay(display.c_str());
      if (!d) std::this_thread::sleep_for(100ms);
    }
    return d != nullptr;
  }
  // Class, title and state are set before the window is mapped, so a program scanning the display
  // does not meet a visible window that still lacks them.
  Window map(const char* cls, const char* title, bool above = false, const char* instance = "instance") {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    // XClassHint takes the instance name first and the class second, the reverse of this method's
    // parameters.
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
    XSetClassHint(d, w, &hint);
    // The title is stored as UTF-8 with 8-bit units, which titles with a long dash need. Its
    // length leaves out the closing zero.
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(strlen(title)));
    if (above) {
      // Tests with an empty overlay title depend on this state: the scan has to see the window as
      // raised, since an untitled Zoom window on no known layer gives nothing.
      Atom state = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&state), 1);
    }
    XMapWindow(d, w);
    // Waits until the server has handled the requests, so that another connection sees the window
    // as soon as map returns.
    XSync(d, False);
    return w;
  }
  void set_active(Window w) {
    // Xlib expects format 32 data as an array of C longs, even where a long has 64 bits.
    long value = static_cast<long>(w);
    // Writes the root window property that a window manager would normally keep, so the test
    // decides which window is in front.
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
  }
};

TEST(MeetingDetectionX11, ProgramReportsWhatTheDisplayShows) {
  testing_support::XServer server;
  // A machine without a usable X server skips the test. A server that is ready but refuses the
  // client fails it below.
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  XClient client;
  ASSERT_TRUE(client.open(server.display())) << "cannot open " << server.display();
  client.map("Notes", "shopping list");
  Window zoom = client.map("us.zoom.xos", "Zoom Meeting");
  Window share = client.map("zoom.us", "", true);  // the sharing overlay floats above
  // The meeting window is the active one, so the application and the sharing come from two
  // different windows.
  client.set_active(zoom);

  // Started after the windows are in place, so its first polls already see them. Being declared
  // last, it is also destroyed before the client and the server.
  testing_support::HeadlessSession program({"DISPLAY=" + server.display()});
  ASSERT_TRUE(program.wait_for_events(kScreenShareEvent, 1)) << program.stderr_text();
  ASSERT_TRUE(program.wait_for_events(kMeetingAppEvent, 1));
  EXPECT_EQ(program.events_named(kMeetingAppEvent)[0].find("payload")->dump(), R"({"appName":"Zoom"})");
  EXPECT_EQ(program.events_named(kScreenShareEvent)[0].find("payload")->dump(),
            R"({"appName":"Zoom","sharingWindowTitle":"Zoom sharing overlay","active":true})");

  // The window is unmapped but still exists, so the scan has to leave out windows that are not
  // shown.
  XUnmapWindow(client.d, share);
  XSync(client.d, False);
  // The count is a total since the program started: 2 means the first report plus the one for the
  // end of sharing.
  ASSERT_TRUE(program.wait_for_events(kScreenShareEvent, 2, 30s));
  EXPECT_EQ(program.events_named(kScreenShareEvent)[1].find("payload")->dump(),
            R"({"appName":"","sharingWindowTitle":"","active":false})");
  EXPECT_EQ(program.finish(), 0);
  // Checked after the program has ended, to show that the steady stretches between the two changes
  // added no events.
  EXPECT_EQ(program.events_named(kScreenShareEvent).size(), 2u);
}

// The test's own X client on a private server, with DISPLAY pointing there
// while it lives.
struct PrivateDisplay {
  // Declared before client, so that the client's connection is closed before the server goes away.
  testing_support::XServer server;
  XClient client;
  // The outer optional tells whether open changed the variable at all, and the inner one is empty
  // when DISPLAY was not set before. The destructor needs both to choose between leaving it,
  // restoring it and removing it.
  std::optional<std::optional<std::string>> saved;  // set: DISPLAY as it was
  // The environment is touched only after the client has connected, so a failed open leaves
  // nothing to undo.
  bool open() {
    if (!server.ready() || !client.open(server.display())) return false;
    const char* old = std::getenv("DISPLAY");
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    return true;
  }
  ~PrivateDisplay() {
    if (!saved) return;
    if (*saved)
      ::setenv("DISPLAY", (*saved)->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
};

// Windows whose class, instance and title are set as the Linux clients set
// theirs, read back through the desktop query: the client in front, then
// the window it shows while sharing.
TEST(MeetingDetectionX11, LinuxClientsAndTheirSharingWindows) {
  PrivateDisplay display;
  if (!display.server.ready()) GTEST_SKIP() << display.server.why_not();
  ASSERT_TRUE(display.open()) << "cannot open " << display.server.display();
  XClient& client = display.client;
  struct Case {
    const char* instance;
    const char* cls;
    const char* title;
    const char* app;                  // the meeting-app name, or null
    const char* sharing_title;        // a window shown while sharing, or null
    // Rows without a sharing title leave this default, and the loop then skips the toolbar step.
    const char* sharing = "nothing";  // what the scan then reports
  };
  const std::vector<Case> cases = {
      {"zoom", "zoom", "Zoom Meeting", "Zoom", "as_toolbar", "Zoom | as_toolbar"},
      {"zoom ", "zoom ", "Zoom Workplace", "Zoom", "cpt_frame_xcb_window", "Zoom | cpt_frame_xcb_window"},
      {"teams-for-linux", "teams-for-linux", "Meeting with Ana | Microsoft Teams", "Microsoft Teams", nullptr},
      {"microsoft teams - preview", "Microsoft Teams - Preview", "Microsoft Teams", "Microsoft Teams", nullptr},
      {"CiscoCollabHost", "CiscoCollabHost", "Webex", "Webex", nullptr},
      {"chromium", "Chromium", "Webex - Chromium", "Webex", nullptr},
      {"Navigator", "firefox", "Chat | Microsoft Teams — Mozilla Firefox", "Microsoft Teams", nullptr},
      {"Navigator", "firefox", "Zoom Meeting — Mozilla Firefox", "Zoom", nullptr},
      {"chromium", "Chromium", "Inbox - Chromium", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Window front = client.map(c.cls, c.title, false, c.instance);
    client.set_active(front);
    // The detection runs inside the test process and finds its server through DISPLAY, which is
    // why the variable had to be changed.
    auto app = detect_meeting_app_in_foreground();
    EXPECT_EQ(app, c.app ? std::optional<std::string>(c.app) : std::nullopt) << c.cls << " / " << c.title;
    // The client's main window alone must not count as sharing. This also shows that no toolbar is
    // left from the case before.
    EXPECT_EQ(shown(detect_screen_sharing()), "nothing") << c.cls;
    if (c.sharing_title) {
      // The toolbar has the same class as the main window, so its title is what tells them apart.
      // The main window stays the active one.
      Window toolbar = client.map(c.cls, c.sharing_title, true, c.instance);
      EXPECT_EQ(shown(detect_screen_sharing()), c.sharing) << c.cls << " / " << c.sharing_title;
      XDestroyWindow(client.d, toolbar);
    }
    XDestroyWindow(client.d, front);
    // Xlib buffers requests, so this makes sure that both windows are gone before the next case
    // scans the display.
    XSync(client.d, False);
  }
}

// The program itself: Zoom's Linux client in front, then its sharing toolbar.
TEST(MeetingDetectionX11, ProgramReportsALinuxClientAndItsSharingToolbar) {
  testing_support::XServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  XClient client;
  ASSERT_TRUE(client.open(server.display())) << "cannot open " << server.display();
  client.map("Notes", "shopping list");
  Window zoom = client.map("zoom", "Zoom Meeting", false, "zoom");
  client.set_active(zoom);

  testing_support::HeadlessSession program({"DISPLAY=" + server.display()});
  ASSERT_TRUE(program.wait_for_events(kMeetingAppEvent, 1)) << program.stderr_text();
  EXPECT_EQ(program.events_named(kMeetingAppEvent)[0].find("payload")->dump(), R"({"appName":"Zoom"})");
  // The client is recognised from its class, but "Zoom Meeting" is no sharing title, so no sharing
  // event has come by now.
  EXPECT_TRUE(program.events_named(kScreenShareEvent).empty());

  // Added while the program is running, so the event has to come from a later poll and not from
  // the first scan.
  client.map("zoom", "as_toolbar", true, "zoom");
  ASSERT_TRUE(program.wait_for_events(kScreenShareEvent, 1, 30s)) << program.stderr_text();
  EXPECT_EQ(program.events_named(kScreenShareEvent)[0].find("payload")->dump(),
            R"({"appName":"Zoom","sharingWindowTitle":"as_toolbar","active":true})");
  EXPECT_EQ(program.finish(), 0);
}

TEST(MeetingDetectionBridge, DesktopInjection) {
  testing_support::HeadlessSession program;
  // Hands the desktop to the program as JSON over the bridge, so this test needs no X server. The
  // window has no layer and is matched by its title phrase.
  auto answer = program.request(json::obj(
      {{"inject", "desktop"},
       {"frontmost", json::obj({{"bundleId", "com.microsoft.teams2"}, {"pid", 42}})},
       {"windows", json::arr({json::obj({{"owner", "Microsoft Teams"}, {"title", "You are sharing"}})})}}));
  EXPECT_EQ(answer.find("ok")->dump(), "null") << answer.dump();
  ASSERT_TRUE(program.wait_for_events(kScreenShareEvent, 1)) << program.stderr_text();
  ASSERT_TRUE(program.wait_for_events(kMeetingAppEvent, 1));
  EXPECT_EQ(program.events_named(kScreenShareEvent)[0].find("payload")->dump(),
            R"({"appName":"Microsoft Teams","sharingWindowTitle":"You are sharing","active":true})");
  // A layer has to be a number. The text "top" gives an error answer, and the program still ends
  // with code 0 afterwards.
  auto bad = program.request(json::obj({{"inject", "desktop"}, {"windows", json::arr({json::obj({{"layer", "top"}})})}}));
  EXPECT_TRUE(bad.find("error")) << bad.dump();
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace meeting_detection_test
