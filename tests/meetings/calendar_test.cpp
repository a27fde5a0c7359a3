// Calendar events and the pre-meeting countdown: the countdown on a manual
// clock, the commands, and event decoding through the real program.
#include "meetings/calendar.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/panic.hpp"
#include "core/time.hpp"
#include "event_log.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"

namespace calendar_test {
namespace {

using namespace std::chrono_literals;
using namespace meeting_detection;
using testing_support::HeadlessSession;
using testing_support::error_of;
using testing_support::ok_of;

// The manual clock starts at this second, so an event's offset from it equals its countdown until
// a test moves the clock.
constexpr int64_t kNow = 1'700'000'000;

// The id also ends the title ("a" gives "Standup a"), so a test can tell from a notification which
// event was picked. The offset counts from kNow, not from the clock's present time.
CalendarEvent event(std::string id, int64_t starts_in, std::optional<std::string> url = std::nullopt) {
  return CalendarEvent{id, "Standup " + id, kNow + starts_in, std::move(url), {"ann@example.com", "Bob"}};
}

// Drives the countdown by direct calls, with no timer and no child process, so a test decides when
// a tick happens and what time it sees. The log is declared after the app and is therefore
// destroyed before it; since the listener points into the log, the app must stay silent while the
// fixture is torn down.
struct Countdown : testing::Test {
  framework::App app =
      std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  MeetingDetectionState state = std::make_shared<core::Guarded<Detection>>();
  timeutil::ManualClock clock{timeutil::SystemTime{} + std::chrono::seconds(kNow)};
  meetings_tests::EventLog events;

  void SetUp() override { events.listen(app.handle()); }
  // Runs one countdown step and drains the log, so the result holds just what came since the
  // previous take. A size of 2 means countdown plus notification, 1 means countdown alone.
  std::vector<std::string> tick() {
    tick_pre_meeting_countdown(app.handle(), state, clock);
    return events.take();
  }
  // Replaces the whole list. The flag matters beyond the connection status: passing false also
  // drops the remembered notified id. A failed ASSERT leaves just this helper, and the test goes
  // on.
  void set(std::vector<CalendarEvent> list, bool connected = true) {
    ASSERT_TRUE(calendar_set_upcoming_events(state, std::move(list), connected));
  }
};

TEST_F(Countdown, ReportsTheFirstQualifyingEventAndNotifiesOnce) {
  set({event("a", 180, "https://meet.example.com/a")});
  // The minutes are whole minutes plus one: 180 / 60 + 1 = 4, hence "in 4m" at exactly three
  // minutes.
  EXPECT_EQ(
      tick(),
      (std::vector<std::string>{
          R"(notch:meeting-approaching {"title":"Standup a","countdownSeconds":180,"meetingUrl":"https://meet.example.com/a","attendees":["ann@example.com","Bob"]})",
          R"(notch:show-system-notification {"title":"Standup a in 4m","body":"Tap to start recording"})",
      }));
  // One second later the countdown is reported again with 179, but the id "a" is already
  // remembered, so no second notification follows.
  clock.advance(1s);
  EXPECT_EQ(
      tick(),
      (std::vector<std::string>{
          R"(notch:meeting-approaching {"title":"Standup a","countdownSeconds":179,"meetingUrl":"https://meet.example.com/a","attendees":["ann@example.com","Bob"]})",
      }));
}

// Pins both edges of the window, 1 to 180 seconds inclusive, and the steps of the minute text. 120
// gives 120 / 60 + 1 = 3, while 119 gives 1 + 1 = 2.
TEST_F(Countdown, WindowAndMinutes) {
  struct Case {
    int64_t starts_in;
    std::string title;  // empty: nothing reported at all
  };
  const std::vector<Case> cases = {
      {181, ""},
      {180, "Standup x in 4m"},
      {179, "Standup x in 3m"},
      {120, "Standup x in 3m"},
      {119, "Standup x in 2m"},
      {60, "Standup x in 2m"},
      {59, "Standup x in 1m"},
      {1, "Standup x in 1m"},
      {0, ""},
      {-30, ""},
  };
  // The cases share the id "x". Were the notified id kept between them, the cases after 180 would
  // yield one event instead of two.
  for (const auto& c : cases) {
    set({event("x", c.starts_in)}, false);  // forgets the last notified id
    auto out = tick();
    if (c.title.empty()) {
      EXPECT_TRUE(out.empty()) << c.starts_in;
      continue;
    }
    ASSERT_EQ(out.size(), 2u) << c.starts_in;
    // The trailing comma makes the number match whole: without it, 1 would also be found in 180.
    EXPECT_NE(out[0].find("\"countdownSeconds\":" + std::to_string(c.starts_in) + ","), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("\"title\":\"" + c.title + "\""), std::string::npos) << out[1];
  }
}

TEST_F(Countdown, ListOrderNotSoonestAndOneRememberedId) {
  set({event("late", 170), event("soon", 30)});
  // Both events lie inside the window, and the one listed first wins although the other starts
  // sooner. 170 seconds gives 170 / 60 + 1 = 3 minutes.
  auto out = tick();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[1].find("Standup late in 3m"), std::string::npos);
  // Only the last notified id is remembered: alternating first events notify at each change.
  set({event("soon", 30), event("late", 170)});
  EXPECT_EQ(tick().size(), 2u);
  set({event("late", 170), event("soon", 30)});
  EXPECT_EQ(tick().size(), 2u);
  // The same list again while connected: no second notification.
  set({event("late", 170), event("soon", 30)}, true);
  // Replacing the list while connected keeps the remembered id, which is still "late" from the
  // tick before.
  EXPECT_EQ(tick().size(), 1u);
  // Sent with connected false: the countdown still runs, and notifies again.
  set({event("late", 170), event("soon", 30)}, false);
  EXPECT_FALSE(calendar_is_connected(state));
  EXPECT_EQ(tick().size(), 2u);
  // The id was forgotten when the list was set, not on each tick, so the second tick is quiet
  // again.
  EXPECT_EQ(tick().size(), 1u);
}

// Guards the time arithmetic: the lowest int64 minus the current time does not fit in an int64, so
// a plain subtraction would overflow. The highest value merely lies far beyond the window.
TEST_F(Countdown, StartTimesAtTheEndsOfTheRangeNeverQualify) {
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
  set({CalendarEvent{"min", "Min", lowest, std::nullopt, {}}, CalendarEvent{"max", "Max", highest, std::nullopt, {}}});
  EXPECT_TRUE(tick().empty());
  // A clock before the epoch counts as 0.
  clock.set(timeutil::SystemTime{} - 10s);
  set({CalendarEvent{"min", "Min", lowest, std::nullopt, {}}, CalendarEvent{"early", "", 100, std::nullopt, {}}});
  // With the clock at ten seconds before the epoch the countdown is 100, not 110, which shows the
  // time was raised to 0. The minutes are 100 / 60 + 1 = 2.
  auto out = tick();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("\"countdownSeconds\":100,\"meetingUrl\":null,\"attendees\":[]"), std::string::npos) << out[0];
  EXPECT_NE(out[1].find(R"("title":" in 2m")"), std::string::npos) << out[1];  // no validation of the title
}

