#pragma once
// The island's state: one payload that the web interface sets through
// commands and that reaches every window on each change, plus the four
// recording requests that the island's buttons relay to the web interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace notch_state {

inline constexpr const char* kStateChangeEvent = "notch:state-change";
inline constexpr const char* kRecordingStatsEvent = "notch:recording-stats";

enum class NotchState { Idle, PreMeeting, Recording, Summarizing, PostMeeting };

// "idle", "pre_meeting", "recording", "summarizing", "post_meeting"
std::string_view state_name(NotchState state);

struct NotchStatePayload {
  NotchState state = NotchState::Idle;
  std::optional<std::string> meeting_title;
  std::optional<int64_t> countdown_seconds;
  std::optional<uint32_t> word_count;
  std::optional<uint32_t> speaker_count;
  std::optional<uint64_t> duration_seconds;
  std::optional<std::string> summary_doc_id;
};

// "state" always, then each present field in order; absent fields are left
// out.
json::Value to_json(const NotchStatePayload& payload);

// The managed state: "idle" with nothing else at start, never persisted.
struct SharedNotchState {
  core::Guarded<NotchStatePayload> inner;
};

// Stores the payload whole, emits it, and for any state but idle has the main
// thread make sure the island window exists (hidden when it is new).
void broadcast(const framework::AppHandle& app, NotchStatePayload payload);

// The ten commands.
NotchStatePayload notch_get_state(SharedNotchState& state);
void notch_confirm_recording_started(const framework::AppHandle& app, const std::optional<std::string>& meeting_title);
void notch_confirm_summarizing(const framework::AppHandle& app);
void notch_confirm_recording_stopped(const framework::AppHandle& app, const std::optional<std::string>& summary_doc_id);
void notch_dismiss_post_meeting(const framework::AppHandle& app);
Status notch_update_recording_stats(const framework::AppHandle& app, uint32_t word_count, uint32_t speaker_count,
                                    uint64_t duration_seconds);
Status notch_start_recording(const framework::AppHandle& app);
Status notch_stop_recording(const framework::AppHandle& app);
Status notch_pause_recording(const framework::AppHandle& app);
Status notch_resume_recording(const framework::AppHandle& app);

}  // namespace notch_state
