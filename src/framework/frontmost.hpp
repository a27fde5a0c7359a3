#pragma once
// The memory of the application that was in front before one of our overlays
// took the focus, and whether the main window was visible then. Restoring
// hands the focus back and hides the main window again if it was only raised
// for the overlay. One record at most; nothing is persisted.
#include <cstdint>
#include <optional>
#include <string>

namespace framework {
class AppHandle;
}

namespace frontmost {

struct FrontmostRestore {
  std::optional<std::string> source_bundle_id;  // valid UTF-8 only
  std::optional<int32_t> source_pid;
  bool main_was_visible = false;
};

// Records the application in front now, replacing any earlier record.
void record_frontmost_application(const framework::AppHandle& app);
// Records only when nothing is recorded.
void record_frontmost_if_absent(const framework::AppHandle& app);
// Takes the record out and restores from it; nothing when empty.
void restore_recorded_frontmost(const framework::AppHandle& app);
// The recorded application's identifier, the record left in place.
std::optional<std::string> recorded_source_bundle_id();

}  // namespace frontmost
