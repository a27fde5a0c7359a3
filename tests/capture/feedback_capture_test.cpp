/*
 * Takes real screenshots of a window on a private X server and checks the PNG that comes back,
 * pixel colour included. The test draws the window over its own X connection, and the model
 * backend hands its id to the capture code as the native handle of "main". The capture runs on a
 * worker thread while the test thread pumps the app. The size rule is checked on its own, without
 * a server.
 */
#include "capture/feedback_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

// Last: the X headers define macros our headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each side is multiplied by the scale, rounded and then kept between 1 and the largest 32-bit
// value: 0.2 at scale 1 rounds to 0 and becomes 1, and 1e12 becomes 4294967295.
TEST(FeedbackCapture, RequestedSizeRule) {
  struct Case {
    double w, h, scale;
    uint32_t want_w, want_h;
  } cases[] = {
      {440, 196, 2.0, 880, 392},
      {333, 100, 1.5, 500, 150},  // 499.5 rounds away from zero
      {0, 0, 2.0, 1, 1},
      {0.2, 0.4, 1.0, 1, 1},
      {1e12, 1, 1.0, 4294967295u, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feedback_capture::requested_size(c.w, c.h, c.scale), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " @" << c.scale;
}

// Only names with the capture's prefix count, since other code may use the same folder. A missing
// or unreadable folder counts as nothing left, because the iterator made with an error code then
// starts at its end.
bool no_temporaries_left() {
  auto base = files::private_temp_base();
  if (!base) return true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*base, ec))
    if (e.path().filename().string().starts_with("tessivar-feedback-")) return false;
  return true;
}

// A colour and its pixel in a 24-bit TrueColor visual.
constexpr unsigned long kColour = 0x3366cc;

struct Screenshot : ::testing::Test {
  testing_support::XServer server;
  Display* client = nullptr;
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  std::optional<framework::App> app;

  void SetUp() override {
    // A skip or failure here still runs TearDown, which is why that checks the client for null.
    if (!server.ready()) GTEST_SKIP() << server.why_not();
    // The server may not accept connections at once; the pauses allow about ten seconds.
    for (int i = 0; i < 100 && !client; ++i) {
      client = XOpenDisplay(server.display().c_str());
      if (!client) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(client, nullptr) << "cannot open " << server.display();
    ::setenv("DISPLAY", server.display().c_str(), 1);
    framework::Context context;
    framework::WindowSettings main;
    main.label = "main";
    context.config.windows.push_back(main);
    framework::Builder b;
    app.emplace(std::move(*b.build(std::move(context), backend)));
    app->start([](const framework::AppHandle&, const framework::RunEvent&) {});
  }
  void TearDown() override {
    if (client) XCloseDisplay(client);
    ::unsetenv("DISPLAY");
  }

  // The window gets the test colour as its background, so its pixels are known without any
  // drawing.
  Window map_window(unsigned w, unsigned h) {
    Window win = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, w, h, 0, 0, kColour);
    XMapWindow(client, win);
    XSync(client, False);
    // Mapped once the server says so; the background is painted by then.
    for (int i = 0; i < 100; ++i) {
      // Polls for about two seconds at most and then goes on regardless; a window still unmapped
      // would show up as a failure in the test that uses it.
      XWindowAttributes a{};
      XGetWindowAttributes(client, win, &a);
      if (a.map_state == IsViewable) break;
      std::this_thread::sleep_for(20ms);
    }
    // Paints the background once more, and the sync waits until the server has done it, because
    // the capture reads the window over another connection.
    XClearWindow(client, win);
    XSync(client, False);
    return win;
  }

  // Blocks until the capture is done. Pumping here lets work that the worker hands to the app's
  // loop run; the join comes before the answer is read.
  Result<feedback_capture::FeedbackScreenshot> take() {
    std::optional<Result<feedback_capture::FeedbackScreenshot>> answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer.emplace(feedback_capture::capture_feedback_screenshot(app->handle(), "main"));
      done = true;
    });
    // After 60 seconds the pumping stops, but the join still waits for the worker.
    app->pump_until([&] { return done.load(); }, 60s);
    worker.join();
    return std::move(*answer);
  }
};

TEST_F(Screenshot, CapturesTheWindowAsPng) {
  Window win = map_window(440, 196);
  backend->set_native_window_id("main", static_cast<uint32_t>(win));
  auto shot = take();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 440u);
  EXPECT_EQ(shot->height, 196u);
  EXPECT_EQ(feedback_capture::to_json(*shot).dump().substr(0, 13), R"({"pngBase64":)");
  auto png = text::base64_decode(shot->png_base64);
  ASSERT_TRUE(png);
  fs::path file = testing_support::test_home() / "shot.png";
  testing_support::write_text(file, *png);
  auto check = proc::run(proc::Command("pngcheck", {file.string()}), 30s);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->status.success()) << check->out << check->err;
  // The pixel at (10, 10), through a decoder of its own.
  auto ppm = proc::run(proc::Command("pngtopnm", {file.string()}), 30s);
  ASSERT_TRUE(ppm);
  ASSERT_TRUE(ppm->status.success()) << ppm->err;
  const std::string header = "P6\n440 196\n255\n";
  ASSERT_TRUE(ppm->out.starts_with(header)) << ppm->out.substr(0, 20);
  // A P6 image stores three bytes per pixel, row by row: row 10, column 10 is pixel 4410, so its
  // red byte lies 13230 bytes after the header.
  size_t at = header.size() + (10 * 440 + 10) * 3;
  ASSERT_GT(ppm->out.size(), at + 2);
  // Red, green and blue of the window's colour; swapped channels would put 0xcc first.
  EXPECT_EQ(static_cast<unsigned char>(ppm->out[at]), 0x33);
  EXPECT_EQ(static_cast<unsigned char>(ppm->out[at + 1]), 0x66);
  EXPECT_EQ(static_cast<unsigned char>(ppm->out[at + 2]), 0xcc);
  EXPECT_TRUE(no_temporaries_left());
}

TEST_F(Screenshot, FailuresAnswerTheirTexts) {
  // No native handle.
  auto none = take();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not identify the Tessivar window: window has no native handle");

  // A destroyed window; the X error it causes never ends the process.
  Window win = map_window(50, 50);
  backend->set_native_window_id("main", static_cast<uint32_t>(win));
  XDestroyWindow(client, win);
  // Makes sure the server has destroyed the window before the capture asks for it by its old id.
  XSync(client, False);
  auto gone = take();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The Tessivar window is not available to capture.");

  // No display at all.
  ::unsetenv("DISPLAY");
  // The id of the destroyed window is still set, so this error also shows that the display is
  // checked before the window.
  auto headless = take();
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(), "Could not capture the screen: no X display (DISPLAY is not set).");
  EXPECT_TRUE(no_temporaries_left());
}

}  // namespace
