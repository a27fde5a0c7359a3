// The shell's tray icon: its menu, images and handlers on the model backend
// with a manual clock, and the real program's icon in a desktop panel (a
// status notifier watcher on a private session bus, driven with gdbus).
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/time.hpp"
#include "framework/model_backend.hpp"
#include "framework/tray.hpp"
#include "shell/hooks.hpp"
#include "shell/menubar_window.hpp"
#include "shell/startup.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_status_watcher.hpp"
#include "support/headless_session.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using framework::MenuItem;
using framework::MouseButton;
using framework::MouseButtonState;
using framework::TrayEvent;
namespace fs = std::filesystem;

// The images in the source tree, used as the reference; tests remove or spoil just the copies in
// their own folder.
const fs::path kShippedIcons = fs::path(TESSIVAR_SOURCE_DIR) / "resources" / "icons";

// A load error is recorded without stopping the test, and the caller gets an empty image to go on
// with.
framework::RgbaImage shipped(const char* name) {
  auto image = framework::load_png_file(kShippedIcons / name);
  if (!image) ADD_FAILURE() << image.error();
  return image.value_or(framework::RgbaImage{});
}

// False when there is no image. The dimensions are compared as well as the bytes, because a 2×8
// and a 4×4 image have the same number of bytes.
bool same(const std::optional<framework::RgbaImage>& a, const framework::RgbaImage& b) {
  return a && a->width == b.width && a->height == b.height && a->rgba == b.rgba;
}

// The real shell on the model backend, with its resources in a folder of the
// test's: both images unless a test removes or spoils one before start().
struct Tray : testing::Test {
  testing_support::SharedManualClock& clock = testing_support::lasting_manual_clock();
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  fs::path resources = testing_support::make_temp_dir("resources");
  std::optional<framework::App> app;
  std::vector<double> anchors;  // of each "menubar:opened"

  void SetUp() override {
    // Installed before the application is built, so startup already reads the manual time. The
    // clock is shared by the tests of this process and keeps its time from one to the next.
    timeutil::set_clock(&clock);
    clock.advance(1h);  // away from any hide of an earlier test in this process
    // Without the recursive option this creates the folder and copies the files directly in it,
    // leaving out subfolders.
    fs::copy(kShippedIcons, resources / "icons");
  }
  void TearDown() override { timeutil::set_clock(nullptr); }

  // Called by each test and not by SetUp, so that files can be spoiled and failures armed
  // beforehand. The context must be complete before it is moved into build_application. An empty
  // image as window_icon is not the same as none: it replaces the default icon with one that has
  // no pixels.
  void start(std::optional<framework::RgbaImage> window_icon = std::nullopt) {
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    ctx.resource_dir = resources;
    if (window_icon) ctx.default_window_icon = *window_icon;
    auto built = shell::build_application(std::move(ctx), backend);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    app->handle().add_event_listener([this](std::string_view e, const json::Value& p) {
      if (e == menubar_window::kOpenedEvent) anchors.push_back(p.find("anchorX")->as_f64());
    });
    app->start(shell::handle_run_event);
  }

