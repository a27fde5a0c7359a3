// Window values and events on real GTK windows (see desktop_session.hpp: GDK
// scale 2, so a logical point is two physical pixels): requests reach the X
// window, changes made from outside reach the application as events, the
// screenshot answers the window's pixel size.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "desktop_session.hpp"
#include "framework/app.hpp"
#include "framework/uri_list.hpp"

namespace {

using desktop_testing::Session;
using framework::WindowEvent;

// Every event of the main window, recorded from the session's start.
struct Recorder {
  std::mutex mutex;
  std::vector<WindowEvent> events;

  std::vector<WindowEvent> of(WindowEvent::Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<WindowEvent> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

struct DesktopWindowValues : testing::Test {
  void SetUp() override {
    if (!s().app) GTEST_SKIP() << s().why_not;
    ASSERT_TRUE(s().wait_for_page("app://localhost/index.html")) << s().run("return location.href");
    main = s().app->handle().get_window("main");
    ASSERT_TRUE(main);
    static bool listening = false;
    if (!listening) {
      main->on_event([](framework::Window&, const WindowEvent& e) {
        std::lock_guard lock(recorder().mutex);
        recorder().events.push_back(e);
      });
      listening = true;
    }
    auto id = s().backend->native_window_id(*main);
    ASSERT_TRUE(id) << id.error();
    xid = std::to_string(*id);
  }
  static Session& s() { return Session::get(); }
  static Recorder& recorder() {
    static Recorder r;
    return r;
  }
  // The X window's "Position: x,y" and "Geometry: wxh" as xdotool shows them.
  std::string geometry() const {
    std::string out = s().xdotool("getwindowgeometry " + xid);
    std::string position, size;
    for (std::string_view key : {"Position: ", "Geometry: "}) {
      auto at = out.find(key);
      if (at == std::string::npos) return out;
      auto end = out.find_first_of(" \n", at + key.size());
      (key == "Position: " ? position : size) = out.substr(at + key.size(), end - at - key.size());
    }
    return position + " " + size;
  }
  // Places the main window on the screen at a known place and size.
  void place(framework::PhysicalPosition at, framework::LogicalSize size) {
    ASSERT_TRUE(main->set_position(at));
    ASSERT_TRUE(main->set_size(size));
    std::string want = std::to_string(at.x) + "," + std::to_string(at.y) + " " +
                       std::to_string(static_cast<int>(size.width * 2)) + "x" +
                       std::to_string(static_cast<int>(size.height * 2));
    EXPECT_TRUE(s().turn_until([&] { return geometry() == want; })) << geometry() << " wanted " << want;
  }

  std::shared_ptr<framework::Window> main;
  std::string xid;
};

TEST_F(DesktopWindowValues, RequestsCarryTheirValueToTheXWindow) {
  ASSERT_TRUE(main->set_title("Values of a window"));
  EXPECT_TRUE(s().turn_until([&] { return s().xdotool("getwindowname " + xid) == "Values of a window"; }))
      << s().xdotool("getwindowname " + xid);
  EXPECT_EQ(main->title(), "Values of a window");
  ASSERT_TRUE(main->set_title("Tessivar"));

  // Physical pixels in, physical pixels on the X server; the size is in
  // points, two pixels each here.
  recorder().clear();
  place({40, 60}, {1100, 720});
  EXPECT_TRUE(s().turn_until([&] {
    auto resized = recorder().of(WindowEvent::Kind::Resized);
    return !resized.empty() && resized.back().size == framework::PhysicalSize{2200, 1440};
  }));
  EXPECT_EQ(main->outer_position(), (framework::PhysicalPosition{40, 60}));
  EXPECT_EQ(main->inner_size(), (framework::LogicalSize{1100, 720}));
  EXPECT_EQ(main->inner_size_physical(), (framework::PhysicalSize{2200, 1440}));
  // Below its least size, the window keeps its least size.
  ASSERT_TRUE(main->set_size({10, 10}));
  EXPECT_TRUE(s().turn_until([&] { return geometry() == "40,60 2048x1400"; })) << geometry();
  // A position given in points lands at twice the pixels.
  ASSERT_TRUE(main->set_logical_position({30, 25}));
  EXPECT_TRUE(s().turn_until([&] { return geometry() == "60,50 2048x1400"; })) << geometry();
}

TEST_F(DesktopWindowValues, ChangesFromOutsideReachListenersInPhysicalPixels) {
  place({0, 0}, {1024, 700});
  recorder().clear();
  ASSERT_EQ(s().xdotool("windowmove " + xid + " 120 90"), "");
  ASSERT_EQ(s().xdotool("windowsize " + xid + " 2300 1500"), "");
  EXPECT_TRUE(s().turn_until([&] {
    auto moved = recorder().of(WindowEvent::Kind::Moved);
    auto resized = recorder().of(WindowEvent::Kind::Resized);
    return !moved.empty() && moved.back().position == framework::PhysicalPosition{120, 90} && !resized.empty() &&
           resized.back().size == framework::PhysicalSize{2300, 1500};
  }));
  // Only changes: the resize moved nothing, so the move is told once.
  auto count = [](const std::vector<WindowEvent>& events, auto same) {
    return std::count_if(events.begin(), events.end(), same);
  };
  auto moved = recorder().of(WindowEvent::Kind::Moved);
  EXPECT_EQ(count(moved, [](const WindowEvent& e) { return e.position == framework::PhysicalPosition{120, 90}; }), 1);
  EXPECT_EQ(count(recorder().of(WindowEvent::Kind::Resized),
                  [](const WindowEvent& e) { return e.size == framework::PhysicalSize{2300, 1500}; }),
            1);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().scale_factor, 2.0);
  // The application's record follows the desktop.
  EXPECT_EQ(main->outer_position(), (framework::PhysicalPosition{120, 90}));
  EXPECT_EQ(main->logical_position(), (framework::LogicalPosition{60, 45}));
  EXPECT_EQ(main->inner_size(), (framework::LogicalSize{1150, 750}));
}

TEST_F(DesktopWindowValues, TheScreenshotOfMainIsTheWindowsPixelSize) {
  // On the screen whole: X hands out only the pixels it shows.
  place({0, 0}, {1030, 710});
  std::string answer = s().run(
      "const s = await tessivar.invoke('capture_feedback_screenshot', {});"
      "return {width: s.width, height: s.height, png: s.pngBase64.slice(0, 8)}");
  auto shot = json::parse(answer);
  ASSERT_TRUE(shot && shot->is_object()) << answer;
  EXPECT_EQ(shot->find("width")->dump(), "2060") << shot->dump();
  EXPECT_EQ(shot->find("height")->dump(), "1420") << shot->dump();
  EXPECT_EQ(shot->find("png")->dump(), "\"iVBORw0K\"") << shot->dump();
}

TEST_F(DesktopWindowValues, IgnoringTheCursorLetsClicksThrough) {
  place({0, 0}, {1024, 700});
  // Each click with a button of its own, so the page tells them apart.
  ASSERT_EQ(s().run("window.downs = []; document.addEventListener('mousedown', e => window.downs.push(e.button), true);"
                    "return 1"),
            "1");
  auto click = [&](int button) { EXPECT_EQ(s().xdotool("mousemove 100 80 click " + std::to_string(button)), ""); };
  auto downs_reach = [&](const std::string& seen) {
    return s().turn_until([&] { return s().run("return window.downs") == seen; });
  };
  click(1);
  EXPECT_TRUE(downs_reach("[0]")) << s().run("return window.downs");
  // The shape reaches the X server before the next click (the script's
  // turns flush it).
  ASSERT_TRUE(main->set_ignore_cursor_events(true));
  s().run("return 1");
  click(2);
  ASSERT_TRUE(main->set_ignore_cursor_events(false));
  s().run("return 1");
  click(3);
  // The X server keeps the clicks' order: the middle click, had it gone in,
  // would stand before the right one.
  EXPECT_TRUE(downs_reach("[0,2]")) << s().run("return window.downs");
}

// GTK is called on its own thread only: a request or a query from another
// thread travels there and back.
TEST_F(DesktopWindowValues, OtherThreadsAskThroughTheGtkThread) {
  std::optional<Status> titled;
  std::vector<framework::Monitor> monitors;
  std::thread worker([&] {
    monitors = s().backend->monitors();
    titled = main->set_title("From a worker");
  });
  bool done = s().turn_until([&] { return s().xdotool("getwindowname " + xid) == "From a worker"; });
  worker.join();
  EXPECT_TRUE(done) << s().xdotool("getwindowname " + xid);
  ASSERT_TRUE(titled && *titled);
  EXPECT_EQ(monitors, s().backend->monitors());
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors.front().scale_factor, 2.0);
  EXPECT_EQ(monitors.front().size, (framework::PhysicalSize{2560, 1600}));
  ASSERT_TRUE(main->set_title("Tessivar"));
}

TEST_F(DesktopWindowValues, ClosingAWindowDestroysItAndTellsItsListeners) {
  framework::WindowSettings settings;
  settings.label = "scratch";
  settings.title = "Scratch";
  settings.inner_size = {60, 40};
  auto created = s().app->handle().create_window(settings);
  ASSERT_TRUE(created) << created.error();
  auto scratch = *created;
  auto heard = std::make_shared<std::vector<WindowEvent::Kind>>();
  scratch->on_event([heard](framework::Window&, const WindowEvent& e) { heard->push_back(e.kind); });
  std::string id;
  auto is_id = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(s().turn_until([&] { return is_id(id = s().xdotool("search --onlyvisible --name '^Scratch$'")); }));
  ASSERT_TRUE(is_id(id)) << id;
  ASSERT_TRUE(scratch->close());
  EXPECT_TRUE(s().turn_until([&] {
    return std::find(heard->begin(), heard->end(), WindowEvent::Kind::Destroyed) != heard->end();
  }));
  EXPECT_FALSE(s().app->handle().get_window("scratch"));
  EXPECT_TRUE(scratch->is_closed());
  EXPECT_TRUE(s().turn_until([&] { return s().xdotool("getwindowname " + id).starts_with("failed"); }))
      << "the X window is gone";
}

TEST(DesktopDrops, UriListsGiveTheLocalPaths) {
  const std::pair<std::string, std::vector<std::filesystem::path>> cases[] = {
      {"file:///tmp/a.txt\r\nfile:///tmp/b%20c.md\r\n", {"/tmp/a.txt", "/tmp/b c.md"}},
      {"# a comment\r\nfile:///x\r\n", {"/x"}},
      {"file://localhost/home/u/f", {"/home/u/f"}},
      {"https://example.test/a\r\nfile://elsewhere.test/etc/passwd\r\nmailto:x@example.test\r\n", {}},
      {"file:///%E2%9C%93/%2Fslash", {}},  // an escaped slash is no path
      {"", {}},
  };
  for (const auto& [text, paths] : cases) EXPECT_EQ(framework::paths_from_uri_list(text), paths) << text;
}

}  // namespace
