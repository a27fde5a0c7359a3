#pragma once
// The shell's own status-bar icon "main-tray".
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace tray {
Status setup_tray(const framework::AppHandle& app);
}  // namespace tray
