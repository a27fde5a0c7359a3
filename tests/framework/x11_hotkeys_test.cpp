// Global shortcuts on a private X server: accelerators read as the shell
// writes them, keys pressed with xdotool, a key another client holds.
#include "framework/x11_hotkeys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "core/x11_connection.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using framework::Chord;
using framework::ShortcutState;

TEST(Accelerators, ReadAsModifiersAndAKeyName) {
  const std::pair<std::string, Chord> read[] = {
      {"CmdOrCtrl+Shift+R", {Chord::Ctrl | Chord::Shift, "r"}},
      {"commandorcontrol+shift+j", {Chord::Ctrl | Chord::Shift, "j"}},
      {"Ctrl+Alt+Delete", {Chord::Ctrl | Chord::Alt, "Delete"}},
      {"Super+Space", {Chord::Super, "space"}},
      {"Cmd+F12", {Chord::Super, "F12"}},
      {"Option+PageDown", {Chord::Alt, "Next"}},
      {"Ctrl++", {Chord::Ctrl, "plus"}},
      {"Shift+/", {Chord::Shift, "slash"}},
      {"7", {0, "7"}},
  };
  for (const auto& [accelerator, chord] : read) {
    auto got = framework::parse_accelerator(accelerator);
    ASSERT_TRUE(got) << accelerator << ": " << got.error();
    EXPECT_EQ(*got, chord) << accelerator;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"", "invalid accelerator "},
      {"Ctrl+", "invalid accelerator Ctrl+"},
      {"Hyper+J", "invalid accelerator Hyper+J: unknown modifier Hyper"},
      {"Ctrl+F25", "invalid accelerator Ctrl+F25: unknown key F25"},
      {"Ctrl+Shift+Banana", "invalid accelerator Ctrl+Shift+Banana: unknown key Banana"},
  };
  for (const auto& [accelerator, error] : refused) {
    auto got = framework::parse_accelerator(accelerator);
    ASSERT_FALSE(got) << accelerator;
    EXPECT_EQ(got.error(), error);
  }
}

// A client of the test's own on the same server (DISPLAY): it grabs keys as
// another program would.
struct OtherClient {
  std::optional<x11::Connection> connection;
  OtherClient() {
    for (int i = 0; i < 100 && !connection; ++i) {
      if (auto opened = x11::Connection::open()) connection.emplace(std::move(*opened));
      else std::this_thread::sleep_for(100ms);
    }
  }
  // Whether the server let this client grab ctrl+shift+j with `extra`.
  bool grab_ctrl_shift_j(unsigned extra) {
    Display* d = connection->display();
    XGrabKey(d, XKeysymToKeycode(d, XK_j), ControlMask | ShiftMask | extra, DefaultRootWindow(d), False,
             GrabModeAsync, GrabModeAsync);
    return !connection->sync_error();
  }
  // The modifier bit Num Lock is on.
  unsigned num_lock() {
    Display* d = connection->display();
    XModifierKeymap* map = XGetModifierMapping(d);
    KeyCode code = XKeysymToKeycode(d, XK_Num_Lock);
    unsigned found = 0;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (code && map->modifiermap[i] == code) found = 1u << (i / map->max_keypermod);
    XFreeModifiermap(map);
    return found;
  }
};

struct Hotkeys : testing::Test {
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << server.why_not();
    if (testing_support::sh("command -v xdotool").code != 0) GTEST_SKIP() << "xdotool is not installed";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    other.emplace();
    ASSERT_TRUE(other->connection) << "cannot open " << server.display();
    auto opened = framework::X11Hotkeys::open();
    ASSERT_TRUE(opened) << opened.error();
    keys = std::move(*opened);
  }
  void grab(const std::string& accelerator) {
    auto grabbed = keys->grab(accelerator);
    ASSERT_TRUE(grabbed) << accelerator << ": " << grabbed.error();
  }
  void xdotool(const std::string& args) {
    auto run = testing_support::sh("DISPLAY='" + server.display() + "' timeout 60 xdotool " + args + " 2>&1");
    ASSERT_EQ(run.code, 0) << args << ": " << run.out;
  }
  // What the connection delivered by now, after `count` events or a minute.
  std::vector<std::string> heard(size_t count) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      keys->dispatch([&](const std::string& accelerator, ShortcutState state) {
        out.push_back(accelerator + (state == ShortcutState::Pressed ? " down" : " up"));
      });
      if (out.size() < count) std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  testing_support::XServer server;
  std::optional<OtherClient> other;
  std::unique_ptr<framework::X11Hotkeys> keys;
};

