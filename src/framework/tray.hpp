#pragma once
// Tray icons of the application: built once, found again by identifier and
// held by the application until the process ends. Their menu and pointer
// events reach the handlers on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "framework/backend.hpp"

namespace framework {

class AppCore;
class AppHandle;
class TrayIcon;

using MenuEventHandler = std::function<void(const AppHandle& app, const MenuEvent& event)>;
using TrayEventHandler = std::function<void(TrayIcon& tray, const TrayEvent& event)>;

struct TrayIconBuilder {
  std::string id;
  std::optional<RgbaImage> icon;
  bool icon_as_template = false;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
  MenuEventHandler on_menu_event;
  TrayEventHandler on_tray_event;
};

class TrayIcon {
 public:
  TrayIcon(AppCore& core, TrayItem item, MenuEventHandler on_menu, TrayEventHandler on_tray);

  const std::string& id() const { return id_; }
  AppHandle app() const;
  // The text beside the image; nothing removes it.
  Status set_title(std::optional<std::string> title);
  // A new image, drawn in its own colours (never as a template).
  Status set_icon(RgbaImage image);
  TrayItem item() const;

 private:
  friend Status deliver_tray_event(const AppHandle& app, TrayEvent event);
  friend Status deliver_menu_event(const AppHandle& app, MenuEvent event);
  Status update(const std::function<void(TrayItem&)>& change);

  AppCore& core_;
  const std::string id_;
  mutable std::mutex mutex_;
  TrayItem item_;
  MenuEventHandler on_menu_;
  TrayEventHandler on_tray_;
};

// Creates the icon on the desktop and keeps it; a second icon with the same
// identifier is refused. Main thread.
Result<std::shared_ptr<TrayIcon>> build_tray_icon(const AppHandle& app, TrayIconBuilder builder);
std::shared_ptr<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id);

// Hand an event to the main thread as the desktop does: a tray event to the
// handler of the icon it names, a menu event to the menu handler of every
// icon that has one.
Status deliver_tray_event(const AppHandle& app, TrayEvent event);
Status deliver_menu_event(const AppHandle& app, MenuEvent event);

// The bridge's lines {"inject":"tray-click","tray":…} (optional "button"
// left/right/middle, "state" up/down, "kind" click/double-click/enter/move/
// leave, pointer "x"/"y" in physical pixels, "rect" {x, y, width, height} in
// physical pixels; without a rectangle the icon is a logical 22×22 square
// under the pointer, as a desktop panel reports it) and
// {"inject":"menu","item":"quit"}.
Status inject_tray_click(const AppHandle& app, const json::Value& request);
Status inject_menu_event(const AppHandle& app, const json::Value& request);

// The application's resource directory: "resources" beside the executable,
// unless the context names another.
Result<std::filesystem::path> resource_dir(const AppHandle& app);

// A PNG image decoded to 8-bit RGBA. Images over 4096 pixels a side are
// refused.
Result<RgbaImage> decode_png(std::string_view bytes);
Result<RgbaImage> load_png_file(const std::filesystem::path& path);

}  // namespace framework
