#pragma once
// The shared state of the meeting side, registered at start-up with the
// values a fresh process starts from.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace audio_capture {
struct CaptureStatus {
  bool capturing = false;
};
using CaptureState = std::shared_ptr<core::Guarded<CaptureStatus>>;
inline CaptureState create_shared_state() { return std::make_shared<core::Guarded<CaptureStatus>>(); }
}  // namespace audio_capture

namespace audio_file {
struct Recording;
struct AudioFiles {
  std::shared_ptr<Recording> current;
};
using AudioFileState = std::shared_ptr<core::Guarded<AudioFiles>>;
inline AudioFileState create_shared_state() { return std::make_shared<core::Guarded<AudioFiles>>(); }
}  // namespace audio_file

namespace notch_state {
struct NotchState {
  std::string state = "idle";
};
struct SharedNotchState {
  core::Guarded<NotchState> inner;
};
}  // namespace notch_state

namespace meeting_detection {
struct Detection {
  std::vector<json::Value> upcoming_events;
  std::optional<std::string> last_notified_event_id;
  bool calendar_connected = false;
  bool screen_sharing_active = false;
};
using MeetingDetectionState = std::shared_ptr<core::Guarded<Detection>>;
}  // namespace meeting_detection

namespace meeting_session {
struct Session {
  std::optional<std::string> session_id;
  std::string status = "idle";
};
struct SharedMeetingSession {
  core::Guarded<Session> inner;
};
}  // namespace meeting_session

namespace granola_sync {
struct Watch;
struct Sync {
  std::shared_ptr<Watch> watcher;
};
using GranolaSyncState = std::shared_ptr<core::Guarded<Sync>>;
inline GranolaSyncState create_shared_state() { return std::make_shared<core::Guarded<Sync>>(); }
}  // namespace granola_sync
