/*
 * Runs the capture panel's life on screen: building it on demand, placing it, showing and hiding
 * it, and handing the focus back. Shortcut and show command go through with_capture_window, which
 * builds the window on the main thread if needed and then toggles or shows it, while the hide
 * command works directly on an existing window. The paths that hide a window, focus loss included,
 * meet in hide_capture_window. They share one VisibilityController, which must learn of an
 * explicit hide before the window goes away, and the recorded frontmost application, which must be
 * taken before the panel gets the focus.
 */
#include "capture/capture_window.hpp"

#include <algorithm>

#include "core/saturating.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/frontmost.hpp"

namespace capture_window {

namespace {

constexpr double kWidth = 440;
constexpr double kHeight = 196;
constexpr double kMargin = 16;

struct Area {
  double x = 0, y = 0, width = 0, height = 0, scale = 1;
};

Area area_of(const framework::Monitor& m) {
  return {static_cast<double>(m.position.x), static_cast<double>(m.position.y), static_cast<double>(m.size.width),
          static_cast<double>(m.size.height), m.scale_factor};
}

// Right and bottom edges are exclusive, so a pointer on the border of two adjacent monitors
// matches only one. The 64-bit sums keep a far-off monitor from overflowing.
bool contains(const framework::Monitor& m, const framework::PhysicalPosition& p) {
  return m.position.x <= p.x && p.x < m.position.x + static_cast<int64_t>(m.size.width) && m.position.y <= p.y &&
         p.y < m.position.y + static_cast<int64_t>(m.size.height);
}

// The pointer's monitor wins; a pointer that is unknown or on no monitor falls through to the
// window's own.
Area chosen_area(const framework::AppHandle& app, const framework::Window& window) {
  if (auto pointer = app.backend().cursor_position()) {
    for (const auto& m : app.backend().monitors())
      if (contains(m, *pointer)) return area_of(m);
  }
  if (auto current = window.current_monitor()) return area_of(*current);
  // Nothing known about the desktop: a 1440×900-point area at the origin,
  // at the common scale of 2.
  const double s = 2.0;
  return {0, 0, 1440 * s, 900 * s, s};
}

// The focus-loss handler holds the application weakly: the window belongs to
// the application and must not keep it alive.
void on_window_event(const std::weak_ptr<framework::AppCore>& weak, framework::Window& window,
                     const framework::WindowEvent& event) {
  if (event.kind != framework::WindowEvent::Kind::Focused || event.focused) return;
  if (!window.is_visible()) return;
  // The controller may refuse, so that a focus loss belonging to an explicit hide is not handled
  // as a second hide.
  if (!visibility().should_handle_focus_loss_at(timeutil::instant())) return;
  if (auto core = weak.lock()) (void)hide_capture_window(framework::AppHandle(std::move(core)), window, false);
}

}  // namespace

VisibilityController& visibility() {
  static VisibilityController controller;
  return controller;
}

Result<std::shared_ptr<framework::Window>> ensure_capture_window(const framework::AppHandle& app) {
  if (auto existing = app.get_window(kLabel)) return existing;
  framework::WindowSettings s;
  s.label = kLabel;
  s.url = "capture";
  s.title = "";
  // Built hidden and unfocused, because the show path still has to position it.
  s.visible = false;
  s.focus = false;
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  s.inner_size = {kWidth, kHeight};
  auto created = app.create_window(std::move(s));
  if (!created) return created;
  using framework::NativeOverride;
  const NativeOverride overrides[] = {NativeOverride::level(25), NativeOverride::collection_behavior(0x51),
                                      NativeOverride::shadow(true), NativeOverride::movable(false)};
  (void)(*created)->apply_native_overrides(overrides);
  std::weak_ptr<framework::AppCore> weak = app.shared();
  (*created)->on_event(
      [weak](framework::Window& w, const framework::WindowEvent& e) { on_window_event(weak, w, e); });
  return created;
}

// On the 2880×1800 fallback at scale 2, the panel is 880×392 with a margin of 32, so x is clamped
// to 32..1968 and y to 32..1376, and the centre gives (1000, 704). Taking the larger value for the
// upper bounds keeps the clamp valid on a monitor too small for the panel, which then sits at the
// top-left margin.
Position capture_window_position(const framework::AppHandle& app, const framework::Window& window) {
  const Area a = chosen_area(app, window);
  const double s = a.scale, m = kMargin * s, w = kWidth * s, h = kHeight * s;
  const double low_x = a.x + m, low_y = a.y + m;
  const double high_x = std::max(a.x + a.width - w - m, low_x), high_y = std::max(a.y + a.height - h - m, low_y);
  const double cx = a.x + (a.width - w) / 2, cy = a.y + (a.height - h) / 2;
  return {core::saturating_round<int32_t>(std::clamp(cx, low_x, high_x)),
          core::saturating_round<int32_t>(std::clamp(cy, low_y, high_y))};
}

void show_capture_window_inner(const framework::AppHandle& app, framework::Window& window) {
  if (window.is_visible()) {
    (void)window.set_focus();
    (void)app.emit(kOpenedEvent);
    return;
  }
  // Checked before anything is recorded or moved, so a refused show leaves no trace.
  if (visibility().is_within_race_guard(timeutil::instant())) return;
  frontmost::record_frontmost_if_absent(app);
  const Position p = capture_window_position(app, window);
  visibility().cancel_explicit_hide();
  if (!window.set_position({p.x, p.y})) return;
  if (!window.show()) return;
  (void)window.set_focus();
  (void)app.emit(kOpenedEvent);
}

Status hide_capture_window(const framework::AppHandle& app, framework::Window& window, bool explicit_hide) {
  if (explicit_hide) visibility().mark_explicit_hide();
  if (auto st = window.hide(); !st) {
    // The window is still up, so the mark must not linger and affect later focus losses.
    if (explicit_hide) visibility().cancel_explicit_hide();
    return st;
  }
  if (explicit_hide) visibility().record_hidden();
  frontmost::restore_recorded_frontmost(app);
  return {};
}

Status with_capture_window(const framework::AppHandle& app, std::function<void(framework::Window&)> action) {
  // The task may run after the caller has returned, so it owns copies of the handle and the
  // action.
  return app.run_on_main_thread([app, action = std::move(action)] {
    auto window = ensure_capture_window(app);
    if (!window) return;
    action(**window);
  });
}

Status toggle_capture_window(const framework::AppHandle& app) {
  return with_capture_window(app, [app](framework::Window& window) {
    if (window.is_visible())
      (void)hide_capture_window(app, window, true);
    else
      show_capture_window_inner(app, window);
  });
}

void capture_window_show(const framework::AppHandle& app) {
  (void)with_capture_window(app, [app](framework::Window& window) { show_capture_window_inner(app, window); });
}

Status capture_window_hide(const framework::AppHandle& app) {
  auto window = app.get_window(kLabel);
  if (!window) {
    // An application may have been recorded although no window was ever built, so the focus is
    // handed back here too.
    frontmost::restore_recorded_frontmost(app);
    return {};
  }
  return hide_capture_window(app, *window, true);
}

}  // namespace capture_window
