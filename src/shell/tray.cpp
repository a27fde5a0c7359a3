#include "shell/tray.hpp"

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace tray {

Status setup_tray(const framework::AppHandle& app) {
  framework::TrayItem item;
  item.id = "main-tray";
  item.icon = "tray-idle";
  item.icon_as_template = true;
  return app.backend().tray_create(item);
}

}  // namespace tray
