/*
 * Keeps one popover window and decides when and where it shows. A tray click enters at
 * toggle_menubar_window, which fetches or creates the window, finds the monitor under the icon,
 * has place() compute the position, then shows the window and tells the page where the icon lies.
 * Clicks, focus losses and hide requests all go through one visibility controller. Sizes are held
 * in points and multiplied by the scale factor where physical pixels are needed.
 */
#include "shell/menubar_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/saturating.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace menubar_window {

namespace {

constexpr double kWidth = 336;
constexpr double kInitialHeight = 188;
constexpr double kMaxHeight = 520;
constexpr double kMargin = 8;
constexpr double kGap = 4;
constexpr double kAnchorMin = 14;
// 322 is 336 - 14, so the anchor keeps the same distance from both sides of the popover.
constexpr double kAnchorMax = 322;
// The right and bottom edges are excluded, so a point on the border between two adjacent monitors
// belongs to only one of them.
bool contains(const framework::Monitor& m, double cx, double cy) {
  return m.position.x <= cx && cx < m.position.x + static_cast<double>(m.size.width) && m.position.y <= cy &&
         cy < m.position.y + static_cast<double>(m.size.height);
}

MonitorArea area_of(const framework::Monitor& m) {
  return {static_cast<double>(m.position.x), static_cast<double>(m.position.y), static_cast<double>(m.size.width),
          m.scale_factor};
}

}  // namespace

VisibilityController& visibility() {
  static VisibilityController controller;
  return controller;
}

Result<std::shared_ptr<framework::Window>> ensure_menubar_window(const framework::AppHandle& app) {
  if (auto existing = app.get_window(kLabel)) return existing;
  return create_menubar_window(app);
}

Result<std::shared_ptr<framework::Window>> create_menubar_window(const framework::AppHandle& app) {
  framework::WindowSettings settings;
  settings.label = kLabel;
  settings.url = "menubar";
  settings.title = "";
  settings.inner_size = {kWidth, kInitialHeight};
  // Stays hidden until toggle_menubar_window has positioned it; otherwise it could appear in the
  // wrong place first.
  settings.visible = false;
  settings.decorations = false;
  settings.transparent = true;
  settings.always_on_top = true;
  settings.focus = false;
  auto window = app.create_window(std::move(settings));
  if (!window) return window;
  apply_menubar_window_overrides(**window);
  (*window)->on_event(handle_window_event);
  return window;
}

void apply_menubar_window_overrides(framework::Window& window) {
  using framework::NativeOverride;
  const NativeOverride overrides[] = {NativeOverride::level(25), NativeOverride::collection_behavior(0x51),
                                      NativeOverride::shadow(true), NativeOverride::movable(false)};
  (void)window.apply_native_overrides(overrides);
}

MonitorArea monitor_containing_tray(const framework::AppHandle& app, const framework::Window& window,
                                    const TrayRect& rect) {
  double cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  for (const auto& m : app.backend().monitors())
    if (contains(m, cx, cy)) return area_of(m);
  if (auto current = window.current_monitor()) return area_of(*current);
  double s = window.scale_factor();
  // The negated test also catches NaN. The substitute monitor is 1440 points wide at the origin,
  // which is 2880 physical pixels at scale 2.
  if (!(s > 0)) s = 2.0;
  return {0, 0, 1440 * s, s};
}

Placement place(const MonitorArea& a, const TrayRect& rect) {
  double s = a.scale;
  double left = a.x + kMargin * s;
  // On a monitor narrower than the popover and its margins this limit would fall below `left`, and
  // std::clamp needs ordered limits.
  double right = std::max(a.x + a.width - kWidth * s - kMargin * s, left);
  double cx = rect.x + rect.width / 2;
  // At scale 2 on a monitor at x 0 that is 2880 wide, an icon centred at 2724 asks for x 2388 but
  // is held at 2192; anchor_x is then (2724 - 2192) / 2 = 266.
  double x = std::clamp(cx - (kWidth / 2) * s, left, right);
  double y = std::max(rect.y + rect.height + kGap * s, a.y + kMargin * s);
  Placement p;
  p.x = core::saturating_round<int32_t>(x);
  p.y = core::saturating_round<int32_t>(y);
  p.anchor_x = std::clamp((cx - p.x) / std::max(s, std::ldexp(1.0, -52)), kAnchorMin, kAnchorMax);
  return p;
}

void toggle_menubar_window(const framework::AppHandle& app, const TrayRect& rect) {
  auto window = ensure_menubar_window(app);
  if (!window) return;
  framework::Window& w = **window;
  if (w.is_visible()) {
    (void)w.hide();
    visibility().record_hidden();
    return;
  }
  // Without this check, a click whose focus change had just hidden the popover could open it
  // again.
  if (visibility().is_within_race_guard(timeutil::instant())) return;
  Placement p = place(monitor_containing_tray(app, w, rect), rect);
  // A successful menubar_hide leaves its mark set, so it is cleared before the popover shows
  // again.
  visibility().cancel_explicit_hide();
  if (!w.set_position({p.x, p.y})) return;
  if (!w.show()) return;
  (void)w.set_focus();
  (void)app.emit(kOpenedEvent, json::obj({{"anchorX", p.anchor_x}}));
}

void handle_window_event(framework::Window& window, const framework::WindowEvent& event) {
  if (event.kind != framework::WindowEvent::Kind::Focused || event.focused) return;
  if (!window.is_visible()) return;
  if (visibility().should_handle_focus_loss_at(timeutil::instant())) (void)window.hide();
}

Status menubar_hide(const framework::AppHandle& app) {
  auto window = app.get_window(kLabel);
  if (!window) return {};
  // Marked before the hide, so that a focus loss caused by it already finds the mark; a failed
  // hide takes the mark back.
  visibility().mark_explicit_hide();
  if (auto st = window->hide(); !st) {
    visibility().cancel_explicit_hide();
    return st;
  }
  return {};
}

Status menubar_set_content_height(const framework::AppHandle& app, double height) {
  if (!std::isfinite(height)) return fail("content height must be finite");
  auto window = app.get_window(kLabel);
  if (!window) return {};
  double s = window->scale_factor();
  if (!(s > 0)) s = 1.0;
  double room = kMaxHeight;
  if (auto monitor = window->current_monitor()) {
    if (auto pos = window->outer_position()) {
      // Points left between the popover's top and the monitor's bottom margin: at scale 2, height
      // 1600 and top 1300 this is (1600 - 1300 - 16) / 2 = 142.
      room = (monitor->position.y + static_cast<double>(monitor->size.height) - pos->y - kMargin * s) / s;
      room = std::max(room, 1.0);
    }
  }
  // Both limits shrink with the room, which keeps them ordered: with 142 points left, any
  // requested height becomes 142.
  double h = std::clamp(height, std::min(kInitialHeight, room), std::min(kMaxHeight, room));
  return window->set_size({kWidth, h});
}

}  // namespace menubar_window
