/*
 * Keeps the list of upcoming calendar events in the shared detection state and turns it into a
 * countdown. The commands replace, read or clear that list, while each tick copies it, picks one
 * event and emits what the interface should show. The tick emits with no lock held. The id of the
 * last notified event, kept in the same state, stops the system notification from repeating on
 * every tick.
 */
#include "meetings/calendar.hpp"

#include <array>

#include "framework/app.hpp"

namespace meeting_detection {

namespace {

// The order matters: an event given as an array is read by position in this order. Only
// meeting_url may be missing.
const std::array<json::Field<CalendarEvent>, 5> kEventFields = {
    json::field("id", &CalendarEvent::id, json::required),
    json::field("title", &CalendarEvent::title, json::required),
    json::field("start_time_unix", &CalendarEvent::start_time_unix, json::required),
    json::field("meeting_url", &CalendarEvent::meeting_url, json::optional),
    json::field("attendees", &CalendarEvent::attendees, json::required),
};

std::string lock_error(const std::string& error) { return "lock: " + error; }

json::Value string_list(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push(s);
  return out;
}

// Seconds from `now` to the start; nothing when the difference does not fit
// (a start near the ends of the range).
std::optional<int64_t> seconds_left(int64_t start, int64_t now) {
  int64_t left;
  // The tick clamps `now` to zero or more, so from there only a hugely negative start can
  // overflow.
  if (__builtin_sub_overflow(start, now, &left)) return std::nullopt;
  return left;
}

}  // namespace

Result<CalendarEvent> read(const json::Value& v, json::Tag<CalendarEvent>) {
  return json::read_record<CalendarEvent>(v, "CalendarEvent", kEventFields);
}

json::Value to_json(const CalendarEvent& e) {
  return json::obj({
      {"id", e.id},
      {"title", e.title},
      {"start_time_unix", e.start_time_unix},
      {"meeting_url", e.meeting_url},
      {"attendees", string_list(e.attendees)},
  });
}

// All changes happen under one lock, so no reader sees the new events with the old connection
// flag. The events are stored even when `connected` is false.
Status calendar_set_upcoming_events(MeetingDetectionState& detection_state, std::vector<CalendarEvent> events,
                                    bool connected) {
  auto lock = detection_state->lock();
  if (!lock) return fail(lock_error(lock.error()));
  (*lock)->upcoming_events = std::move(events);
  (*lock)->calendar_connected = connected;
  // A disconnected calendar forgets which event it already announced.
  if (!connected) (*lock)->last_notified_event_id.reset();
  return {};
}

std::vector<CalendarEvent> calendar_get_upcoming(MeetingDetectionState& detection_state) {
  auto lock = detection_state->lock();
  // A failed lock gives an empty list, which the caller cannot tell from having no events.
  if (!lock) return {};
  return (*lock)->upcoming_events;
}

bool calendar_is_connected(MeetingDetectionState& detection_state) {
  auto lock = detection_state->lock();
  return lock && (*lock)->calendar_connected;
}

// Unlike setting events with `connected` false, this also empties the list.
Status calendar_disconnect(MeetingDetectionState& detection_state) {
  auto lock = detection_state->lock();
  if (!lock) return fail(lock_error(lock.error()));
  (*lock)->upcoming_events.clear();
  (*lock)->last_notified_event_id.reset();
  (*lock)->calendar_connected = false;
  return {};
}

void tick_pre_meeting_countdown(const framework::AppHandle& app, const MeetingDetectionState& state,
                                const timeutil::Clock& clock) {
  // A clock set before 1970 counts as second 0.
  const int64_t now = std::max<int64_t>(0, timeutil::unix_seconds(clock.now()));
  std::vector<CalendarEvent> events;
  {
    auto lock = state->lock();
    if (!lock) return;
    // Works on a copy, so the scan needs no lock and `event` below stays valid even if a command
    // replaces the shared list meanwhile.
    events = (*lock)->upcoming_events;
  }
  // The first event in the list that qualifies, not the soonest.
  const CalendarEvent* event = nullptr;
  int64_t left = 0;
  for (const auto& e : events) {
    auto s = seconds_left(e.start_time_unix, now);
    // An event that starts this very second, or has started, no longer counts. With starts 0, 120
    // and 60 seconds away in that order, the second is chosen with 120 left.
    if (s && *s >= 1 && *s <= kCountdownWindowSecs) {
      event = &e;
      left = *s;
      break;
    }
  }
  if (!event) return;
  bool already;
  {
    auto lock = state->lock();
    if (!lock) return;
    // Read before emitting but acted on afterwards: the countdown event goes out on every tick,
    // the notification only when the id differs from the last one.
    already = (*lock)->last_notified_event_id == event->id;
  }
  (void)app.emit(kMeetingApproachingEvent, json::obj({
                                               {"title", event->title},
                                               {"countdownSeconds", left},
                                               {"meetingUrl", event->meeting_url},
                                               {"attendees", string_list(event->attendees)},
                                           }));
  if (already) return;
  // Whole minutes plus one, so the text never says 0m: 150 seconds left gives 3, and 59 gives 1.
  const int64_t minutes = left / 60 + 1;
  (void)app.emit(kSystemNotificationEvent, json::obj({
                                               {"title", event->title + " in " + std::to_string(minutes) + "m"},
                                               {"body", "Tap to start recording"},
                                           }));
  // Only the latest id is kept. If this lock fails, the id is not stored and the next tick may
  // notify again.
  if (auto lock = state->lock()) (*lock)->last_notified_event_id = event->id;
}

}  // namespace meeting_detection
