/*
 * Builds the table of commands that local pages may call and decides, call by call, whether a key
 * is admitted. build_table turns the namespace lists into keys and gives each the same grant;
 * TableAuthority then answers from the table it was handed. A call passes when its key is not
 * denied and one grant fits both its kind of page and its window or webview label. A key absent
 * from the table is refused.
 */
#include "context/command_access.hpp"

#include "core/text.hpp"

namespace command_access {

namespace {

struct Namespace {
  const char* name;
  std::vector<const char*> commands;
};

// Built on the first call and shared by reference afterwards. The order of the entries has no
// effect, since build_table puts them into a sorted map. The same command name may stand in
// several namespaces: "new" under "menu" and under "tray" become two separate keys.
const std::vector<Namespace>& granted_commands() {
  static const std::vector<Namespace> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
        "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "scene_identifier", "set_focus", "set_ignore_cursor_events", "set_position", "set_size", "show",
        "start_dragging", "theme", "title", "unmaximize"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
  };
  return table;
}

}  // namespace

CommandAccessTable build_table() {
  CommandAccessTable t;
  CommandGrant grant;
  grant.origin = CallOrigin::Local;
  // The webview patterns stay empty, so the window label alone decides for these grants.
  grant.window_patterns = {"capture", "main", "menubar", "notch"};
  // "window" and "close" become "plugin:window|close", and admits must be given exactly this text.
  // Assigning a one-element list, not appending, means a command listed twice still holds a single
  // grant.
  for (const auto& ns : granted_commands())
    for (const char* command : ns.commands)
      t.allowed[std::string("plugin:") + ns.name + "|" + command] = {grant};
  framework::Scope opener;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(json::obj({{"url", pattern}}));
  // Stored under the bare plugin name, without the "plugin:" prefix of the command keys, because
  // global_scope looks it up that way.
  t.global_scopes["opener"] = std::move(opener);
  t.app_commands_checked = false;
  return t;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  return text::glob_match(pattern, label, true);
}

bool TableAuthority::admits(std::string_view key, std::string_view window, std::string_view webview,
                            bool local) const {
  std::string k(key);
  // Denial goes by key alone and comes before any grant: the origin and patterns stored with a
  // denied key are not consulted.
  if (table_.denied.contains(k)) return false;
  auto it = table_.allowed.find(k);
  if (it == table_.allowed.end()) return false;
  for (const auto& grant : it->second) {
    // The origin has to agree in both directions: a Local grant does not serve a remote page, nor
    // a Remote grant a local one.
    if ((grant.origin == CallOrigin::Local) != local) continue;
    // The two pattern lists are alternatives, so one match in either is enough, and a grant with
    // both lists empty admits nothing.
    for (const auto& p : grant.window_patterns)
      if (label_matches(p, window)) return true;
    for (const auto& p : grant.webview_patterns)
      if (label_matches(p, webview)) return true;
  }
  return false;
}

framework::Scope TableAuthority::global_scope(std::string_view plugin) const {
  auto it = table_.global_scopes.find(std::string(plugin));
  // A plugin without an entry gets an empty scope, so callers cannot tell it from one whose stored
  // scope is empty.
  return it == table_.global_scopes.end() ? framework::Scope{} : it->second;
}

}  // namespace command_access
