#pragma once
// The shell's own status-bar icon "main-tray": a left click opens or closes
// the menubar popover under it, its menu quits the application, and the web
// interface sets its badge and its recording image.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "framework/config.hpp"
#include "framework/types.hpp"

namespace framework {
class AppHandle;
class TrayIcon;
}  // namespace framework

namespace menubar_window {
struct TrayRect;
}

namespace tray {

inline constexpr const char* kTrayId = "main-tray";

// Builds the icon with its menu and handlers. Main thread, once.
Status setup_tray(const framework::AppHandle& app);
// "<resource directory>/icons/<file_name>", decoded.
Result<framework::RgbaImage> load_tray_icon(const framework::AppHandle& app, const std::string& file_name);

void tray_update_badge(const framework::AppHandle& app, uint32_t count);
void tray_set_recording_icon(const framework::AppHandle& app, bool recording);

// The handlers installed on the icon.
void handle_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event);
void handle_tray_event(framework::TrayIcon& tray, const framework::TrayEvent& event);
// The icon's rectangle in physical pixels, as the popover is placed under it.
menubar_window::TrayRect tray_rect(const framework::AppHandle& app, const framework::TrayEvent& event);

}  // namespace tray
