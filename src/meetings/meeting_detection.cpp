/*
 * Finds out from the desktop whether a meeting application is in front and whether a screen is
 * being shared, and reports both as events. One loop runs on two due times: every five seconds
 * both polls, and every second the tick callback if one was given. A pass does at most one of the
 * two and then schedules the next. The polls fetch the desktop's state and hand it to functions
 * that decide by the tables. Whether sharing is on is kept in the shared state between polls.
 */
#include "meetings/meeting_detection.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace meeting_detection {

const std::array<MeetingApp, 10> MEETING_APP_BUNDLES = {{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"com.cisco.webex.meetings", "Webex Meetings"},
    {"com.loom.desktop", "Loom"},
    // The Linux clients' WM_CLASS. Zoom names some of its windows' class
    // with a trailing space.
    {"zoom", "Zoom"},
    {"zoom ", "Zoom"},
    {"teams-for-linux", "Microsoft Teams"},
    {"Microsoft Teams - Preview", "Microsoft Teams"},
    {"CiscoCollabHost", "Webex"},
}};

const std::array<MeetingTitle, 3> MEETING_WINDOW_TITLES = {{
    {MeetingTitle::Match::Contains, "| Microsoft Teams", "Microsoft Teams"},
    {MeetingTitle::Match::Page, "Zoom Meeting", "Zoom"},
    {MeetingTitle::Match::Page, "Webex", "Webex"},
}};

const std::array<SharingOwner, 8> SHARING_WINDOW_OWNERS = {{
    {"zoom.us", "Zoom"},
    {"Microsoft Teams", "Microsoft Teams"},
    {"Cisco Webex Meetings", "Webex"},
    {"Webex", "Webex"},
    {"Loom", "Loom"},
    // The Linux clients' WM_CLASS ("zoom" also stands for "zoom ").
    {"zoom", "Zoom"},
    {"teams-for-linux", "Microsoft Teams"},
    {"CiscoCollabHost", "Webex"},
}};

// These must be lowercase, because the title is lowered before it is searched.
const std::array<std::string_view, 5> SHARING_TITLE_PHRASES = {
    "sharing toolbar", "sharing controls", "screen sharing", "you are sharing", "sharing your screen",
};

// Zoom's Linux client: the toolbar over a shared screen and the frame drawn
// around it.
const std::array<std::string_view, 2> SHARING_WINDOW_TITLES = {"as_toolbar", "cpt_frame_xcb_window"};

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kAppPeriod = 5s;
constexpr std::chrono::nanoseconds kTickPeriod = 1s;

void emit_share(const framework::AppHandle& app, const std::string& name, const std::string& title, bool active) {
  (void)app.emit(kScreenShareEvent,
                 json::obj({{"appName", name}, {"sharingWindowTitle", title}, {"active", active}}));
}

bool random_coin() {
  std::array<uint8_t, 1> b{};
  crypto::random_bytes(b);
  return (b[0] & 1) != 0;
}

// The detection task: two timers, first due at once, and one branch per
// pass. Missed ticks are made up one pass after another.
struct Loop : std::enable_shared_from_this<Loop> {
  // The application's lifetime is the process's; a test's application may
  // go earlier, and the task ends with it.
  std::weak_ptr<framework::AppCore> app_core;
  MeetingDetectionState state;
  DetectionLoopOptions options;
  timeutil::Instant next_app{};
  timeutil::Instant next_tick{};

  timeutil::Instant now() const { return (options.clock ? *options.clock : timeutil::clock()).instant(); }

  void pass() {
    // Without the application no further pass is scheduled, which ends the loop and frees it.
    auto core = app_core.lock();
    if (!core) return;
    framework::AppHandle app(std::move(core));
    const auto at = now();
    const bool app_due = at >= next_app;
    const bool tick_due = at >= next_tick;
    if (!app_due && !tick_due) {
      schedule(std::min(next_app, next_tick) - at);
      return;
    }
    // When both are due the coin picks one; the other stays due and gets its turn in a following
    // pass.
    const bool take_app = app_due && (!tick_due || (options.coin ? options.coin() : random_coin()));
    (void)core::run_catching("meeting-detection", [&] {
      if (take_app) {
        poll_meeting_apps(app, state);
        poll_screen_sharing(app, state);
      } else if (options.tick) {
        options.tick(app, state);
      }
    });
    // The due time moves by whole periods from its old value, not from now. A tick due at 3 s and
    // reached at 6.5 s runs for 3, 4, 5 and 6 and is next due at 7. This is reached after a caught
    // panic too, so one failed poll does not end the loop.
    if (take_app) next_app += kAppPeriod;
    else next_tick += kTickPeriod;
    schedule(std::chrono::nanoseconds(0));
  }

  void schedule(std::chrono::nanoseconds delay) {
    // The pending pass keeps the loop alive once run_detection_loop has returned. A scheduler must
    // not call the pass from within schedule, or the passes would nest deeper and deeper.
    auto self = shared_from_this();
    options.schedule(delay, [self] { self->pass(); });
  }
};

