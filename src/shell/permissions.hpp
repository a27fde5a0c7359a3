#pragma once
// Privacy permission probes. Linux has no per-application screen-recording or
// microphone permission: both are always granted, screen recording is marked
// not applicable, and there is no settings page to open.
#include <cstdint>

#include "core/json.hpp"
#include "core/result.hpp"

namespace permissions {

struct ScreenRecordingStatus {
  bool granted = false;
  bool not_applicable = false;
};
json::Value to_json(const ScreenRecordingStatus& status);

struct MicrophonePermissionStatus {
  bool granted = false;
  bool not_determined = false;
};
json::Value to_json(const MicrophonePermissionStatus& status);

// The capture authorisation status: 0 not determined, 1 restricted,
// 2 denied, 3 authorized.
MicrophonePermissionStatus microphone_status_from(int64_t authorization);

ScreenRecordingStatus check_screen_recording_permission();
ScreenRecordingStatus request_screen_recording_permission();
Status open_screen_recording_settings();
Status open_microphone_settings();
Status open_full_disk_access_settings();
Result<MicrophonePermissionStatus> check_microphone_permission();
// Nothing asks the user here; answers at once.
void trigger_microphone_permission_dialog();

}  // namespace permissions
