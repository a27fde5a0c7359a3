#pragma once
// The application configuration that the framework reads: windows to create,
// the tray icon, the security policy, plugin settings and package identity.
// Values are the application's own (src/context); these are only the shapes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace framework {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // page of the embedded assets
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool shadow = true;
  bool always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  bool general_autofill_enabled = true;
};

struct TrayIconSettings {
  std::string icon_path;
  std::optional<std::string> id;  // none: the default identifier "main"
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  bool show_menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
};

struct SecurityPolicy {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // "rc.73"
  std::string build;  // build metadata
  // Precedence: negative, zero or positive.
  static int compare(const SemVer& a, const SemVer& b);
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name, "tessivar-desktop"
};

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes, rows from the top
};

struct AppConfiguration {
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  bool macos_private_api = false;
  bool with_global_api_object = false;
  std::optional<TrayIconSettings> tray_icon;
  SecurityPolicy security;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  // Plugin name to its settings, in insertion order.
  json::Value plugins = json::Value::object();
};

}  // namespace framework
