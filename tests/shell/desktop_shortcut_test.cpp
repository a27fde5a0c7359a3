// The program's global shortcuts on a private X server: keys pressed with
// xdotool, a key another client holds before the program starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "core/x11_connection.hpp"
#include "support/desktop_program.hpp"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;

using testing_support::is_window_id;
using testing_support::within;

struct DesktopShortcuts : testing::Test {
  void SetUp() override {
    if (auto why = desktop.why_not(); !why.empty()) GTEST_SKIP() << why;
    const char* old = std::getenv("DISPLAY");
    saved_display = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DISPLAY", desktop.server().display().c_str(), 1);
  }
  // DISPLAY names this test's server only while it lives: the desktop tests'
  // application, which lives as long as the process, keeps asking the
  // display DISPLAY names, and a later test's server may take this number.
  void TearDown() override {
    if (!saved_display) return;
    if (*saved_display)
      ::setenv("DISPLAY", (*saved_display)->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  void start() {
    ASSERT_TRUE(desktop.start());
    main = desktop.xdotool("search --sync --onlyvisible --name '^Tessivar$'");
    ASSERT_TRUE(is_window_id(main)) << main << "\n" << desktop.stderr_text();
  }
  bool main_visible() { return desktop.xdotool("search --onlyvisible --name '^Tessivar$'") == main; }
  std::string visible_capture() { return desktop.other_visible_window(main); }
  int toggle_capture_to(bool shown) { return desktop.toggle_capture_to(shown, main); }

  testing_support::DesktopProgram desktop;
  std::string main;
  std::optional<std::optional<std::string>> saved_display;  // set: DISPLAY as it was
};

TEST_F(DesktopShortcuts, CtrlShiftJTogglesTheCaptureWindowWhateverTheLockKeys) {
  start();
  ASSERT_TRUE(toggle_capture_to(true)) << desktop.stderr_text();
  std::string capture = visible_capture();
  std::string geometry = desktop.xdotool("getwindowgeometry " + capture);
  EXPECT_NE(geometry.find("Geometry: 440x196"), std::string::npos) << geometry;
  // Once the key is the program's, every press toggles: a show is not taken
  // back by the focus the ending key grab moves.
  EXPECT_EQ(toggle_capture_to(false), 1) << desktop.stderr_text();
  // Caps Lock on, then Num Lock too, then Num Lock alone.
  const std::pair<const char*, bool> steps[] = {{"Caps_Lock", true}, {"Num_Lock", false}, {"Caps_Lock", true}};
  for (const auto& [lock, shown] : steps) {
    ASSERT_EQ(desktop.xdotool(std::string("key ") + lock), "");
    EXPECT_EQ(toggle_capture_to(shown), 1) << lock << "\n" << desktop.stderr_text();
  }
  EXPECT_TRUE(desktop.running()) << desktop.stderr_text();
  EXPECT_EQ(desktop.stderr_text().find("[Hotkeys]"), std::string::npos) << desktop.stderr_text();
}

TEST_F(DesktopShortcuts, AKeyAnotherClientHoldsFailsItsRegistrationAndTheProgramRunsOn) {
  Result<x11::Connection> other = fail("not opened");
  ASSERT_TRUE(within(10s, [&] { return bool(other = x11::Connection::open()); })) << other.error();
  Display* d = other->display();
  XGrabKey(d, XKeysymToKeycode(d, XK_j), ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  ASSERT_FALSE(other->sync_error());
  start();
  const std::string failed = "[Hotkeys] Failed to register Cmd+Shift+J: another program holds this key (BadAccess";
  ASSERT_TRUE(within(60s, [&] { return desktop.stderr_text().find(failed) != std::string::npos; }))
      << desktop.stderr_text();
  // Only that one.
  std::string err = desktop.stderr_text();
  EXPECT_EQ(err.find("[Hotkeys]"), err.rfind("[Hotkeys]")) << err;

  // The program runs on with its window, and ctrl+shift+b still works: it
  // shows the main window a close request hid.
  ASSERT_TRUE(desktop.running()) << err;
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = std::stoul(main);
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, close.xclient.window, False, NoEventMask, &close);
  ASSERT_FALSE(other->sync_error());
  ASSERT_TRUE(within(60s, [&] { return !main_visible(); })) << desktop.stderr_text();
  ASSERT_EQ(desktop.xdotool("key ctrl+shift+b"), "");
  EXPECT_TRUE(within(60s, [&] { return main_visible(); })) << desktop.stderr_text();
  EXPECT_TRUE(desktop.running()) << desktop.stderr_text();
}

}  // namespace
