#pragma once
// What start-up asks of the meeting side: the notch window's display-change
// and wake observers, and the detection task.
namespace framework {
class AppHandle;
}

namespace notch_window::platform {
// The model desktop has no display changes or wake notifications to observe.
void register_display_change_observer(const framework::AppHandle& app);
}  // namespace notch_window::platform

namespace meeting_detection {
// Starts the detection polls on the runtime; returns at once.
void run_detection_loop(const framework::AppHandle& app);
}  // namespace meeting_detection