  framework::AppHandle handle() { return app->handle(); }
  // Returns a copy, as the collection it is found in is local. It is a snapshot: call it again
  // after a command to see the change.
  std::optional<framework::TrayItem> icon() {
    auto items = backend->tray_items();
    auto it = items.find("main-tray");
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  // A popover window that does not exist counts as not visible, so this can be asked before the
  // first click.
  bool popover_visible() {
    auto w = handle().get_window("menubar");
    return w && w->is_visible();
  }
  // Fills in the icon's id, so that cases need not set it. Delivery must succeed even for events
  // that are to be ignored: it is the shell's handler that ignores them, not the framework that
  // refuses them.
  void send(TrayEvent event) {
    event.id = "main-tray";
    ASSERT_TRUE(framework::deliver_tray_event(handle(), event));
    app->pump();
  }
  void choose(const std::string& item) {
    ASSERT_TRUE(framework::deliver_menu_event(handle(), {item}));
    app->pump();
  }
};

// Leaves the kind and the button fields at their defaults, which stand for a click with the left
// button released. The rectangle has a physical position and a logical size, the flag being true
// for logical.
TrayEvent left_release_at(double x, double y) {
  TrayEvent e;
  e.x = x;
  e.y = y;
  e.rect_position = {x, y, false};
  e.rect_size = {22, 22, true};
  return e;
}

TEST_F(Tray, BuiltWithItsMenuAndTheIdleImageAsTemplate) {
  start();
  auto item = icon();
  ASSERT_TRUE(item);
  MenuItem quit;
  quit.id = "quit";
  quit.label = "Quit Tessivar";
  ASSERT_TRUE(item->menu);
  // The separator comes first. Its position matters beyond looks: the panel tests below address
  // the entries by number, 1 for the separator and 2 for Quit.
  EXPECT_EQ(item->menu->items, (std::vector<MenuItem>{MenuItem::separator(), quit}));
  EXPECT_TRUE(item->menu->items[1].enabled);
  EXPECT_FALSE(item->menu->items[1].accelerator);
  EXPECT_FALSE(item->menu_on_left_click);
  EXPECT_TRUE(item->icon_as_template);
  EXPECT_TRUE(same(item->image, shipped("tray-idle.png")));
  EXPECT_EQ(item->image->width, 32u);
  EXPECT_FALSE(item->title);
  EXPECT_FALSE(item->tooltip);
  // The framework's own configured icon stays as it was, apart from ours.
  EXPECT_TRUE(backend->tray_items().contains("main"));
}

TEST_F(Tray, OnlyALeftReleaseTogglesThePopover) {
  start();
  const TrayEvent release = left_release_at(100, 10);
  // Makes an event that differs from the working click by the one change given, so that this
  // change alone can be the reason it is ignored.
  auto changed = [](auto change) {
    TrayEvent e = left_release_at(100, 10);
    change(e);
    return e;
  };
  const TrayEvent ignored[] = {
      changed([](TrayEvent& e) { e.button_state = MouseButtonState::Down; }),
      changed([](TrayEvent& e) { e.button = MouseButton::Right; }),
      changed([](TrayEvent& e) { e.button = MouseButton::Middle; }),
      changed([](TrayEvent& e) { e.kind = TrayEvent::Kind::DoubleClick; }),
      changed([](TrayEvent& e) { e.kind = TrayEvent::Kind::Enter; }),
      changed([](TrayEvent& e) { e.kind = TrayEvent::Kind::Move; }),
      changed([](TrayEvent& e) { e.kind = TrayEvent::Kind::Leave; }),
  };
  // Sent once while the popover is closed and again below while it is open: these events may
  // neither open nor close it.
  for (const auto& e : ignored) send(e);
  EXPECT_FALSE(popover_visible());
  EXPECT_TRUE(anchors.empty());

  // The icon's centre lies at 100 / 2 = 50 points. With the popover's left edge held at 8, the
  // anchor measured from that edge is 50 - 8 = 42.
  send(release);
  EXPECT_TRUE(popover_visible());
  // A logical 22×22 icon centred on (100, 10) at scale 2: 44 pixels wide
  // from x 78; the popover keeps 8 points from the left edge.
  EXPECT_EQ(anchors, std::vector<double>{42});
  for (const auto& e : ignored) send(e);
  EXPECT_TRUE(popover_visible());
  send(release);
  EXPECT_FALSE(popover_visible());
}

TEST_F(Tray, TheIconRectangleInPhysicalPixels) {
  start();
  // Left covers x from 0 up to 1000 at scale 1, right from 1000 up to 3000 at scale 2. Set after
  // start(), so the monitors have to be read when the rectangle is asked for.
  backend->set_monitors({framework::Monitor{"left", {0, 0}, {1000, 800}, 1.0},
                         framework::Monitor{"right", {1000, 0}, {2000, 1600}, 2.0}});
  struct Case {
    framework::DesktopPoint position;
    framework::DesktopSize size;
    double x, y;  // pointer
    menubar_window::TrayRect rect;
  };
  // Unless position and size are both physical, the given position is dropped and the rectangle is
  // centred on the pointer. At (1500, 20) a logical 22 becomes 44, so x is 1500 - 22 = 1478 and y
  // is 20 - 22 = -2; negative results are kept, not clamped. At (500, 20) it stays 22, giving 489
  // and 9. With the physical 30×20 size the corner is 1500 - 15 = 1485 and 20 - 10 = 10.
  const Case cases[] = {
      // both physical: the rectangle as it stands
      {{500, 0, false}, {30, 24, false}, 510, 5, {500, 0, 30, 24}},
      // a logical size: scaled by the monitor under the pointer, centred on it
      {{0, 0, false}, {22, 22, true}, 1500, 20, {1478, -2, 44, 44}},
      {{0, 0, false}, {22, 22, true}, 500, 20, {489, 9, 22, 22}},
      // no monitor under the pointer: scale 1
      {{0, 0, false}, {22, 22, true}, -50, 20, {-61, 9, 22, 22}},
      // a logical position with a physical size: the size unchanged, centred
      {{3, 3, true}, {30, 20, false}, 1500, 20, {1485, 10, 30, 20}},
  };
  for (const auto& c : cases) {
    TrayEvent e;
    e.x = c.x;
    e.y = c.y;
    e.rect_position = c.position;
    e.rect_size = c.size;
    auto r = tray::tray_rect(handle(), e);
    EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{c.rect.x, c.rect.y, c.rect.width, c.rect.height}))
        << c.x;
  }
}

