/*
 * Computes where the island belongs and creates, moves, resizes and shows its one window, found by
 * label. Monitors become logical screens whose vertical axis points up, and the geometry derived
 * from them points down again, as window positions need. A screen with a safe area at its top gets
 * a centred island; otherwise a floating pill sits near the top right of the first screen. Display
 * changes and wakes recompute the place but keep the window's current size.
 */
#include "meetings/notch_window.hpp"

#include <algorithm>
#include <array>

#include "core/diag.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/backend.hpp"

namespace notch_window {

json::Value to_json(const NotchGeometry& g) {
  return json::obj({
      {"x", g.x},
      {"y", g.y},
      {"width", g.width},
      {"height", g.height},
      {"screen_width", g.screen_width},
      {"has_notch", g.has_notch},
  });
}

namespace platform {

namespace {

using framework::NativeOverride;

const std::array<NativeOverride, 4> kNotchOverrides = {
    NativeOverride::level(kStatusWindowLevel),
    NativeOverride::collection_behavior(kIslandCollectionBehavior),
    NativeOverride::shadow(false),
    NativeOverride::movable(false),
};
// Differs from the pinned set only in having a shadow.
const std::array<NativeOverride, 4> kFloatingOverrides = {
    NativeOverride::level(kStatusWindowLevel),
    NativeOverride::collection_behavior(kIslandCollectionBehavior),
    NativeOverride::shadow(true),
    NativeOverride::movable(false),
};

void apply_overrides(framework::Window& window, bool pinned) {
  if (pinned)
    apply_notch_window_overrides(&window);
  else
    apply_floating_window_overrides(&window);
}

uint64_t unix_millis_now(const timeutil::Clock& clock) {
  int64_t ms = timeutil::unix_millis(clock.now());
  // A negative time cast to unsigned would become huge and look like a long gap to
  // handle_display_change.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The observers hold the application weakly: a test's application may end
// before the process does.
template <class F>
std::function<void()> while_alive(const framework::AppHandle& app, F handler) {
  // The lock keeps the application alive while the handler runs; once it has ended, the callback
  // does nothing.
  return [weak = std::weak_ptr<framework::AppCore>(app.shared()), handler] {
    if (auto core = weak.lock()) handler(framework::AppHandle(std::move(core)));
  };
}

}  // namespace

std::vector<Screen> screens_from_monitors(std::span<const framework::Monitor> monitors) {
  struct Frame {
    double x, y, w, h;
  };
  // Two passes are needed, because no screen can be flipped until the lowest edge of all of them
  // is known.
  std::vector<Frame> frames;
  double lowest_edge = 0;  // H: the largest y + h
  for (const auto& m : monitors) {
    // A zero or negative scale counts as 1, which avoids dividing by zero.
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    Frame f{m.position.x / scale, m.position.y / scale, m.size.width / scale, m.size.height / scale};
    // The first frame sets the value outright, so a desktop lying wholly at negative y isn't
    // measured from 0.
    lowest_edge = frames.empty() ? f.y + f.h : std::max(lowest_edge, f.y + f.h);
    frames.push_back(f);
  }
  std::vector<Screen> screens;
  // With monitors of height 800 at y 0 and height 900 at y 200, the lowest edge is 1100, so the
  // flipped offsets are 300 and 0.
  for (const auto& f : frames) screens.push_back(Screen{f.x, lowest_edge - (f.y + f.h), f.w, f.h, 0});
  return screens;
}

std::vector<Screen> current_screens(const framework::AppHandle& app) {
  auto monitors = app.backend().monitors();
  return screens_from_monitors(monitors);
}

std::optional<NotchGeometry> detect_notch_geometry(std::span<const Screen> screens) {
  if (screens.empty()) return std::nullopt;
  double topmost = 0;
  for (const auto& s : screens) topmost = std::max(topmost, s.top());
  for (const auto& s : screens) {
    // The first screen with a safe area wins. Its y is the drop from the highest screen top: tops
    // of 1100 and 900 put an island on the second screen at 200.
    if (!(s.safe_area_top > 0)) continue;
    return NotchGeometry{s.left + (s.width - kIslandWidth) * 0.5,
                         std::max(0.0, topmost - s.top()),
                         kIslandWidth,
                         s.safe_area_top,
                         s.width,
                         true};
  }
  return std::nullopt;
}

std::optional<NotchGeometry> detect_notch_geometry(const framework::AppHandle& app) {
  return detect_notch_geometry(current_screens(app));
}

NotchGeometry floating_pill_geometry(std::span<const Screen> screens) {
  if (screens.empty()) return kFallbackPill;
  const Screen& main = screens.front();
  // Starting from the main screen's own top keeps the difference below at zero or more, even when
  // the tops are negative.
  double topmost = main.top();
  for (const auto& s : screens) topmost = std::max(topmost, s.top());
  return NotchGeometry{(main.left + main.width - kIslandWidth) - kPillMargin,
                       (topmost - main.top()) + kPillMargin,
                       kIslandWidth,
                       kPillHeight,
                       main.width,
                       false};
}

NotchGeometry floating_pill_geometry(const framework::AppHandle& app) {
  return floating_pill_geometry(current_screens(app));
}

// Creation, resizing and repositioning all choose through here, so they agree on the placement;
// has_notch records which one was taken.
NotchGeometry geometry_in_effect(std::span<const Screen> screens) {
  if (auto notch = detect_notch_geometry(screens)) return *notch;
  return floating_pill_geometry(screens);
}

void apply_notch_window_overrides(framework::Window* window) {
  if (window) (void)window->apply_native_overrides(kNotchOverrides);
}

void apply_floating_window_overrides(framework::Window* window) {
  if (window) (void)window->apply_native_overrides(kFloatingOverrides);
}

// The screen list is a temporary that lives until the call returns, so the other overload must not
// keep the span.
Status ensure_notch_window(const framework::AppHandle& app) { return ensure_notch_window(app, current_screens(app)); }

Status ensure_notch_window(const framework::AppHandle& app, std::span<const Screen> screens) {
  // An existing window is left untouched, which lets callers ask repeatedly. Moving it is the job
  // of reposition_notch_window.
  if (app.get_window(kWindowLabel)) return {};
  const NotchGeometry g = geometry_in_effect(screens);
  const bool pinned = g.has_notch;
  framework::WindowSettings s;
  s.label = kWindowLabel;
  s.url = "notch";
  s.title = "";
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  s.always_on_bottom = false;
  s.focus = false;
  // Created hidden, so a state change can prepare the island without showing it; notch_show does
  // that.
  s.visible = false;
  s.inner_size = framework::LogicalSize{g.width, g.height + kNewWindowExtraHeight};
  s.x = g.x;
  s.y = g.y;
  auto window = app.create_window(std::move(s));
  if (!window) {
    diag::raw_line("[Notch] Failed to create island window: " + window.error());
    return fail(window.error());
  }
  // Overrides need a window to act on, so they follow its creation.
  apply_overrides(**window, pinned);
  diag::info_line(pinned ? "[Notch] Pinned to physical notch"
                         : "[Notch] No notch detected — floating pill at top-right");
  return {};
}

void apply_geometry(framework::Window& window, const NotchGeometry& g, bool pinned) {
  const framework::PhysicalSize physical = window.inner_size_physical();
  const double scale = window.scale_factor();
  // Used only when the window reports no usable scale. Otherwise its present size is kept, so an
  // earlier notch_resize survives: 800 by 200 pixels at scale 2 stays 400 by 100.
  double width = g.width, height = g.height + kNewWindowExtraHeight;
  if (scale > 0) {
    width = physical.width / scale;
    height = physical.height / scale;
  }
  // A notch island keeps its centre and a pill its right edge. With g.x 600 and g.width 300, a
  // width of 400 gives x 550 for the notch and 500 for the pill.
  const double x = g.has_notch ? g.x + (g.width - width) * 0.5 : g.x + g.width - width;
  (void)window.set_logical_position(framework::LogicalPosition{x, g.y});
  (void)window.set_size(framework::LogicalSize{width, height});
  // Applied again because a display change can switch the island between pinned and floating.
  apply_overrides(window, pinned);
}

void reposition_notch_window(const framework::AppHandle& app) { reposition_notch_window(app, current_screens(app)); }

void reposition_notch_window(const framework::AppHandle& app, std::span<const Screen> screens) {
  auto window = app.get_window(kWindowLabel);
  // Without a window there is nothing to move, and no geometry event is sent either.
  if (!window) return;
  const NotchGeometry g = geometry_in_effect(screens);
  apply_geometry(*window, g, g.has_notch);
  (void)app.emit(kGeometryChangedEvent, to_json(g));
}

void handle_display_change(const framework::AppHandle& app, const timeutil::Clock& clock) {
  const uint64_t now = unix_millis_now(clock);
  const uint64_t last = LAST_REPOSITION_MS.load();
  // A clock that has gone back gives 0 instead of a wrapped difference, and so counts as part of
  // the burst.
  const uint64_t elapsed = now > last ? now - last : 0;
  // A burst of changes moves the island once; the rest of it is dropped.
  if (elapsed < kDisplayChangeDebounceMs) return;
  // Stored only for accepted changes, so dropped ones don't extend the wait. If the limit were
  // 500, changes at 1000, 1300 and 1600 would act at 1000 and 1600.
  LAST_REPOSITION_MS.store(now);
  diag::info_line("[Notch] Display configuration changed — repositioning");
  reposition_notch_window(app);
}

void handle_wake(const framework::AppHandle& app) {
  diag::info_line("[Notch] Wake — repositioning + re-applying overrides");
  // A wake skips the burst check and leaves its timestamp alone.
  reposition_notch_window(app);
  (void)app.emit(kWakeEvent, json::Value());
}

void register_display_change_observer(const framework::AppHandle& app) {
  auto on_display = while_alive(app, [](const framework::AppHandle& a) { handle_display_change(a); });
  auto on_wake = while_alive(app, [](const framework::AppHandle& a) { handle_wake(a); });
  if (!app.backend().observe(framework::DesktopNotification::DisplayChanged, std::move(on_display))) {
    diag::raw_line("[Notch] NSNotificationCenter unavailable — display observer not registered");
    return;
  }
  // A desktop that cannot report wakes keeps the display-change observer.
  (void)app.backend().observe(framework::DesktopNotification::Wake, std::move(on_wake));
}

}  // namespace platform

Status notch_show(const framework::AppHandle& app) {
  // Creating and showing share one task, so the window exists before it is shown. Failures inside
  // the task don't reach the returned status.
  return app.run_on_main_thread([app] {
    (void)platform::ensure_notch_window(app);
    if (auto window = app.get_window(kWindowLabel)) (void)window->show();
  });
}

Status notch_hide(const framework::AppHandle& app) {
  auto window = app.get_window(kWindowLabel);
  // A window that doesn't exist already counts as hidden.
  if (!window) return {};
  return window->hide();
}

Status notch_resize(const framework::AppHandle& app, double width, double height) {
  return notch_resize(app, width, height, platform::current_screens(app));
}

Status notch_resize(const framework::AppHandle& app, double width, double height,
                    std::span<const platform::Screen> screens) {
  auto window = app.get_window(kWindowLabel);
  if (!window) return {};
  const NotchGeometry g = platform::geometry_in_effect(screens);
  // The same anchoring as in apply_geometry, but with the requested width. The size is stored
  // nowhere else; a later reposition reads it back from the window.
  const double x = g.has_notch ? g.x + (g.width - width) * 0.5 : g.x + g.width - width;
  TRY_STATUS(window->set_logical_position(framework::LogicalPosition{x, g.y}));
  return window->set_size(framework::LogicalSize{width, height});
}

Status notch_ensure(const framework::AppHandle& app) {
  return app.run_on_main_thread([app] { (void)platform::ensure_notch_window(app); });
}

std::optional<NotchGeometry> notch_get_geometry(const framework::AppHandle& app) {
  // Answers for a notch alone: where the floating pill is in effect, the result is empty.
  return platform::detect_notch_geometry(app);
}

}  // namespace notch_window
