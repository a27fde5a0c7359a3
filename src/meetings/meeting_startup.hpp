#pragma once
// What start-up asks of the meeting side: the notch window's display-change
// and wake observers (the detection task is in meeting_detection.hpp).
namespace framework {
class AppHandle;
}

namespace notch_window::platform {
// The model desktop has no display changes or wake notifications to observe.
void register_display_change_observer(const framework::AppHandle& app);
}  // namespace notch_window::platform
