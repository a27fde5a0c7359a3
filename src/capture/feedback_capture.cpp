/*
 * Produces the screenshot in two stages: a task on the main thread resolves the window's label to
 * a native id and scale, then a blocking task grabs and encodes the pixels. The calling thread
 * waits for both, so it must not be the main thread, which has to stay free to run the first task.
 */
#include "capture/feedback_capture.hpp"

#include <future>
#include <memory>

#include "core/saturating.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/blocking_wait.hpp"

namespace feedback_capture {

json::Value to_json(const FeedbackScreenshot& shot) {
  return json::obj({{"pngBase64", shot.png_base64}, {"width", shot.width}, {"height", shot.height}});
}

// For example, 100.25 points at scale 2 give 200.5 and so 201 pixels, while a zero side becomes 1.
std::pair<uint32_t, uint32_t> requested_size(double width_points, double height_points, double scale) {
  auto side = [](double v) { return std::max<uint32_t>(1, core::saturating_round<uint32_t>(v)); };
  return {side(width_points * scale), side(height_points * scale)};
}

Result<CaptureTarget> capture_target(const framework::AppHandle& app, framework::Window& window) {
  auto id = app.backend().native_window_id(window);
  if (!id) return fail("Could not identify the Tessivar window: " + id.error());
  // Zero counts as no window, even though the backend reported success.
  if (*id == 0) return fail("Could not identify the Tessivar window.");
  return CaptureTarget{*id, window.scale_factor()};
}

Result<FeedbackScreenshot> capture_feedback_screenshot(const framework::AppHandle& app, const std::string& window_label) {
  // The promise travels with the main thread's task: a task dropped unrun
  // (the loop ended) breaks it, which is the closed channel.
  auto channel = std::make_shared<std::promise<Result<CaptureTarget>>>();
  auto answer = channel->get_future();
  auto posted = app.run_on_main_thread([app, window_label, channel] {
    auto window = app.get_window(window_label);
    channel->set_value(window ? capture_target(app, *window)
                              : Result<CaptureTarget>(fail("Could not identify the Tessivar window: window not found")));
  });
  if (!posted) return fail("Could not inspect the Tessivar window: " + posted.error());
  // With this reference kept, a discarded task would not break the promise and the wait below
  // would never end.
  channel.reset();
  auto target = [&]() -> Result<CaptureTarget> {
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("Could not inspect the Tessivar window: channel closed");
    }
  }();
  if (!target) return fail(target.error());

  auto shot = framework::run_blocking_and_wait<Result<FeedbackScreenshot>>(
      app.runtime(), [t = *target] { return x11::capture(t.window, t.scale); });
  // This failure concerns the blocking task itself; the capture's own error is inside the result
  // returned next.
  if (!shot) return fail("capture join: " + shot.error());
  return std::move(*shot);
}

}  // namespace feedback_capture
