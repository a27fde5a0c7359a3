#pragma once
// The calendar side of meeting detection: the web interface hands over the
// upcoming events and whether a calendar is connected; once a second the
// countdown tells it how far the first event within three minutes is, and
// asks once per event for a system notification.
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "meetings/meeting_states.hpp"

namespace framework {
class AppHandle;
}

namespace meeting_detection {

inline constexpr const char* kMeetingApproachingEvent = "notch:meeting-approaching";
inline constexpr const char* kSystemNotificationEvent = "notch:show-system-notification";
// The countdown covers events at most this many seconds away.
inline constexpr int64_t kCountdownWindowSecs = 180;

// The four commands.
Status calendar_set_upcoming_events(MeetingDetectionState& detection_state, std::vector<CalendarEvent> events,
                                    bool connected);
std::vector<CalendarEvent> calendar_get_upcoming(MeetingDetectionState& detection_state);
bool calendar_is_connected(MeetingDetectionState& detection_state);
Status calendar_disconnect(MeetingDetectionState& detection_state);

// One step of the countdown, at the clock's wall time.
void tick_pre_meeting_countdown(const framework::AppHandle& app, const MeetingDetectionState& state,
                                const timeutil::Clock& clock = timeutil::clock());

}  // namespace meeting_detection