TEST_F(Countdown, CommandsAndAPoisonedLock) {
  set({event("a", 100)});
  EXPECT_TRUE(calendar_is_connected(state));
  EXPECT_EQ(calendar_get_upcoming(state).size(), 1u);
  EXPECT_EQ(tick().size(), 2u);
  ASSERT_TRUE(calendar_disconnect(state));
  EXPECT_TRUE(calendar_get_upcoming(state).empty());
  EXPECT_FALSE(calendar_is_connected(state));
  // Disconnecting clears the remembered id along with the list and the flag, so a later reconnect
  // can notify for the same event.
  EXPECT_FALSE(state->lock_ignoring_poison()->last_notified_event_id);

  set({event("a", 100)});
  try {
    // The exception unwinds through the held guard, which marks the lock as poisoned for later
    // users.
    auto lock = state->lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  const std::string poisoned = "lock: poisoned lock: another task failed inside";
  // On a poisoned lock the commands that change state return an error, while the queries below
  // answer with empty or false and the tick does nothing.
  EXPECT_EQ(calendar_set_upcoming_events(state, {}, false).error(), poisoned);
  EXPECT_EQ(calendar_disconnect(state).error(), poisoned);
  EXPECT_TRUE(calendar_get_upcoming(state).empty());
  EXPECT_FALSE(calendar_is_connected(state));
  EXPECT_TRUE(tick().empty());
  // Reading past the poison shows the event set before the failure is still stored, so the empty
  // answers above do not reflect the stored list.
  EXPECT_EQ(state->lock_ignoring_poison()->upcoming_events.size(), 1u);  // nothing changed
}

// --- Through the real program --------------------------------------------------


json::Value set_args(json::Value events, bool connected = true) {
  // The events go in undecoded, so a test can send malformed ones and see the program's own error.
  return json::obj({{"events", std::move(events)}, {"connected", connected}});
}

TEST(CalendarCommands, DecodingOfEvents) {
  HeadlessSession program;
  const std::string prefix = "invalid args `events` for command `calendar_set_upcoming_events`: ";
  // "meeting_url" is absent here too, yet the error names just "attendees": the URL may be left
  // out, the attendee list may not.
  auto without_attendees = json::obj({{"id", "a"}, {"title", "T"}, {"start_time_unix", 5}});
  EXPECT_EQ(error_of(program.call("calendar_set_upcoming_events", set_args(json::arr({without_attendees})))),
            prefix + "missing field `attendees`");
  // Both "id" entries have to survive to the decoder, which refuses the repeat rather than letting
  // the last one win.
  auto twice =
      json::obj({{"id", "a"}, {"id", "b"}, {"title", "T"}, {"start_time_unix", 5}, {"attendees", json::arr({})}});
  EXPECT_EQ(error_of(program.call("calendar_set_upcoming_events", set_args(json::arr({twice})))),
            prefix + "duplicate field `id`");
  auto fractional = json::obj({{"id", "a"}, {"title", "T"}, {"start_time_unix", 1.5}, {"attendees", json::arr({})}});
  EXPECT_EQ(error_of(program.call("calendar_set_upcoming_events", set_args(json::arr({fractional})))),
            prefix + "invalid type: floating point `1.5`, expected i64");
  // An event may also be sent as an array in field order, but then all five elements must be
  // present, even a null URL.
  EXPECT_EQ(
      error_of(program.call("calendar_set_upcoming_events", set_args(json::arr({json::arr({"a", "T", 5, nullptr})})))),
      prefix + "invalid length 4, expected struct CalendarEvent with 5 elements");
  EXPECT_EQ(error_of(program.call("calendar_set_upcoming_events", json::obj({{"events", json::arr({})}}))),
            "invalid args `connected` for command `calendar_set_upcoming_events`: command "
            "calendar_set_upcoming_events missing required key connected");
  EXPECT_EQ(ok_of(program.call("calendar_get_upcoming")).dump(), "[]");  // nothing was stored

  // The array form, and an object without "meeting_url" but with a key of its own.
  auto as_array = json::arr({"b", "Review", 9007199254740993, "https://x.example/b", json::arr({"c"})});
  auto plain = json::obj(
      {{"attendees", json::arr({"d", "e"})}, {"start_time_unix", -5}, {"title", ""}, {"id", "a"}, {"extra", 1}});
  EXPECT_EQ(ok_of(program.call("calendar_set_upcoming_events", set_args(json::arr({plain, as_array, plain})))).dump(),
            "null");
  // Order and duplicates are kept, the unknown key is dropped, and fields come back in one fixed
  // order whatever order they were sent in. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so its exact return shows it did not pass through floating point.
  EXPECT_EQ(
      ok_of(program.call("calendar_get_upcoming")).dump(),
      R"([{"id":"a","title":"","start_time_unix":-5,"meeting_url":null,"attendees":["d","e"]},)"
      R"({"id":"b","title":"Review","start_time_unix":9007199254740993,"meeting_url":"https://x.example/b","attendees":["c"]},)"
      R"({"id":"a","title":"","start_time_unix":-5,"meeting_url":null,"attendees":["d","e"]}])");
  EXPECT_EQ(ok_of(program.call("calendar_is_connected")).dump(), "true");
  EXPECT_EQ(program.finish(), 0);
}

TEST(CalendarCommands, CountdownRunsInTheProgramAndDisconnectClearsAll) {
  HeadlessSession program;
  // Computes the start afresh at each call. 150 seconds ahead is inside the 180 second window with
  // room on both sides for a slow run.
  auto soon = [] {
    int64_t now = timeutil::unix_seconds(timeutil::now());
    return json::arr(
        {json::obj({{"id", "m1"}, {"title", "Sync"}, {"start_time_unix", now + 150}, {"attendees", json::arr({})}})});
  };
  EXPECT_EQ(ok_of(program.call("calendar_set_upcoming_events", set_args(soon()))).dump(), "null");
  ASSERT_TRUE(program.wait_for_events(kSystemNotificationEvent, 1)) << program.stderr_text();
  // A second countdown event shows that the program's own timer keeps ticking, not just that it
  // ran once.
  ASSERT_TRUE(program.wait_for_events(kMeetingApproachingEvent, 2));
  EXPECT_EQ(ok_of(program.call("calendar_disconnect")).dump(), "null");
  EXPECT_EQ(ok_of(program.call("calendar_get_upcoming")).dump(), "[]");
  EXPECT_EQ(ok_of(program.call("calendar_is_connected")).dump(), "false");
  // The notified id went too: the same event notifies again.
  EXPECT_EQ(ok_of(program.call("calendar_set_upcoming_events", set_args(soon()))).dump(), "null");
  // The count covers the whole session, so 2 means one more notification since the disconnect.
  ASSERT_TRUE(program.wait_for_events(kSystemNotificationEvent, 2));
  auto note = program.events_named(kSystemNotificationEvent).back();
  EXPECT_EQ(note.find("payload")->find("body")->as_string(), "Tap to start recording");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace calendar_test
