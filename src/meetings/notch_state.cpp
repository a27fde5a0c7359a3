/*
 * Turns commands into a stored payload and events for the windows. Each confirm command builds a
 * fresh payload and passes it to broadcast, which replaces the stored one whole, so a title given
 * when recording starts is gone once summarizing begins. The statistics and the four recording
 * requests only emit events and leave the stored payload as it was.
 */
#include "meetings/notch_state.hpp"

#include "core/panic.hpp"
#include "framework/app.hpp"
#include "meetings/notch_window.hpp"

namespace notch_state {

namespace {

// Sends the event with a null body and reports success even if the emit fails. The stored state
// changes later, if a confirm command arrives.
Status relay(const framework::AppHandle& app, const char* event) {
  (void)app.emit(event, json::Value());
  return {};
}

}  // namespace

std::string_view state_name(NotchState state) {
  switch (state) {
    case NotchState::Idle: return "idle";
    case NotchState::PreMeeting: return "pre_meeting";
    case NotchState::Recording: return "recording";
    case NotchState::Summarizing: return "summarizing";
    case NotchState::PostMeeting: return "post_meeting";
  }
  // Reached only by a value outside the listed states; with no default case above, a compiler can
  // warn when a new state lacks a name.
  return "idle";
}

json::Value to_json(const NotchStatePayload& p) {
  json::Value out = json::obj({{"state", state_name(p.state)}});
  // Presence is tested, not the value, so a word count of 0 is still written.
  if (p.meeting_title) out.set("meetingTitle", *p.meeting_title);
  if (p.countdown_seconds) out.set("countdownSeconds", *p.countdown_seconds);
  if (p.word_count) out.set("wordCount", *p.word_count);
  if (p.speaker_count) out.set("speakerCount", *p.speaker_count);
  if (p.duration_seconds) out.set("durationSeconds", *p.duration_seconds);
  if (p.summary_doc_id) out.set("summaryDocId", *p.summary_doc_id);
  return out;
}

void broadcast(const framework::AppHandle& app, NotchStatePayload payload) {
  auto& shared = app.state<SharedNotchState>();
  // A poisoned store keeps what it had; the change is still announced.
  if (auto lock = shared.inner.lock()) **lock = payload;
  (void)app.emit(kStateChangeEvent, to_json(payload));
  // Idle creates no window and leaves an existing one alone. For the other states the task holds
  // its own copy of the handle, since it may run after this call returns.
  if (payload.state == NotchState::Idle) return;
  (void)app.run_on_main_thread([app] { (void)notch_window::platform::ensure_notch_window(app); });
}

NotchStatePayload notch_get_state(SharedNotchState& state) {
  auto lock = state.inner.lock();
  // The return type has no room for an error, so a poisoned lock panics here, whereas broadcast
  // carries on.
  if (!lock) core::panic("notch state: " + lock.error());
  return **lock;
}

void notch_confirm_recording_started(const framework::AppHandle& app, const std::optional<std::string>& meeting_title) {
  NotchStatePayload p;
  p.state = NotchState::Recording;
  p.meeting_title = meeting_title;
  // Zero rather than absent, so the three counters appear in the first recording event.
  p.word_count = 0;
  p.speaker_count = 0;
  p.duration_seconds = 0;
  broadcast(app, std::move(p));
}

void notch_confirm_summarizing(const framework::AppHandle& app) {
  NotchStatePayload p;
  p.state = NotchState::Summarizing;
  broadcast(app, std::move(p));
}

void notch_confirm_recording_stopped(const framework::AppHandle& app,
                                     const std::optional<std::string>& summary_doc_id) {
  NotchStatePayload p;
  p.state = NotchState::PostMeeting;
  p.summary_doc_id = summary_doc_id;
  broadcast(app, std::move(p));
}

// A default payload is idle with no fields, so this also clears the title and summary id.
void notch_dismiss_post_meeting(const framework::AppHandle& app) { broadcast(app, NotchStatePayload{}); }

Status notch_update_recording_stats(const framework::AppHandle& app, uint32_t word_count, uint32_t speaker_count,
                                    uint64_t duration_seconds) {
  (void)app.emit(kRecordingStatsEvent, json::obj({
                                           {"wordCount", word_count},
                                           {"speakerCount", speaker_count},
                                           {"durationSeconds", duration_seconds},
                                       }));
  return {};
}

Status notch_start_recording(const framework::AppHandle& app) { return relay(app, "recording:start-requested"); }
Status notch_stop_recording(const framework::AppHandle& app) { return relay(app, "recording:stop-requested"); }
Status notch_pause_recording(const framework::AppHandle& app) { return relay(app, "recording:pause-requested"); }
Status notch_resume_recording(const framework::AppHandle& app) { return relay(app, "recording:resume-requested"); }

}  // namespace notch_state
