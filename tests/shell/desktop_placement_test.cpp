// The real program on a private X server, without and with a window manager
// (openbox), and on a composited screen (xcompmgr): where the quick-capture
// window and the tray popover open, and that the windows show their pages'
// text rather than black. Looked at with xdotool and the screen's pixels.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/desktop_program.hpp"
#include "support/fake_status_watcher.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;

using testing_support::is_window_id;
using testing_support::within;

// Why screenshots cannot be taken here, or "".
std::string no_screenshots() {
  return testing_support::sh("command -v xwd && command -v xwdtopnm").code == 0 ? "" : "xwd or netpbm is not installed";
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

// The screen's pixels in a rectangle, counted by how light they are. Text
// shows as some dark ink on a mostly light background; a window that shows
// black (clear pixels no compositor draws) or nothing at all does not.
struct Ink {
  long light = 0, dark = 0, total = 0;
  bool readable() const { return total > 0 && light * 10 >= total * 6 && dark >= 100; }
};

std::ostream& operator<<(std::ostream& out, const Ink& ink) {
  return out << ink.light << " light and " << ink.dark << " dark of " << ink.total << " pixels";
}

// What the screen shows in `r`, read as a person would take a screenshot:
// xwd of the root window, cut to `r` by netpbm.
std::optional<Ink> ink_of(const std::string& display, const Rect& r) {
  auto shot = testing_support::sh("DISPLAY='" + display + "' timeout 60 xwd -root -silent | xwdtopnm 2>/dev/null | " +
                                  "pnmdepth 255 | pnmcut -left " + std::to_string(r.x) + " -top " +
                                  std::to_string(r.y) + " -width " + std::to_string(r.width) + " -height " +
                                  std::to_string(r.height) + " 2>/dev/null");
  const std::string header = "P6\n" + std::to_string(r.width) + " " + std::to_string(r.height) + "\n255\n";
  if (shot.code != 0 || !shot.out.starts_with(header) ||
      shot.out.size() != header.size() + 3 * static_cast<size_t>(r.width) * r.height)
    return std::nullopt;
  Ink ink;
  for (size_t at = header.size(); at < shot.out.size(); at += 3) {
    auto c = [&](size_t i) { return static_cast<long>(static_cast<unsigned char>(shot.out[at + i])); };
    long luma = (299 * c(0) + 587 * c(1) + 114 * c(2)) / 1000;
    ink.total++;
    if (luma >= 160) ink.light++;
    if (luma < 100) ink.dark++;
  }
  return ink;
}

// The program on a 1600×1000 screen at scale 1, its tray icon in a panel
// (a status notifier watcher on a private session bus), with or without a
// window manager.
struct Placement : testing::TestWithParam<bool> {
  void SetUp() override {
    for (const auto& why : {desktop.why_not(), no_screenshots()})
      if (!why.empty()) GTEST_SKIP() << why;
    if (!bus.ready()) GTEST_SKIP() << bus.why_not();
    if (GetParam()) {
      manager.emplace(desktop.server());
      ASSERT_TRUE(manager->ready()) << manager->why_not();
    }
    watcher.emplace(bus.address());
    ASSERT_TRUE(watcher->ready());
    ASSERT_TRUE(
        desktop.start(testing_support::DesktopProgram::built_program(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
    main = desktop.xdotool("search --sync --onlyvisible --name '^Tessivar$'");
    ASSERT_TRUE(is_window_id(main)) << main << "\n" << desktop.stderr_text();
  }

  std::string other_visible() { return desktop.other_visible_window(main); }
  // Where xdotool says the window is, on the screen.
  Rect rect_of(const std::string& id) {
    Rect r;
    std::string out = desktop.xdotool("getwindowgeometry " + id);
    auto at = out.find("Position: "), size = out.find("Geometry: ");
    if (at == std::string::npos || size == std::string::npos) return r;
    std::sscanf(out.c_str() + at, "Position: %d,%d", &r.x, &r.y);
    std::sscanf(out.c_str() + size, "Geometry: %dx%d", &r.width, &r.height);
    return r;
  }
  // Waits until the window shows readable text in its rectangle (the page
  // may still be loading); answers what it saw last.
  Ink wait_readable(const std::string& id) {
    Ink seen;
    within(60s, [&] {
      Rect r = rect_of(id);
      Rect on_screen{std::max(r.x, 0), std::max(r.y, 0), std::min(r.x + r.width, 1600) - std::max(r.x, 0),
                     std::min(r.y + r.height, 1000) - std::max(r.y, 0)};
      if (on_screen.width <= 0 || on_screen.height <= 0) return false;
      seen = ink_of(desktop.server().display(), on_screen).value_or(Ink{});
      return seen.readable();
    });
    return seen;
  }
  int toggle_capture_to(bool shown) { return desktop.toggle_capture_to(shown, main); }
  // A left click on the tray icon at (x, y), as a panel sends it.
  testing_support::ShellResult activate_tray(int x, int y) {
    return testing_support::sh("gdbus call --address '" + bus.address() + "' --dest '" + watcher->items().front() +
                               "' --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate " +
                               std::to_string(x) + " " + std::to_string(y) + " 2>&1");
  }

  testing_support::DesktopProgram desktop{"1600x1000x24"};
  testing_support::MessageBus bus;
  std::optional<testing_support::WindowManager> manager;
  std::optional<testing_support::FakeStatusWatcher> watcher;
  std::string main;
};

TEST_P(Placement, CtrlShiftJOpensTheCaptureWindowCentredEveryTime) {
  // 440×196 centred on 1600×1000; again after a hide, at the same place.
  // The second show comes at the first press and stays: the focus the
  // ending key grab moves is no loss.
  for (int round = 0; round < 2; ++round) {
    int presses = toggle_capture_to(true);
    ASSERT_NE(presses, 0) << round << "\n" << desktop.stderr_text();
    if (round > 0) {
      EXPECT_EQ(presses, 1);
    }
    std::string capture = other_visible();
    EXPECT_TRUE(within(20s,
                       [&] {
                         return rect_of(capture) == Rect{580, 402, 440, 196};
                       }))
        << rect_of(capture) << " round " << round;
    Ink ink = wait_readable(capture);
    EXPECT_TRUE(ink.readable()) << ink;
    EXPECT_EQ(toggle_capture_to(false), 1) << round << "\n" << desktop.stderr_text();
  }
}

TEST_P(Placement, TheCaptureWindowHidesWhenAnotherWindowTakesTheFocus) {
  // With a window manager a click on the main window focuses it; without
  // one, a program moves the focus itself. Then again while another client
  // holds the keyboard (as another program's shortcut does when it opens a
  // window of its own): the loss counts when the grab ends.
  const std::string focus_main = "windowfocus --sync " + main;
  const std::pair<std::string, bool> cases[] = {{GetParam() ? "mousemove 100 100 click 1" : focus_main, false},
                                                {focus_main, true}};
  for (const auto& [take_focus, grabbed] : cases) {
    ASSERT_NE(toggle_capture_to(true), 0) << take_focus << "\n" << desktop.stderr_text();
    std::unique_ptr<Display, decltype(&XCloseDisplay)> other(nullptr, XCloseDisplay);
    if (grabbed) {
      other.reset(XOpenDisplay(desktop.server().display().c_str()));
      ASSERT_TRUE(other);
      ASSERT_EQ(
          XGrabKeyboard(other.get(), DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync, CurrentTime),
          GrabSuccess);
      XSync(other.get(), False);
    }
    EXPECT_EQ(desktop.xdotool(take_focus), "");
    other.reset();  // the grab ends with the connection
    EXPECT_TRUE(within(20s, [&] { return other_visible().empty(); }))
        << take_focus << (grabbed ? " grabbed" : "") << "\n"
        << desktop.stderr_text();
  }
}

TEST_P(Placement, TheMainWindowAndThePopoverUnderTheTrayIconShowTheirText) {
  Ink ink = wait_readable(main);
  EXPECT_TRUE(ink.readable()) << ink << " in " << rect_of(main);

  // A click at (1000, 11): the 22×22 icon centred there, from (989, 0). The
  // popover's 336 points centred under it, 4 below its bottom edge.
  ASSERT_TRUE(watcher->wait_for_items(1, 60s)) << desktop.stderr_text();
  auto activated = activate_tray(1000, 11);
  ASSERT_EQ(activated.code, 0) << activated.out;
  ASSERT_TRUE(within(60s, [&] { return !other_visible().empty(); })) << desktop.stderr_text();
  std::string popover = other_visible();
  EXPECT_TRUE(within(20s, [&] { return rect_of(popover) == Rect{832, 26, 336, 188}; })) << rect_of(popover);
  ink = wait_readable(popover);
  EXPECT_TRUE(ink.readable()) << ink << " in " << rect_of(popover);
}

INSTANTIATE_TEST_SUITE_P(Desktop, Placement, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

// The depth of an X window's visual: 32 when it has an alpha channel.
int depth_of(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  XWindowAttributes a{};
  int depth = XGetWindowAttributes(d, std::stoul(id), &a) ? a.depth : 0;
  XCloseDisplay(d);
  return depth;
}

// Whether a client can open the display.
bool answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

// Whether a compositing manager owns the display's first screen.
bool composited(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
  XCloseDisplay(d);
  return owned;
}

TEST(DesktopTransparency, WindowsAreTransparentOnlyWhereACompositorDrawsBehindThem) {
  for (bool with_compositor : {false, true}) {
    testing_support::DesktopProgram desktop{"1600x1000x24"};
    for (const auto& why : {desktop.why_not(), no_screenshots()})
      if (!why.empty()) GTEST_SKIP() << why;
    std::optional<testing_support::Compositor> compositor;
    if (with_compositor) {
      // A compositor that ended before it took the screen (it could not
      // open the display on a busy machine) is started again, a second
      // later and once the display answers the test itself.
      bool owned = false;
      for (int attempt = 0; attempt < 5 && !owned; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(1s);
        within(20s, [&] { return answers(desktop.server().display()); });
        compositor.emplace(desktop.server());
        if (!compositor->ready()) GTEST_SKIP() << compositor->why_not();
        within(20s, [&] { return composited(desktop.server().display()) || !compositor->running(); });
        owned = composited(desktop.server().display());
      }
      ASSERT_TRUE(owned) << "xcompmgr: " << compositor->output()
                         << (answers(desktop.server().display()) ? "" : "(the display answers no client)");
    }
    ASSERT_TRUE(desktop.start());
    std::string main = desktop.xdotool("search --sync --onlyvisible --name '^Tessivar$'");
    ASSERT_TRUE(is_window_id(main)) << main << "\n" << desktop.stderr_text();
    EXPECT_EQ(depth_of(desktop.server().display(), main), with_compositor ? 32 : 24);
    // Either way the page's own background and text show.
    Ink seen;
    within(60s, [&] {
      seen = ink_of(desktop.server().display(), Rect{0, 0, 1400, 900}).value_or(Ink{});
      return seen.readable();
    });
    EXPECT_TRUE(seen.readable()) << seen << (with_compositor ? " composited" : "");
  }
}

}  // namespace
