// The framework's own command namespaces, served to admitted calls.
#include <filesystem>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "framework/app_core.hpp"

namespace framework {

namespace {

using CommandAnswer = std::optional<Result<json::Value>>;

json::Value monitor_json(const Monitor& m) {
  return json::obj({{"name", m.name},
                    {"position", json::obj({{"x", m.position.x}, {"y", m.position.y}})},
                    {"size", json::obj({{"width", m.size.width}, {"height", m.size.height}})},
                    {"scaleFactor", m.scale_factor}});
}

// A missing key and a value that is no string both give "", so callers treat an empty string as
// not given.
std::string arg_string(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Success carries no value, so it is answered as JSON null. The optional is filled either way: an
// empty one would mean that the command is unknown.
CommandAnswer status_answer(Status st) {
  if (!st) return CommandAnswer(fail(st.error()));
  return CommandAnswer(json::Value());
}

// Commands that need no window come first and work even when the label matches none; everything
// below the window check may use the window freely. An empty optional at the end means that this
// namespace has no such command, which differs from a command that ran and failed.
CommandAnswer window_command(AppCore& core, const Invocation& inv, std::string_view command) {
  std::string label = arg_string(inv.args, "label");
  // Without a label the command acts on the window the call came from.
  if (label.empty()) label = inv.window_label;
  // The handle shares ownership of the core, so the core must already be held by a shared_ptr;
  // otherwise shared_from_this throws.
  AppHandle app(core.shared_from_this());
  auto window = app.get_window(label);
  if (command == "get_all_windows") {
    json::Value out = json::Value::array();
    for (const auto& w : app.windows()) out.push(w->label());
    return CommandAnswer(std::move(out));
  }
  if (command == "available_monitors") {
    json::Value out = json::Value::array();
    for (const auto& m : core.backend->monitors()) out.push(monitor_json(m));
    return CommandAnswer(std::move(out));
  }
  if (command == "primary_monitor") {
    auto monitors = core.backend->monitors();
    // The first monitor the backend lists counts as the primary one; with none listed the answer
    // is null, not an error.
    return CommandAnswer(monitors.empty() ? json::Value() : monitor_json(monitors.front()));
  }
  if (command == "cursor_position") {
    auto at = core.backend->cursor_position();
    if (!at) return CommandAnswer(fail(at.error()));
    return CommandAnswer(json::obj({{"x", at->x}, {"y", at->y}}));
  }
  if (command == "monitor_from_point") {
    // Physical pixels of the desktop; the first monitor holding the point.
    const json::Value *x = inv.args.find("x"), *y = inv.args.find("y");
    if (!x || !y || !x->is_number() || !y->is_number()) return CommandAnswer(fail("invalid point"));
    double px = x->as_f64(), py = y->as_f64();
    // Left and top edges belong to a monitor, right and bottom edges do not, so neighbours never
    // both claim a point. With a monitor at x 0 and 1920 wide, 1919 is inside and 1920 falls to
    // the one beside it.
    for (const auto& m : core.backend->monitors())
      if (px >= m.position.x && py >= m.position.y && px < m.position.x + double(m.size.width) &&
          py < m.position.y + double(m.size.height))
        return CommandAnswer(monitor_json(m));
    // A point outside every monitor is a valid question, answered with null.
    return CommandAnswer(json::Value());
  }
  if (!window) return CommandAnswer(fail("window not found"));
  Window& w = *window;
  const json::Value* value = inv.args.find("value");
  if (command == "show") return status_answer(w.show());
  if (command == "hide") return status_answer(w.hide());
  if (command == "set_focus") return status_answer(w.set_focus());
  // Closing goes in as a close request through the core's window event handler, rather than as a
  // direct call on the window. The answer is null once the handler returns and does not tell
  // whether the window went away.
  if (command == "close") {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    core.handle_window_event(label, event);
    return CommandAnswer(json::Value());
  }
  if (command == "title") return CommandAnswer(json::Value(w.title()));
  if (command == "is_visible") return CommandAnswer(json::Value(w.is_visible()));
  if (command == "is_focused") return CommandAnswer(json::Value(w.is_focused()));
  if (command == "scale_factor") return CommandAnswer(json::Value(w.scale_factor()));
  if (command == "current_monitor") {
    auto m = w.current_monitor();
    return CommandAnswer(m ? monitor_json(*m) : json::Value());
  }
  if (command == "inner_size" || command == "outer_size") {
    auto s = w.inner_size_physical();
    return CommandAnswer(json::obj({{"width", s.width}, {"height", s.height}}));
  }
  if (command == "inner_position" || command == "outer_position") {
    // A position that cannot be had is answered as the default one instead of failing the call.
    auto p = w.outer_position().value_or(PhysicalPosition{});
    return CommandAnswer(json::obj({{"x", p.x}, {"y", p.y}}));
  }
  // The window has no mobile activity or scene: none is configured.
  if (command == "activity_name" || command == "scene_identifier") return CommandAnswer(json::Value());
  // These two checks must stay ahead of the blocks below, which dereference the value without
  // testing it again.
  if (command == "set_position" && !value) return CommandAnswer(fail("invalid position"));
  if (command == "set_size" && !value) return CommandAnswer(fail("invalid size"));
  if (command == "set_position") {
    // Takes the position wrapped, {"Physical": {"x": 10, "y": 20}}, or bare, {"x": 10, "y": 20}.
    // One wrapped under another key has no x at this level and is refused.
    const json::Value* pos = value->find("Physical") ? value->find("Physical") : value;
    const json::Value *x = pos->find("x"), *y = pos->find("y");
    if (!x || !y || !x->is_number() || !y->is_number()) return CommandAnswer(fail("invalid position"));
    // JSON numbers may lie far outside int32_t or have a fraction, and a plain cast of an
    // out-of-range double is undefined behaviour.
    return status_answer(w.set_position(
        PhysicalPosition{core::saturating_round<int32_t>(x->as_f64()), core::saturating_round<int32_t>(y->as_f64())}));
  }
  if (command == "set_size") {
    // Sizes are logical where positions are physical: a bare {"width": 800, "height": 600} is also
    // taken as logical units, and fractions are kept.
    const json::Value* size = value->find("Logical") ? value->find("Logical") : value;
    const json::Value *wd = size->find("width"), *ht = size->find("height");
    if (!wd || !ht || !wd->is_number() || !ht->is_number()) return CommandAnswer(fail("invalid size"));
    return status_answer(w.set_size(LogicalSize{wd->as_f64(), ht->as_f64()}));
  }
  // A missing value, or one that is no boolean, counts as false, so the window goes on taking
  // cursor events.
  if (command == "set_ignore_cursor_events") return status_answer(w.set_ignore_cursor_events(value && value->is_bool() && value->as_bool()));
  // The answers down to is_always_on_top come from the settings kept with the window; the backend
  // is not asked.
  const auto& s = w.settings();
  if (command == "is_closable") return CommandAnswer(json::Value(s.closable));
  if (command == "is_resizable") return CommandAnswer(json::Value(s.resizable));
  if (command == "is_maximizable") return CommandAnswer(json::Value(s.maximizable));
  if (command == "is_minimizable") return CommandAnswer(json::Value(s.minimizable));
  if (command == "is_decorated") return CommandAnswer(json::Value(s.decorations));
  if (command == "is_always_on_top") return CommandAnswer(json::Value(s.always_on_top));
  if (command == "is_enabled") return CommandAnswer(json::Value(true));
  if (command == "is_fullscreen" || command == "is_maximized" || command == "is_minimized")
    return CommandAnswer(json::Value(false));
  if (command == "theme") return CommandAnswer(json::Value("light"));
  // These requests reach the backend under the command's own name, so a name added here must be
  // one that window_request understands.
  if (command == "start_dragging" || command == "minimize" || command == "maximize" || command == "unmaximize" ||
      command == "internal_toggle_maximize")
    return status_answer(core.backend->window_request(w, command));
  return std::nullopt;
}

// Apart from resolve and resolve_directory, these commands work on the text of the path alone: the
// file need not exist and symbolic links are not followed.
CommandAnswer path_command(const Invocation& inv, std::string_view command) {
  namespace fs = std::filesystem;
  std::string path = arg_string(inv.args, "path");
  // A path ending in a slash has an empty file name: "/a/b.txt" gives "b.txt", "/a/b/" gives "".
  if (command == "basename") return CommandAnswer(json::Value(fs::path(path).filename().string()));
  if (command == "dirname") return CommandAnswer(json::Value(fs::path(path).parent_path().string()));
  if (command == "extname") {
    std::string ext = fs::path(path).extension().string();
    // The dot is dropped: "a.tar.gz" gives "gz". The empty case is tested first because substr(1)
    // on an empty string throws.
    return CommandAnswer(json::Value(ext.empty() ? ext : ext.substr(1)));
  }
  if (command == "is_absolute") return CommandAnswer(json::Value(fs::path(path).is_absolute()));
  if (command == "normalize") return CommandAnswer(json::Value(fs::path(path).lexically_normal().string()));
  if (command == "join" || command == "resolve") {
    // Appending an absolute path replaces what was gathered, so "/a", "b", "/c" joins to "/c".
    // Entries that are no strings are skipped, and without paths join answers "".
    fs::path out;
    if (const json::Value* paths = inv.args.find("paths"); paths && paths->is_array())
      for (const auto& p : paths->as_array())
        if (p.is_string()) out /= p.as_string();
    // Only resolve consults the working directory, and only for a relative result. The error_code
    // form keeps a deleted working directory from throwing out of the command.
    if (command == "resolve" && out.is_relative()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return CommandAnswer(fail("resolve path: " + core::os_error(ec.value())));
      out = cwd / out;
    }
    return CommandAnswer(json::Value(out.lexically_normal().string()));
  }
  if (command == "resolve_directory") {
    const json::Value* dir = inv.args.find("directory");
    if (!dir) return CommandAnswer(fail("directory is required"));
    // A directory that is no string is turned into its JSON text, so that the error below can
    // still name it.
    std::string name = dir->is_string() ? dir->as_string() : dir->dump();
    // Starts out as the failure and is overwritten by a matching name, so an unknown name and a
    // failed lookup leave through the same check.
    Result<fs::path> base = fail("unknown directory " + name);
    if (name == "AppData" || name == "AppLocalData" || name == "AppConfig") base = files::app_data_dir();
    else if (name == "AppLog") base = files::log_dir();
    else if (name == "Home") base = files::home_dir();
    else if (name == "Temp") base = files::private_temp_base();
    if (!base) return CommandAnswer(fail(base.error()));
    fs::path out = *base;
    // Appending an empty path would add a trailing slash to the folder, hence the test.
    if (auto p = arg_string(inv.args, "path"); !p.empty()) out /= p;
    return CommandAnswer(json::Value(out.string()));
  }
  return std::nullopt;
}

}  // namespace

// Picks the handler by namespace; "window" with "title" ends in window_command. An empty optional
// means that neither namespace nor command is known here, while a filled one is the final answer,
// be it a value or an error.
std::optional<Result<json::Value>> handle_core_command(AppCore& core, const Invocation& inv, std::string_view ns,
                                                       std::string_view command) {
  if (ns == "app") {
    const auto& pkg = core.context.package;
    if (command == "name") return CommandAnswer(json::Value(pkg.name));
    if (command == "version") return CommandAnswer(json::Value(pkg.version.to_string()));
    if (command == "identifier") return CommandAnswer(json::Value(core.context.config.identifier));
    if (command == "framework_version") return CommandAnswer(json::Value(std::string(TESSIVAR_VERSION)));
    if (command == "bundle_type") return CommandAnswer(json::Value());
    if (command == "supports_multiple_windows") return CommandAnswer(json::Value(true));
    // Accepted and answered with null; nothing is recorded here.
    if (command == "register_listener" || command == "remove_listener") return CommandAnswer(json::Value());
    return std::nullopt;
  }
  if (ns == "event") {
    AppHandle app(core.shared_from_this());
    if (command == "emit" || command == "emit_to") {
      const json::Value* payload = inv.args.find("payload");
      // An event sent without a payload carries null.
      return status_answer(app.emit(arg_string(inv.args, "event"), payload ? *payload : json::Value()));
    }
    if (command == "listen") return CommandAnswer(json::Value(0));
    if (command == "unlisten") return CommandAnswer(json::Value());
    return std::nullopt;
  }
  if (ns == "window") return window_command(core, inv, command);
  if (ns == "path") return path_command(inv, command);
  if (ns == "webview") {
    AppHandle app(core.shared_from_this());
    if (command == "get_all_webviews") {
      json::Value out = json::Value::array();
      for (const auto& w : app.windows()) out.push(w->label());
      return CommandAnswer(std::move(out));
    }
    // Each window holds one webview under its own label, filling its inner
    // area: the webview is where the window's inner area is on the desktop,
    // and of its size.
    if (command == "webview_position" || command == "webview_size") {
      std::string label = arg_string(inv.args, "label");
      // Falls back to the label of the calling webview, which finds its window because both share
      // one label.
      auto window = app.get_window(label.empty() ? inv.webview_label : label);
      if (!window) return CommandAnswer(fail("webview not found"));
      if (command == "webview_position") {
        auto p = window->outer_position().value_or(PhysicalPosition{});
        return CommandAnswer(json::obj({{"x", p.x}, {"y", p.y}}));
      }
      auto s = window->inner_size_physical();
      return CommandAnswer(json::obj({{"width", s.width}, {"height", s.height}}));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace framework