// A browser shows a page's title followed by its own name.
bool title_matches(std::string_view title, const MeetingTitle& row) {
  switch (row.match) {
    case MeetingTitle::Match::Contains: return title.find(row.text) != std::string_view::npos;
    case MeetingTitle::Match::Page:
      if (!title.starts_with(row.text)) return false;
      title.remove_prefix(row.text.size());
      // "Zoom Meeting" and "Zoom Meeting - Browser" fit, "Zoom Meetings" does not.
      return title.empty() || title.starts_with(" - ") || title.starts_with(" — ");
  }
  return false;
}

}  // namespace

// Ends the text at the first zero byte and turns a missing value into an empty string, so the
// callers treat missing and empty alike.
std::string cfstring_to_string(const std::optional<std::string>& value) {
  if (!value) return {};
  std::string_view bytes = *value;
  if (auto zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  return text::utf8_lossy(bytes);
}

std::optional<std::string> meeting_app_for(const std::optional<frontmost::FrontmostApplication>& front) {
  if (!front) return std::nullopt;
  if (front->bundle_id && text::is_valid_utf8(*front->bundle_id))
    for (const auto& row : MEETING_APP_BUNDLES)
      if (*front->bundle_id == row.bundle_id) return std::string(row.name);
  // Reached when the identifier is missing or in no row, as with a meeting in a browser; then the
  // title decides.
  if (!front->title) return std::nullopt;
  const std::string title = cfstring_to_string(front->title);
  for (const auto& row : MEETING_WINDOW_TITLES)
    if (title_matches(title, row)) return std::string(row.name);
  return std::nullopt;
}

std::optional<ScreenShareInfo> sharing_window_in(std::span<const frontmost::DesktopWindow> windows) {
  for (const auto& window : windows) {
    const std::string owner = cfstring_to_string(window.owner);
    if (owner.empty()) continue;
    const SharingOwner* row = nullptr;
    for (const auto& candidate : SHARING_WINDOW_OWNERS)
      if (owner.find(candidate.fragment) != std::string::npos) {
        row = &candidate;
        break;
      }
    if (!row) continue;
    const std::string title = cfstring_to_string(window.title);
    const std::string lower = text::ascii_lower(title);
    bool phrase = false;
    for (auto p : SHARING_TITLE_PHRASES) phrase = phrase || lower.find(p) != std::string::npos;
    for (auto t : SHARING_WINDOW_TITLES) phrase = phrase || title == t;
    const bool high = window.layer && *window.layer >= kSharingLayerThreshold;
    // A zoom.us window without a title is judged by its layer alone, and other windows by their
    // title alone. An untitled window of the owner "zoom" is therefore not taken for sharing.
    const bool sharing = owner.find("zoom.us") != std::string::npos && title.empty() ? high : phrase;
    if (!sharing) continue;
    return ScreenShareInfo{std::string(row->name), title.empty() ? std::string(row->name) + " sharing overlay" : title};
  }
  return std::nullopt;
}

std::optional<std::string> detect_meeting_app_in_foreground() {
  return meeting_app_for(frontmost::frontmost_application());
}

std::optional<ScreenShareInfo> detect_screen_sharing() {
  auto windows = frontmost::on_screen_windows();
  // With no window list the answer is the same as for no sharing, and poll_screen_sharing then
  // reports a running share as ended.
  if (!windows) return std::nullopt;
  return sharing_window_in(*windows);
}

void poll_meeting_apps(const framework::AppHandle& app, const MeetingDetectionState&) {
  // No state is kept here: the event goes out at each poll while a meeting application is in
  // front.
  if (auto name = detect_meeting_app_in_foreground()) (void)app.emit(kMeetingAppEvent, json::obj({{"appName", *name}}));
}

void poll_screen_sharing(const framework::AppHandle& app, const MeetingDetectionState& state) {
  auto found = detect_screen_sharing();
  bool previous;
  {
    auto lock = state->lock();
    if (!lock) return;
    previous = (*lock)->screen_sharing_active;
  }
  // Only a change is reported. When one share gives way to another between two polls, no event
  // goes out.
  if (found.has_value() == previous) return;
  if (auto lock = state->lock()) (*lock)->screen_sharing_active = found.has_value();
  if (found) emit_share(app, found->app_name, found->window_title, true);
  else emit_share(app, "", "", false);
}

void run_detection_loop(const framework::AppHandle& app, const MeetingDetectionState& state,
                        DetectionLoopOptions options) {
  if (!options.schedule) {
    options.schedule = [](std::chrono::nanoseconds delay, std::function<void()> pass) {
      // The polls ask the desktop and may block a moment: they run on the
      // blocking pool, one pass at a time.
      auto run = [pass = std::move(pass)] { framework::runtime().spawn_blocking(pass); };
      if (delay <= std::chrono::nanoseconds(0)) return run();
      // Rounded up, since a rest of 0.4 ms cut to 0 would wake the loop before anything is due.
      framework::runtime().after(std::chrono::ceil<std::chrono::milliseconds>(delay), std::move(run));
    };
  }
  auto loop = std::make_shared<Loop>();
  loop->app_core = app.shared();
  loop->state = state;
  loop->options = std::move(options);
  loop->next_app = loop->next_tick = loop->now();
  loop->schedule(std::chrono::nanoseconds(0));
}

}  // namespace meeting_detection
