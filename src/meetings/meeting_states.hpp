#pragma once
// The shared state of the meeting side, registered at start-up with the
// values a fresh process starts from.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "meetings/audio_capture.hpp"
#include "meetings/audio_file.hpp"
#include "meetings/calendar_event.hpp"
#include "meetings/meeting_session.hpp"
#include "meetings/notch_state.hpp"

namespace meeting_detection {
struct Detection {
  std::vector<CalendarEvent> upcoming_events;
  std::optional<std::string> last_notified_event_id;
  bool calendar_connected = false;
  bool screen_sharing_active = false;
};
using MeetingDetectionState = std::shared_ptr<core::Guarded<Detection>>;
}  // namespace meeting_detection

namespace granola_sync {
struct Sync {
  // The cancel flag of the current watcher; none while no watcher runs.
  std::shared_ptr<std::atomic<bool>> cancel;
};
using GranolaSyncState = std::shared_ptr<core::Guarded<Sync>>;
inline GranolaSyncState create_shared_state() { return std::make_shared<core::Guarded<Sync>>(); }
}  // namespace granola_sync
