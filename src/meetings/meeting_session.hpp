#pragma once
// The one meeting session the web interface is recording: its document, its
// start, its phase, and a write-ahead log of opaque lines kept in
// "meeting-wal/<session id>.wal" while the session is open.
#include <cstdint>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace meeting_session {

inline constexpr const char* kWalDirName = "meeting-wal";
inline constexpr const char* kSessionChangeEvent = "meeting:session-change";

enum class MeetingSessionPhase { Idle, Recording, Paused, Summarizing };

std::string_view phase_name(MeetingSessionPhase phase);
Result<MeetingSessionPhase> read(const json::Value& v, json::Tag<MeetingSessionPhase>);

struct MeetingSessionSnapshot {
  std::string session_id;
  std::optional<std::string> document_id;
  MeetingSessionPhase phase = MeetingSessionPhase::Idle;
  std::optional<uint64_t> started_at_ms;
  std::optional<std::string> wal_path;
  uint64_t chunk_count = 0;
};

// The six keys in order, absent values as null.
json::Value to_json(const MeetingSessionSnapshot& snapshot);

// The managed state: one snapshot behind a mutex; the empty session at first.
struct SharedMeetingSession {
  core::Guarded<MeetingSessionSnapshot> inner;
};

// "<ms in hex>-<random in hex>", lower case, no leading zeros.
std::string format_session_id(uint64_t epoch_ms, uint32_t random);

// The seven commands.
Result<MeetingSessionSnapshot> meeting_session_start(const framework::AppHandle& app, SharedMeetingSession& state,
                                                     const std::optional<std::string>& document_id);
Result<MeetingSessionSnapshot> meeting_session_stop(const framework::AppHandle& app, SharedMeetingSession& state);
Status meeting_session_pause(SharedMeetingSession& state);
Status meeting_session_resume(SharedMeetingSession& state);
Status meeting_session_append_wal(SharedMeetingSession& state, const std::string& line);
Result<std::string> meeting_session_read_wal(SharedMeetingSession& state);
Result<MeetingSessionSnapshot> meeting_session_get_state(SharedMeetingSession& state);

}  // namespace meeting_session
