/*
 * Answers permission queries with fixed values, without asking the system, and renders the status
 * structs as JSON with camelCase keys. The microphone check passes a constant code through the
 * general mapping, and the settings openers share one failure.
 */
#include "shell/permissions.hpp"

namespace permissions {

namespace {

constexpr int64_t kAuthorized = 3;
constexpr int64_t kNotDetermined = 0;

Status no_settings_page() {
  return fail("Failed to open System Settings: Linux has no settings page for this permission");
}

}  // namespace

json::Value to_json(const ScreenRecordingStatus& status) {
  return json::obj({{"granted", status.granted}, {"notApplicable", status.not_applicable}});
}

json::Value to_json(const MicrophonePermissionStatus& status) {
  return json::obj({{"granted", status.granted}, {"notDetermined", status.not_determined}});
}

// Any code but 3 and 0 leaves both flags false: 2 (denied) reads as not granted and also not
// undetermined.
MicrophonePermissionStatus microphone_status_from(int64_t authorization) {
  return {authorization == kAuthorized, authorization == kNotDetermined};
}

ScreenRecordingStatus check_screen_recording_permission() { return {true, true}; }
ScreenRecordingStatus request_screen_recording_permission() { return {true, true}; }
Status open_screen_recording_settings() { return no_settings_page(); }
Status open_microphone_settings() { return no_settings_page(); }
Status open_full_disk_access_settings() { return no_settings_page(); }
Result<MicrophonePermissionStatus> check_microphone_permission() { return microphone_status_from(kAuthorized); }
void trigger_microphone_permission_dialog() {}

}  // namespace permissions
