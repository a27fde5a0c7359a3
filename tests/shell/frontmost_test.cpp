// The memory of the application in front before an overlay, in process with
// the model desktop, and the real program against a private X server with
// the test acting as window manager.
#include "framework/frontmost.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "framework/frontmost/desktop.hpp"
#include "framework/model_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/headless_session.hpp"
#include "support/private_servers.hpp"

// Last: the X headers define macros that the headers above would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using frontmost::FrontmostApplication;

struct App {
  std::optional<framework::App> app;
  App() {
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    auto built = shell::build_application(std::move(ctx), std::make_shared<framework::ModelBackend>());
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app.emplace(std::move(*built));
    app->start(shell::handle_run_event);
  }
  framework::AppHandle handle() { return app->handle(); }
  std::shared_ptr<framework::Window> main() { return handle().get_window("main"); }
};

// No X display while it lives, so the desktop query answers from the model
// (a whole run of this binary has one up for its desktop tests).
struct WithoutDisplay {
  std::optional<std::string> saved;
  WithoutDisplay() {
    if (const char* old = std::getenv("DISPLAY")) saved = old;
    ::unsetenv("DISPLAY");
  }
  ~WithoutDisplay() {
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  }
};

TEST(Frontmost, RecordsRestoresOnceAndHidesMainOnlyWhenItWasHidden) {
  WithoutDisplay no_display;
  App a;
  auto app = a.handle();
  auto& desktop = frontmost::model_desktop();
  desktop.take_activations();
  frontmost::restore_recorded_frontmost(app);  // empty memory: nothing
  EXPECT_TRUE(desktop.take_activations().empty());

  // Main hidden at the record, shown since: the restore hides it again.
  ASSERT_TRUE(a.main()->hide());
  desktop.set(FrontmostApplication{"org.example.Editor", 4242}, std::nullopt);
  frontmost::record_frontmost_application(app);
  EXPECT_EQ(frontmost::recorded_source_bundle_id(), "org.example.Editor");
  desktop.set(FrontmostApplication{"org.example.Other", 77}, std::nullopt);
  frontmost::record_frontmost_if_absent(app);  // keeps the first
  ASSERT_TRUE(a.main()->show());
  frontmost::restore_recorded_frontmost(app);
  EXPECT_FALSE(a.main()->is_visible());
  EXPECT_EQ(desktop.take_activations(), std::vector<int32_t>{4242});
  EXPECT_EQ(frontmost::recorded_source_bundle_id(), std::nullopt);
  frontmost::restore_recorded_frontmost(app);
  EXPECT_TRUE(desktop.take_activations().empty());

  // Main visible at the record stays visible; an identifier that is not
  // UTF-8 is dropped while the pid is kept; our own pid is never activated.
  ASSERT_TRUE(a.main()->show());
  desktop.set(FrontmostApplication{std::string("bad\xff"), 99}, std::nullopt);
  frontmost::record_frontmost_application(app);
  EXPECT_EQ(frontmost::recorded_source_bundle_id(), std::nullopt);
  frontmost::restore_recorded_frontmost(app);
  EXPECT_TRUE(a.main()->is_visible());
  EXPECT_EQ(desktop.take_activations(), std::vector<int32_t>{99});
  desktop.set(FrontmostApplication{"self", static_cast<int32_t>(::getpid())}, std::nullopt);
  frontmost::record_frontmost_application(app);
  frontmost::restore_recorded_frontmost(app);
  desktop.set(std::nullopt, std::nullopt);  // no application in front at all
  frontmost::record_frontmost_application(app);
  frontmost::restore_recorded_frontmost(app);
  EXPECT_TRUE(desktop.take_activations().empty());
}

// The test's own X client, acting as window manager: it publishes the
// stacking list and the active window and receives activation requests.
struct WindowManager {
  Display* d = nullptr;
  ~WindowManager() {
    if (d) XCloseDisplay(d);
  }
  Window client(const char* cls, long pid) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(cls)};
    XSetClassHint(d, w, &hint);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return w;
  }
  void publish(const std::vector<Window>& stacking, Window active) {
    std::vector<long> ids(stacking.begin(), stacking.end());
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    long value = static_cast<long>(active);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
  }
  // Activation requests that have arrived: (window, source) pairs.
  std::vector<std::pair<Window, long>> activations() {
    XSync(d, False);
    std::vector<std::pair<Window, long>> out;
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active)
        out.emplace_back(e.xclient.window, e.xclient.data.l[0]);
    }
    return out;
  }
};

TEST(FrontmostX11, RestoreActivatesEveryWindowOfTheRecordedApplication) {
  testing_support::XServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  WindowManager wm;
  for (int i = 0; i < 100 && !wm.d; ++i) {
    wm.d = XOpenDisplay(server.display().c_str());
    if (!wm.d) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(wm.d, nullptr) << "cannot open " << server.display();
  XSelectInput(wm.d, DefaultRootWindow(wm.d), SubstructureRedirectMask);
  const long editor_pid = 4242;
  Window first = wm.client("Editor", editor_pid);
  Window other = wm.client("Browser", 5151);
  Window second = wm.client("Editor", editor_pid);
  wm.publish({first, other, second}, second);

  testing_support::HeadlessSession program({"DISPLAY=" + server.display()});
  auto shortcut = json::obj({{"inject", "shortcut"}, {"accelerator", "CmdOrCtrl+Shift+J"}});
  ASSERT_NE(program.request(shortcut).find("ok"), nullptr);
  // The window's opening comes after the shortcut's record, as its own task.
  ASSERT_TRUE(program.wait_for_events("capture:opened", 1));
  auto restored = program.call("restore_frontmost_application");
  ASSERT_NE(restored.find("ok"), nullptr) << restored.dump();
  EXPECT_EQ(restored.find("ok")->dump(), "null");
  auto sent = wm.activations();
  EXPECT_EQ(sent, (std::vector<std::pair<Window, long>>{{first, 2}, {second, 2}}));
  (void)program.call("restore_frontmost_application");
  EXPECT_TRUE(wm.activations().empty());

  // The program itself in front: nothing to hand the focus back to.
  Window ours = wm.client("tessivar-desktop", program.pid());
  wm.publish({first, other, second, ours}, ours);
  ASSERT_NE(program.request(shortcut).find("ok"), nullptr);
  (void)program.call("restore_frontmost_application");
  EXPECT_TRUE(wm.activations().empty());
  EXPECT_EQ(program.finish(), 0) << program.stderr_text();
}

}  // namespace
