#pragma once
// The memory of the application that was in front before ours took the
// focus. Without a window system to ask, nothing is recorded and nothing is
// re-activated.
namespace framework {
class AppHandle;
}

namespace frontmost {
void record_frontmost_application();
void restore_recorded_frontmost(const framework::AppHandle& app);
}  // namespace frontmost
