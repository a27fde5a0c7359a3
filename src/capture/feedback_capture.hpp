#pragma once
// A picture of the calling window for a feedback report: the window is
// identified on the main thread, captured at its pixel size on the blocking
// pool, and answered as base64 PNG text with its size.
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

namespace feedback_capture {

struct FeedbackScreenshot {
  std::string png_base64;
  uint32_t width = 0;
  uint32_t height = 0;
};
json::Value to_json(const FeedbackScreenshot& shot);

// The native window and its scale factor, handed from the main thread to the
// capture.
struct CaptureTarget {
  uint32_t window = 0;
  double scale = 1.0;
};

// The image size asked for a frame in points at a scale: each side rounded
// half away from zero, at least 1, at most 4294967295.
std::pair<uint32_t, uint32_t> requested_size(double width_points, double height_points, double scale);

// Main thread only.
Result<CaptureTarget> capture_target(const framework::AppHandle& app, framework::Window& window);

// Body of the `capture_feedback_screenshot` command for the calling window.
Result<FeedbackScreenshot> capture_feedback_screenshot(const framework::AppHandle& app, const std::string& window_label);

namespace x11 {
// Blocking: captures the X window `window` (no pointer) on a connection of
// its own.
Result<FeedbackScreenshot> capture(uint32_t window, double scale);
}  // namespace x11

}  // namespace feedback_capture
