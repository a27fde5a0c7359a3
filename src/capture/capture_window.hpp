#pragma once
// The quick-capture window: a small floating panel with the page "capture",
// centred on the monitor under the pointer, built on first use and then only
// shown and hidden. Opening it remembers the application in front (unless one
// is remembered already); hiding it hands the focus back.
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "framework/overlay_visibility.hpp"

namespace framework {
class AppHandle;
class Window;
struct Monitor;
}  // namespace framework

namespace capture_window {

inline constexpr const char* kLabel = "capture";
inline constexpr const char* kOpenedEvent = "capture:opened";

using VisibilityController = overlay::VisibilityController;
// The process's arbiter.
VisibilityController& visibility();

Result<std::shared_ptr<framework::Window>> ensure_capture_window(const framework::AppHandle& app);
// Main thread.
void show_capture_window_inner(const framework::AppHandle& app, framework::Window& window);
Status hide_capture_window(const framework::AppHandle& app, framework::Window& window, bool explicit_hide);
// Queues the toggle to the main thread (the shortcut's handler records the
// frontmost application first).
Status toggle_capture_window(const framework::AppHandle& app);
// Queues `action` with the window (built when missing) to the main thread; a
// failed build ends the task silently.
Status with_capture_window(const framework::AppHandle& app, std::function<void(framework::Window&)> action);

// Where the window's top-left corner goes, physical pixels.
struct Position {
  int32_t x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
Position capture_window_position(const framework::AppHandle& app, const framework::Window& window);

// The commands: show answers null at once; hide answers null or the hide's
// error text.
void capture_window_show(const framework::AppHandle& app);
Status capture_window_hide(const framework::AppHandle& app);

}  // namespace capture_window