TEST_F(Hotkeys, PressesAndReleasesArriveWithAndWithoutTheLockKeys) {
  ASSERT_NO_FATAL_FAILURE(grab("CmdOrCtrl+Shift+J"));
  ASSERT_NO_FATAL_FAILURE(grab("CmdOrCtrl+Shift+B"));
  EXPECT_EQ(keys->grab("Control+Shift+j").error(), "Control+Shift+j is the same key as CmdOrCtrl+Shift+J");
  xdotool("key ctrl+shift+j");
  EXPECT_EQ(heard(2), (std::vector<std::string>{"CmdOrCtrl+Shift+J down", "CmdOrCtrl+Shift+J up"}));
  // The lock keys on, alone and together: each press still reaches us.
  for (const char* lock : {"Caps_Lock", "Num_Lock", "Caps_Lock"}) {
    xdotool(std::string("key ") + lock);
    xdotool("key ctrl+shift+b");
    EXPECT_EQ(heard(2), (std::vector<std::string>{"CmdOrCtrl+Shift+B down", "CmdOrCtrl+Shift+B up"})) << lock;
  }
  // A key released after its modifiers still ends its press.
  xdotool("keydown ctrl+shift+j keyup ctrl keyup shift keyup j");
  EXPECT_EQ(heard(2), (std::vector<std::string>{"CmdOrCtrl+Shift+J down", "CmdOrCtrl+Shift+J up"}));
  // Other keys and other modifiers are not ours.
  xdotool("key ctrl+j ctrl+alt+shift+j shift+b ctrl+shift+b");
  EXPECT_EQ(heard(2), (std::vector<std::string>{"CmdOrCtrl+Shift+B down", "CmdOrCtrl+Shift+B up"}));
}

TEST_F(Hotkeys, AHeldKeyIsOnePressWhateverItsRepeats) {
  ASSERT_NO_FATAL_FAILURE(grab("CmdOrCtrl+Shift+J"));
  // Long past the server's repeat delay.
  xdotool("keydown ctrl+shift+j sleep 1.5 keyup j keyup shift keyup ctrl");
  xdotool("key ctrl+shift+j");
  EXPECT_EQ(heard(4), (std::vector<std::string>{"CmdOrCtrl+Shift+J down", "CmdOrCtrl+Shift+J up",
                                                "CmdOrCtrl+Shift+J down", "CmdOrCtrl+Shift+J up"}));
}

TEST_F(Hotkeys, AKeyAnotherClientHoldsFailsAndKeepsNothing) {
  // The other client holds only the Num Lock form: our other forms were
  // granted before the refusal and must be given back.
  const unsigned num_lock = other->num_lock();
  ASSERT_NE(num_lock, 0u) << "this keyboard map has no Num Lock modifier";
  ASSERT_TRUE(other->grab_ctrl_shift_j(num_lock));
  auto refused = keys->grab("CmdOrCtrl+Shift+J");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("another program holds this key (BadAccess")) << refused.error();
  EXPECT_TRUE(other->grab_ctrl_shift_j(0)) << "a form of the failed grab was kept";
  EXPECT_TRUE(other->grab_ctrl_shift_j(LockMask)) << "a form of the failed grab was kept";
  // The connection goes on: another key registers and arrives.
  ASSERT_NO_FATAL_FAILURE(grab("CmdOrCtrl+Shift+B"));
  xdotool("key ctrl+shift+b");
  EXPECT_EQ(heard(2), (std::vector<std::string>{"CmdOrCtrl+Shift+B down", "CmdOrCtrl+Shift+B up"}));
}

}  // namespace
