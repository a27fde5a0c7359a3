#pragma once
// The menubar popover: a small borderless window with the page "menubar",
// opened under the tray icon by a left click and closed by the next click, by
// losing the focus or by the page. Created at the first tray click and then
// only shown and hidden.
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "framework/overlay_visibility.hpp"
#include "framework/types.hpp"

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

namespace menubar_window {

inline constexpr const char* kLabel = "menubar";
inline constexpr const char* kOpenedEvent = "menubar:opened";

// A tray icon's rectangle, physical pixels.
struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A monitor's full frame (physical) and its scale factor.
struct MonitorArea {
  double x = 0, y = 0, width = 0;
  double scale = 1.0;
};

using VisibilityController = overlay::VisibilityController;

// The process's controller.
VisibilityController& visibility();

Result<std::shared_ptr<framework::Window>> ensure_menubar_window(const framework::AppHandle& app);
Result<std::shared_ptr<framework::Window>> create_menubar_window(const framework::AppHandle& app);
void apply_menubar_window_overrides(framework::Window& window);
MonitorArea monitor_containing_tray(const framework::AppHandle& app, const framework::Window& window,
                                    const TrayRect& rect);
// Main thread.
void toggle_menubar_window(const framework::AppHandle& app, const TrayRect& rect);
// The window-event handler of the popover: acts on focus loss only.
void handle_window_event(framework::Window& window, const framework::WindowEvent& event);

Status menubar_hide(const framework::AppHandle& app);
Status menubar_set_content_height(const framework::AppHandle& app, double height);

// The placement of a popover under `rect` on `area`: top-left corner in
// physical pixels and the icon's centre in points from the popover's left.
struct Placement {
  int32_t x = 0, y = 0;
  double anchor_x = 0;
};
Placement place(const MonitorArea& area, const TrayRect& rect);

}  // namespace menubar_window
