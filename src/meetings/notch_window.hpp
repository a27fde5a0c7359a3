#pragma once
// The island window: one small hidden-until-shown window labelled "notch"
// that sits centred over a display notch or, without one, floats as a pill
// near the top-right corner of the main screen. It is created on first use,
// never closed, and put back in place when the displays change or the
// machine wakes.
//
// Screens are the framework's monitors in logical units with the vertical
// axis growing upwards. This desktop reports no notch (no safe-area inset),
// so the island floats; the geometry functions take a screen list so that a
// notched screen can be described all the same.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "framework/types.hpp"

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

namespace notch_window {

inline constexpr const char* kWindowLabel = "notch";
inline constexpr const char* kGeometryChangedEvent = "notch:geometry-changed";
inline constexpr const char* kWakeEvent = "execution-runtime:wake";

// Where the island goes, in logical units; y is measured down from the top
// edge of the highest screen.
struct NotchGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double screen_width = 0;
  bool has_notch = false;
  friend bool operator==(const NotchGeometry&, const NotchGeometry&) = default;
};

json::Value to_json(const NotchGeometry& g);

namespace platform {

inline constexpr double kIslandWidth = 220;
inline constexpr double kPillHeight = 37;
inline constexpr double kPillMargin = 20;
inline constexpr double kNewWindowExtraHeight = 4;
inline constexpr NotchGeometry kFallbackPill{1200, 20, 220, 37, 1440, false};
inline constexpr uint64_t kDisplayChangeDebounceMs = 300;
inline constexpr int64_t kStatusWindowLevel = 25;
// Every workspace (0x1), stationary (0x10), skipped by window cycling (0x40).
inline constexpr uint64_t kIslandCollectionBehavior = 0x51;

// A screen frame: left and bottom edges, width and height, y growing
// upwards; and the height of the band at its top outside its safe area.
struct Screen {
  double left = 0;
  double bottom = 0;
  double width = 0;
  double height = 0;
  double safe_area_top = 0;
  double top() const { return bottom + height; }
};

// The monitors as screens: each physical rectangle divided by its scale
// factor, flipped so that bottom = H - (y + h) with H the largest y + h. The
// first monitor is the main screen. The inset is always 0 here.
std::vector<Screen> screens_from_monitors(std::span<const framework::Monitor> monitors);
std::vector<Screen> current_screens(const framework::AppHandle& app);

// The first screen whose top inset is above 0; absent when none has one.
std::optional<NotchGeometry> detect_notch_geometry(std::span<const Screen> screens);
std::optional<NotchGeometry> detect_notch_geometry(const framework::AppHandle& app);
// Near the top-right corner of the main (first) screen; the fallback pill
// when there are no screens.
NotchGeometry floating_pill_geometry(std::span<const Screen> screens);
NotchGeometry floating_pill_geometry(const framework::AppHandle& app);
// The notch geometry when there is one, else the pill.
NotchGeometry geometry_in_effect(std::span<const Screen> screens);

// Level, workspace behaviour, shadow (floating only) and no dragging, on the
// window's native window; nothing for a missing window.
void apply_notch_window_overrides(framework::Window* window);
void apply_floating_window_overrides(framework::Window* window);

// Creates the island window, hidden, when it does not exist; an existing one
// is left alone. Main thread.
Status ensure_notch_window(const framework::AppHandle& app);
Status ensure_notch_window(const framework::AppHandle& app, std::span<const Screen> screens);

// Moves the window onto the geometry, keeping its size, and applies the
// overrides that `pinned` selects.
void apply_geometry(framework::Window& window, const NotchGeometry& geometry, bool pinned);

// Recomputes the geometry, applies it and announces it; nothing without a
// window.
void reposition_notch_window(const framework::AppHandle& app);
void reposition_notch_window(const framework::AppHandle& app, std::span<const Screen> screens);

// When the display-change handler last repositioned, in Unix milliseconds.
inline std::atomic<uint64_t> LAST_REPOSITION_MS{0};

// The two handlers: display changes within 300 ms of a handled one are
// dropped; a wake always repositions and then emits "execution-runtime:wake".
void handle_display_change(const framework::AppHandle& app, const timeutil::Clock& clock = timeutil::clock());
void handle_wake(const framework::AppHandle& app);

// Installs both handlers with the desktop, once at start-up, on the main
// thread.
void register_display_change_observer(const framework::AppHandle& app);

}  // namespace platform

// The commands.
Status notch_show(const framework::AppHandle& app);
Status notch_hide(const framework::AppHandle& app);
Status notch_resize(const framework::AppHandle& app, double width, double height);
Status notch_resize(const framework::AppHandle& app, double width, double height,
                    std::span<const platform::Screen> screens);
Status notch_ensure(const framework::AppHandle& app);
std::optional<NotchGeometry> notch_get_geometry(const framework::AppHandle& app);

}  // namespace notch_window