TEST_F(Tray, OnlyTheExactQuitItemEndsTheProgramWithZero) {
  start();
  // Near misses: the id is matched with its case and without trimming, and an empty one matches
  // nothing.
  for (const char* other : {"Quit", "quit ", " quit", "", "quit\n"}) {
    choose(other);
    EXPECT_FALSE(app->exit_status()) << other;
  }
  choose("quit");
  // A status of zero is a value here; until Quit is chosen there is none at all.
  EXPECT_EQ(app->exit_status(), 0);
}

TEST_F(Tray, BadgeSetsAndRemovesTheTitle) {
  start();
  struct Case {
    uint32_t count;
    std::optional<std::string> title;
  };
  // Zero removes the title instead of showing "0". The largest unsigned 32-bit count must not turn
  // negative, and 1000 is written without a separator. The last zero leaves no title, so that the
  // failing update below would be noticed if it set one.
  for (const auto& [count, title] : {Case{7, "7"}, Case{0, std::nullopt}, Case{4294967295u, "4294967295"},
                                     Case{1000, "1000"}, Case{0, std::nullopt}}) {
    tray::tray_update_badge(handle(), count);
    EXPECT_EQ(icon()->title, title) << count;
  }
  // A failing desktop changes nothing and is not reported.
  backend->fail_next("tray-update:main-tray", "panel gone");
  tray::tray_update_badge(handle(), 3);
  EXPECT_FALSE(icon()->title);
}

TEST_F(Tray, RecordingSwapsTheImagesWithoutTemplateMode) {
  start();
  tray::tray_set_recording_icon(handle(), true);
  EXPECT_TRUE(same(icon()->image, shipped("tray-recording.png")));
  // Template mode was on at creation. The first swap turns it off, and going back to the idle
  // image does not turn it on again.
  EXPECT_FALSE(icon()->icon_as_template);
  tray::tray_set_recording_icon(handle(), false);
  EXPECT_TRUE(same(icon()->image, shipped("tray-idle.png")));
  EXPECT_FALSE(icon()->icon_as_template);
}

TEST_F(Tray, AnUnreadableRecordingImageLeavesTheIconAsItWas) {
  start();
  // Three ways to lose the image: no file, a file that is no PNG, and a PNG cut in half. They are
  // applied after start(), so the file has to be read when the command runs.
  for (const char* spoil : {"remove", "garbage", "truncate"}) {
    fs::path file = resources / "icons" / "tray-recording.png";
    // Read from the source tree, since the copy in the test's folder is already gone or spoiled
    // after the first round.
    std::string bytes = testing_support::read_text(kShippedIcons / "tray-recording.png");
    // Removing a file that is not there returns false and does not throw, so the second round
    // passes here although the first left no file.
    fs::remove(file);
    // Wrapped in a string_view because == on two char pointers compares addresses, not text.
    if (std::string_view(spoil) == "garbage") testing_support::write_text(file, "not an image");
    if (std::string_view(spoil) == "truncate") testing_support::write_text(file, bytes.substr(0, bytes.size() / 2));
    tray::tray_set_recording_icon(handle(), true);
    // Both parts are checked because image and template flag change together on success; a failed
    // load may change neither.
    EXPECT_TRUE(same(icon()->image, shipped("tray-idle.png"))) << spoil;
    EXPECT_TRUE(icon()->icon_as_template) << spoil;
  }
}

