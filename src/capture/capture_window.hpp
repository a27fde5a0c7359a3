#pragma once
// The quick-capture window: created on first use, shown and hidden.
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace capture_window {
// Queues the toggle to the main thread.
Status toggle_capture_window(const framework::AppHandle& app);
}  // namespace capture_window
