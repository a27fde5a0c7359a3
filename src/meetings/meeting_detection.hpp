#pragma once
// Watches the desktop for a meeting application in front and for a window
// that shows a shared screen, and reports both to the web interface. A
// background task polls every 5 seconds and drives the 1-second countdown
// tick of the calendar.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "framework/frontmost/desktop.hpp"
#include "meetings/meeting_states.hpp"

namespace framework {
class AppHandle;
}

namespace meeting_detection {

inline constexpr const char* kMeetingAppEvent = "notch:meeting-app-detected";
inline constexpr const char* kScreenShareEvent = "notch:screen-share-detected";

// The application in front, by exact equality with its identifier: the
// bundle identifier on macOS, the class part of WM_CLASS on Linux.
struct MeetingApp {
  std::string_view bundle_id;
  std::string_view name;
};
// A window's owner (bundle owner name, or WM_CLASS class on Linux) that
// contains the fragment.
struct SharingOwner {
  std::string_view fragment;
  std::string_view name;
};
// A web client in a browser window (or a wrapper of it), known by its page
// title: how `text` must stand in the window title.
struct MeetingTitle {
  enum class Match {
    Contains,  // anywhere in the title
    Page,      // the whole title, or the title before a browser's " - " / " — " suffix
  };
  Match match;
  std::string_view text;
  std::string_view name;
};
extern const std::array<MeetingApp, 10> MEETING_APP_BUNDLES;
extern const std::array<MeetingTitle, 3> MEETING_WINDOW_TITLES;
extern const std::array<SharingOwner, 8> SHARING_WINDOW_OWNERS;
extern const std::array<std::string_view, 5> SHARING_TITLE_PHRASES;
// Windows that a client shows only while sharing, by their exact title; they
// count as a phrase does.
extern const std::array<std::string_view, 2> SHARING_WINDOW_TITLES;
inline constexpr int32_t kSharingLayerThreshold = 20;

struct ScreenShareInfo {
  std::string app_name;
  std::string window_title;
};

// A desktop string as text: missing gives empty text; the text stops at the
// first zero byte and invalid UTF-8 becomes U+FFFD.
std::string cfstring_to_string(const std::optional<std::string>& value);

// The tables applied to what the desktop answered.
std::optional<std::string> meeting_app_for(const std::optional<frontmost::FrontmostApplication>& front);
std::optional<ScreenShareInfo> sharing_window_in(std::span<const frontmost::DesktopWindow> windows);

// The same, asking the desktop.
std::optional<std::string> detect_meeting_app_in_foreground();
std::optional<ScreenShareInfo> detect_screen_sharing();

void poll_meeting_apps(const framework::AppHandle& app, const MeetingDetectionState& state);
void poll_screen_sharing(const framework::AppHandle& app, const MeetingDetectionState& state);

// The 1-second branch: the pre-meeting countdown of the calendar.
using CountdownTick = std::function<void(const framework::AppHandle&, const MeetingDetectionState&)>;

struct DetectionLoopOptions {
  // Time of the two timers; the process clock when null.
  const timeutil::Clock* clock = nullptr;
  // When both timers are due: true takes the 5-second branch first. Random
  // when empty.
  std::function<bool()> coin;
  // The 1-second branch; nothing when empty.
  CountdownTick tick;
  // Runs the next pass after the delay; the runtime's timer when empty.
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> pass)> schedule;
};

// Starts the detection task: one serial pass at a time, each scheduling the
// next, for as long as the process lives. Returns at once.
void run_detection_loop(const framework::AppHandle& app, const MeetingDetectionState& state,
                        DetectionLoopOptions options = {});

}  // namespace meeting_detection