TEST_F(Tray, WithoutTheIdleImageTheWindowIconServesAsTemplate) {
  // Has to come before start(), which is when the idle image is chosen.
  fs::remove(resources / "icons" / "tray-idle.png");
  start();
  auto item = icon();
  ASSERT_TRUE(item);
  EXPECT_TRUE(same(item->image, handle().default_window_icon()));
  EXPECT_TRUE(item->icon_as_template);
}

TEST_F(Tray, WithoutAnyImageOrAfterAFailedCreationThereIsNoIconAndTheCommandsDoNothing) {
  for (int round = 0; round < 2; ++round) {
    // A new backend for each round, so that the second starts without tray items or armed failures
    // of the first.
    backend = std::make_shared<framework::ModelBackend>();
    testing::internal::CaptureStderr();
    if (round == 0) {
      // The file stays removed for the second round too. There the default window icon takes its
      // place, so creation gets as far as the backend and meets the failure armed for it.
      fs::remove(resources / "icons" / "tray-idle.png");
      start(framework::RgbaImage{});
    } else {
      backend->fail_next("tray:main-tray", "no status area");
      start();
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The first round matches the beginning of the message, as the reason after it varies with the
    // missing file; the second matches the whole line.
    EXPECT_NE(err.find(round == 0 ? "[Tray] Failed to create tray icon: no tray image: "
                                  : "[Tray] Failed to create tray icon: no status area\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(icon());
    EXPECT_EQ(framework::tray_by_id(handle(), "main-tray"), nullptr);
    // With no icon to act on, the commands must return quietly and must not create one.
    tray::tray_update_badge(handle(), 4);
    tray::tray_set_recording_icon(handle(), true);
    EXPECT_FALSE(icon());
  }
}

// --- The real program in a desktop panel ---------------------------------------------------

struct Panel : testing::Test {
  // The order matters: bus, then watcher, then program, so that a panel is already there when the
  // program makes its icon. A missing bus or gdbus skips the test, while a watcher or program that
  // does not come up fails it.
  void SetUp() override {
    if (!bus.ready()) GTEST_SKIP() << bus.why_not();
    if (testing_support::sh("command -v gdbus").code != 0) GTEST_SKIP() << "gdbus is not installed";
    watcher.emplace(bus.address());
    ASSERT_TRUE(watcher->ready());
    program.emplace(std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(watcher->wait_for_items(1, 60s)) << program->stderr_text();
    // The name the icon registered under, which call() uses as its destination on the bus.
    item = watcher->items().front();
  }

  // gdbus's answer to a call on the item's object `path`.
  testing_support::ShellResult call(const std::string& path, const std::string& method_and_args) {
    // Standard error is merged into the output, so a refused call can be read there as well as
    // from its code. The arguments reach the shell as they are: callers must quote what it would
    // interpret, such as '<0>', which would otherwise be a redirection.
    return testing_support::sh("gdbus call --address '" + bus.address() + "' --dest '" + item + "' --object-path " +
                               path + " --method " + method_and_args + " 2>&1");
  }
  std::string property(const std::string& name) {
    return call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + name).out;
  }

  // Members are destroyed in reverse order, so the program ends before the watcher, and the
  // watcher before the bus both are connected to.
  testing_support::MessageBus bus;
  std::optional<testing_support::FakeStatusWatcher> watcher;
  std::optional<testing_support::HeadlessSession> program;
  std::string item;
};

TEST_F(Panel, ShowsTheIconItsMenuAndItsBadge) {
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;
  EXPECT_EQ(watcher->items().size(), 1u);  // only the icon with a menu
  EXPECT_EQ(property("Title"), "(<'Tessivar'>,)\n");
  // False tells the panel that a plain click activates the item and does not just open its menu.
  EXPECT_EQ(property("ItemIsMenu"), "(<false>,)\n");
  EXPECT_EQ(property("Menu"), "(<objectpath '/MenuBar'>,)\n");
  EXPECT_EQ(property("XAyatanaLabel"), "(<''>,)\n");

  // The idle image as ARGB32, most significant byte first.
  std::string pixmap = property("IconPixmap");
  // One pixmap of 32 by 32 pixels, followed by its bytes as gdbus prints them. The loop below
  // collects the hex values into 32 × 32 × 4 = 4096 bytes.
  ASSERT_TRUE(pixmap.starts_with("(<[(32, 32, [")) << pixmap.substr(0, 200);
  std::string argb;
  static const std::regex byte("0x([0-9a-f]{2})");
  for (auto it = std::sregex_iterator(pixmap.begin(), pixmap.end(), byte); it != std::sregex_iterator(); ++it)
    argb.push_back(static_cast<char>(std::stoi((*it)[1].str(), nullptr, 16)));
  auto idle = shipped("tray-idle.png");
  // The sizes must agree before the loop, which indexes both buffers with the same offset.
  ASSERT_EQ(argb.size(), idle.rgba.size());
  bool opaque_seen = false;
  // The file's pixels are red, green, blue, alpha; the panel wants alpha first, so offsets 3, 0,
  // 1, 2 are compared with four bytes in a row.
  for (size_t i = 0; i < argb.size(); i += 4) {
    ASSERT_EQ(argb.substr(i, 4), (std::string{idle.rgba[i + 3], idle.rgba[i], idle.rgba[i + 1], idle.rgba[i + 2]}))
        << "pixel " << i / 4;
    opaque_seen = opaque_seen || idle.rgba[i + 3] != 0;
  }
  // Guards against an idle image that is wholly transparent, for which the comparison would say
  // little. Any alpha above zero counts.
  EXPECT_TRUE(opaque_seen);

  // Asks for the root entry 0 at unlimited depth (-1) with all properties (an empty list). The
  // `--` keeps gdbus from reading -1 as an option.
  auto layout = call("/MenuBar", "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  ASSERT_EQ(layout.code, 0) << layout.out;
  EXPECT_NE(layout.out.find("(0, {'children-display': <'submenu'>}, [<(1, {'type': <'separator'>}, @av [])>, "
                            "<(2, {'label': <'Quit Tessivar'>, 'enabled': <true>}, @av [])>])"),
            std::string::npos)
      << layout.out;
  EXPECT_NE(call("/MenuBar", "com.canonical.dbusmenu.GetLayout -- 9 -1 '[]'").code, 0);

  ASSERT_TRUE(testing_support::ok_of(program->call("tray_update_badge", json::obj({{"count", 7}}))).is_null());
  EXPECT_EQ(property("XAyatanaLabel"), "(<'7'>,)\n");
  // The label change is sent as a signal, which may arrive after the command has been answered,
  // hence the wait. Reading the property above does not depend on it.
  ASSERT_TRUE(watcher->wait_for_labels(1, 60s));
  EXPECT_EQ(watcher->labels(), std::vector<std::string>{"7"});
  ASSERT_TRUE(testing_support::ok_of(program->call("tray_update_badge", json::obj({{"count", 0}}))).is_null());
  EXPECT_EQ(property("XAyatanaLabel"), "(<''>,)\n");
}

TEST_F(Panel, ActivateOpensThePopoverAndQuitEndsTheProgram) {
  auto activate = call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate 100 10");
  ASSERT_EQ(activate.code, 0) << activate.out;
  ASSERT_TRUE(program->wait_for_events("menubar:opened", 1, 60s)) << program->stderr_text();
  // A right click is the panel's own menu: the popover stays as it is.
  ASSERT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu 100 10").code, 0);

  // A click on the separator or an unknown entry does nothing.
  ASSERT_EQ(call("/MenuBar", "com.canonical.dbusmenu.Event 1 clicked '<0>' 0").code, 0);
  // An unknown entry is refused with an error, whereas the separator, being a real entry, accepts
  // the click and does nothing.
  EXPECT_NE(call("/MenuBar", "com.canonical.dbusmenu.Event 5 clicked '<0>' 0").code, 0);
  // Gives a wrongly accepted click half a second to end the program; no value means it is still
  // running.
  EXPECT_FALSE(program->wait_for_exit(500ms));
  auto quit = call("/MenuBar", "com.canonical.dbusmenu.Event 2 clicked '<0>' 0");
  EXPECT_EQ(quit.code, 0) << quit.out;
  EXPECT_EQ(program->wait_for_exit(60s), 0);
  // Counted after the program has ended, so a second opening caused by the right click would show
  // here.
  EXPECT_EQ(program->events_named("menubar:opened").size(), 1u);
}

// The windowed program, whose tray icon is the only way to its popover,
// says once on standard error when no panel can show the icon (no status
// notifier watcher on its session bus), and nothing of it when one can.
struct WindowedTray : testing::TestWithParam<bool> {};

TEST_P(WindowedTray, SaysOnceWhenNoPanelCanShowTheIcon) {
  const bool panel = GetParam();
  testing_support::DesktopProgram desktop;
  if (auto why = desktop.why_not(); !why.empty()) GTEST_SKIP() << why;
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  std::optional<testing_support::FakeStatusWatcher> watcher;
  if (panel) {
    // The watcher must be on the bus before the program starts, or the program could report a
    // missing panel.
    watcher.emplace(bus.address());
    ASSERT_TRUE(watcher->ready());
  }
  ASSERT_TRUE(
      desktop.start(testing_support::DesktopProgram::built_program(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  const std::string said =
      "[Tray] The tray icon and its popover are not shown: no status notifier watcher on the session bus\n";
  // Counts the full line. Each search starts one character past the last hit, so the loop moves on
  // and ends at the first miss.
  auto times_said = [&] {
    const std::string err = desktop.stderr_text();
    size_t times = 0;
    for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
    return times;
  };
  // The icon is made once the main window shows; registered, or said.
  if (panel)
    ASSERT_TRUE(watcher->wait_for_items(1, 60s)) << desktop.stderr_text();
  else
    ASSERT_TRUE(testing_support::within(60s, [&] { return times_said() > 0; })) << desktop.stderr_text();
  // Leaves time for a second message, or for a wrong one with a panel present, before the count is
  // taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(times_said(), panel ? 0u : 1u) << desktop.stderr_text();
  // Having no panel is reported but is not a reason to end.
  EXPECT_TRUE(desktop.running());
}

INSTANTIATE_TEST_SUITE_P(Desktop, WindowedTray, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the two cases in the test list, which would otherwise be
                           // numbered.
                           return info.param ? "WithAPanel" : "WithoutAPanel";
                         });

TEST(TrayBridge, InjectedClicksAndMenuChoicesReachTheIcon) {
  testing_support::HeadlessSession program;
  using testing_support::error_of;
  using testing_support::ok_of;
  auto inject = [&](json::Value line) { return program.request(std::move(line)); };
  // A press is answered with null like any other click. The next request gives neither button nor
  // state, and as it opens the popover these default to the release of the left button.
  EXPECT_TRUE(ok_of(inject(json::obj({{"inject", "tray-click"}, {"tray", "main-tray"}, {"state", "down"}}))).is_null());
  EXPECT_TRUE(ok_of(inject(json::obj({{"inject", "tray-click"}, {"tray", "main-tray"}, {"x", 100}, {"y", 10}})))
                  .is_null());
  ASSERT_TRUE(program.wait_for_events("menubar:opened", 1, 60s));
  // Bad requests come back as errors and the program goes on: an unknown button, a click without a
  // tray and a menu choice without an item.
  EXPECT_EQ(error_of(inject(json::obj({{"inject", "tray-click"}, {"tray", "main-tray"}, {"button", "thumb"}}))),
            "unknown button `thumb`");
  EXPECT_EQ(error_of(inject(json::obj({{"inject", "tray-click"}}))), "`tray` names the tray icon");
  EXPECT_EQ(error_of(inject(json::obj({{"inject", "menu"}}))), "`item` must be a string");
  // The commands answer null; a count that is no unsigned 32-bit integer is refused.
  EXPECT_TRUE(ok_of(program.call("tray_update_badge", json::obj({{"count", 4294967295u}}))).is_null());
  EXPECT_TRUE(ok_of(program.call("tray_set_recording_icon", json::obj({{"recording", true}}))).is_null());
  EXPECT_NE(error_of(program.call("tray_update_badge", json::obj({{"count", -1}}))).find("count"), std::string::npos);
  // The wrong case is still answered with null, since the choice was delivered; that nothing acts
  // on it shows in the program not ending.
  EXPECT_TRUE(ok_of(inject(json::obj({{"inject", "menu"}, {"item", "Quit"}}))).is_null());
  EXPECT_FALSE(program.wait_for_exit(500ms));
  EXPECT_TRUE(ok_of(inject(json::obj({{"inject", "menu"}, {"item", "quit"}}))).is_null());
  EXPECT_EQ(program.wait_for_exit(60s), 0);
}

}  // namespace
