#pragma once
// The application's badge and attention request. On Linux the badge also goes
// out as a launcher-entry signal on the session bus, when there is one.
#include <cstdint>

namespace framework {
class AppHandle;
}

namespace dock::platform {
// 0 removes the badge; any other count shows its decimal digits.
void set_dock_badge(const framework::AppHandle& app, uint32_t count);
// An informational attention request.
void bounce_dock(const framework::AppHandle& app);
}  // namespace dock::platform
