/*
 * Implements the plugins that answer calls from the web interface by command name, reading loosely
 * typed JSON arguments through string_arg and bool_arg. A handler answers with a value or an
 * error; a command that no branch matches gives nullopt. Store data lives in memory until it is
 * saved, while opener, notification, dialog and shortcut requests go on to app.backend(). Window
 * state hooks into window creation and application exit as well as commands. The store, shortcut
 * and deep-link plugins each guard their changing state with a mutex.
 */
#include "framework/plugins.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"

namespace framework {

namespace {

using Answer = std::optional<Result<json::Value>>;

// A missing key, a value of another type and an empty string all read as "", so callers use empty
// to mean "not given".
std::string string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Only a JSON true counts: the string "true" and the number 1 both read as false.
bool bool_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_bool() && v->as_bool();
}

// An entry without a text "url" matches nothing. The presence of "app" must agree with names_app,
// so an entry tied to an application does not also admit plain opens.
bool scope_entry_matches(const json::Value& entry, const std::string& url, bool names_app) {
  const json::Value* pattern = entry.find("url");
  if (!pattern || !pattern->is_string()) return false;
  // An entry that names no application matches only calls that name none.
  if (names_app != static_cast<bool>(entry.find("app"))) return false;
  return text::glob_match(pattern->as_string(), url);
}

}  // namespace

// --- store ----------------------------------------------------------------

Result<StorePlugin::Store*> StorePlugin::open(const AppHandle& app, const json::Value& args) {
  // "rid" wins over "path". Both hold a file name, since "load" hands the name back as the handle,
  // so a later call with either one finds the same store.
  std::string name = string_arg(args, "rid");
  if (name.empty()) name = string_arg(args, "path");
  if (name.empty()) return fail("store path is required");
  // Stores live directly in the application data folder.
  if (name.find('/') != std::string::npos || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return fail("store path must be a file name in the application data folder");
  // A name needs the exact ending and no leading dot: "prefs.json" passes, "prefs.JSON" and
  // ".prefs.json" do not. Names in reserved_ are refused even when they have the right form.
  if (name.front() == '.' || !name.ends_with(".json") || reserved_.contains(name))
    return fail("store path " + name + " is not a settings store");
  auto it = stores_.find(name);
  // An open store is served from memory and its file is not read again; only "reload" does that.
  // The pointer leads into stores_, which is why handle holds mutex_ from before this call until
  // it is done with the store.
  if (it != stores_.end()) return &it->second;
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  Store store;
  store.path = *dir / name;
  // A file that is absent, unreadable or not a JSON object does not fail the open; the store then
  // keeps its initial data. "reload" is stricter and reports malformed content.
  if (auto text = files::read_regular(store.path)) {
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object()) store.data = std::move(*parsed);
  }
  return &stores_.emplace(name, std::move(store)).first->second;
}

std::optional<Result<json::Value>> StorePlugin::handle(const AppHandle& app, std::string_view command,
                                                       const json::Value& args, const Scope&) {
  std::lock_guard lock(mutex_);
  // The store is opened before the command is looked at, so a bad store name gives an error even
  // for a command this plugin does not have.
  auto store = open(app, args);
  if (!store) return Answer(fail(store.error()));
  Store& s = **store;
  std::string key = string_arg(args, "key");
  // The folder may not exist before the first save, so it is created ahead of the write. Mode 0600
  // leaves the file to its owner alone.
  auto save = [&]() -> Result<json::Value> {
    auto dir = s.path.parent_path();
    if (auto st = files::create_private_dir(dir); !st) return fail(st.error());
    if (auto st = files::write_atomic(s.path, s.data.dump(2), 0600); !st) return fail(st.error());
    return json::Value();
  };
  // A store is named by its file name, which also serves as its handle.
  if (command == "load" || command == "get_store") return Answer(json::Value(s.path.filename().string()));
  if (command == "get") {
    // The second element separates a stored null from an absent key: the first gives [null, true],
    // the second [null, false].
    const json::Value* v = s.data.find(key);
    return Answer(json::arr({v ? *v : json::Value(), v != nullptr}));
  }
  if (command == "set") {
    const json::Value* v = args.find("value");
    // A call without "value" stores null under the key. Like the other edits, this changes memory
    // only; the file follows on "save".
    s.data.set(key, v ? *v : json::Value());
    return Answer(json::Value());
  }
  if (command == "has") return Answer(json::Value(s.data.find(key) != nullptr));
  if (command == "delete") return Answer(json::Value(s.data.erase(key)));
  if (command == "clear" || command == "reset") {
    // Both commands empty the store; no set of defaults is kept that "reset" could go back to.
    s.data = json::Value::object();
    return Answer(json::Value());
  }
  if (command == "keys" || command == "values" || command == "entries") {
    json::Value out = json::Value::array();
    // For {"a": 1, "b": 2} the answers are ["a", "b"] for keys, [1, 2] for values and [["a", 1],
    // ["b", 2]] for entries.
    for (const auto& m : s.data.as_object()) {
      if (command == "keys") out.push(m.key);
      else if (command == "values") out.push(m.value);
      else out.push(json::arr({m.key, m.value}));
    }
    return Answer(std::move(out));
  }
  if (command == "length") return Answer(json::Value(s.data.size()));
  if (command == "save") return Answer(save());
  if (command == "reload") {
    auto text = files::read_regular(s.path);
    // When the file cannot be read, the data in memory stays and the call succeeds. The
    // replacement happens only after a full parse, so malformed text leaves the old data in place
    // too.
    if (text) {
      auto parsed = json::parse(*text);
      if (!parsed || !parsed->is_object()) return Answer(fail("store file is not a JSON object"));
      s.data = std::move(*parsed);
    }
    return Answer(json::Value());
  }
  return std::nullopt;
}

// --- opener ---------------------------------------------------------------

Status OpenerPlugin::open_url(const AppHandle& app, const std::string& url, const Scope& scope) {
  // The start value refuses, so an empty allow list opens nothing. The deny pass must come second:
  // it can only turn a yes into a no, and thus wins over a matching allow entry.
  bool allowed = false;
  for (const auto& e : scope.allow) allowed = allowed || scope_entry_matches(e, url, false);
  for (const auto& e : scope.deny) allowed = allowed && !scope_entry_matches(e, url, false);
  if (!allowed) return fail("Not allowed to open url " + url);
  return app.backend().open_url(url);
}

std::optional<Result<json::Value>> OpenerPlugin::handle(const AppHandle& app, std::string_view command,
                                                        const json::Value& args, const Scope& scope) {
  if (command == "open_url") {
    std::string url = string_arg(args, "url");
    const json::Value* with = args.find("with");
    // A call that names a program to open with is refused whatever the scope says, which is why
    // open_url can pass false for names_app. An explicit null counts as not given.
    if (with && !with->is_null()) return Answer(fail("Not allowed to open url " + url));
    auto st = open_url(app, url, scope);
    if (!st) return Answer(fail(st.error()));
    return Answer(json::Value());
  }
  if (command == "reveal_item_in_dir") {
    std::string path = string_arg(args, "path");
    if (path.empty()) return Answer(fail("path is required"));
    auto st = app.backend().reveal_path(path);
    if (!st) return Answer(fail(st.error()));
    return Answer(json::Value());
  }
  return std::nullopt;
}

// --- os -------------------------------------------------------------------

std::optional<Result<json::Value>> OsInfoPlugin::handle(const AppHandle&, std::string_view command,
                                                        const json::Value&, const Scope&) {
  // The zeroed struct makes the fields empty strings should uname fail, so the answers below stay
  // well formed.
  struct utsname u{};
  ::uname(&u);
  if (command == "platform" || command == "os_type") return Answer(json::Value("linux"));
  if (command == "family") return Answer(json::Value("unix"));
  if (command == "arch") return Answer(json::Value(std::string(u.machine)));
  if (command == "version") return Answer(json::Value(std::string(u.release)));
  if (command == "exe_extension") return Answer(json::Value(""));
  if (command == "hostname") return Answer(json::Value(std::string(u.nodename)));
  if (command == "locale") {
    // LC_ALL overrides LANG, and an empty variable counts as unset. "C" and "POSIX" name no
    // language, so the answer is null.
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LANG");
    if (!lang || !*lang || std::string_view(lang) == "C" || std::string_view(lang) == "POSIX")
      return Answer(json::Value());
    std::string tag(lang);
    // Cuts the encoding or modifier and then swaps the separator: "de_DE.UTF-8" becomes "de_DE"
    // and then "de-DE"; "sr_RS@latin" becomes "sr-RS".
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (char& c : tag)
      if (c == '_') c = '-';
    return Answer(json::Value(tag));
  }
  return std::nullopt;
}

// --- updater --------------------------------------------------------------

void UpdaterPlugin::setup(const AppHandle&, const json::Value& settings) {
  // Entries that are not text are skipped without an error, and a missing list leaves endpoints_
  // as it was.
  if (const json::Value* eps = settings.find("endpoints"); eps && eps->is_array())
    for (const auto& e : eps->as_array())
      if (e.is_string()) endpoints_.push_back(e.as_string());
  if (const json::Value* key = settings.find("pubkey"); key && key->is_string()) pubkey_ = key->as_string();
}

std::optional<Result<json::Value>> UpdaterPlugin::handle(const AppHandle&, std::string_view command,
                                                         const json::Value&, const Scope&) {
  // These commands are known but refused, so the page gets this reason instead of the nullopt that
  // stands for an unknown command.
  if (command == "check" || command == "download" || command == "download_and_install" || command == "install")
    return Answer(fail("updates are not installed by this build"));
  return std::nullopt;
}

// --- global shortcuts -----------------------------------------------------

std::optional<Result<json::Value>> GlobalShortcutPlugin::handle(const AppHandle&, std::string_view,
                                                                const json::Value&, const Scope&) {
  // The web interface has no shortcut commands; shortcuts are registered and triggered from C++
  // through the two methods below.
  return std::nullopt;
}

Status GlobalShortcutPlugin::register_shortcut(const AppHandle& app, const std::string& accelerator,
                                               Handler handler) {
  auto parts = text::split(accelerator, '+');
  // Only the part after the last plus sign is checked: "Ctrl+K" passes, while "Ctrl+" ends in an
  // empty part and is refused. The emptiness test on the whole string comes first.
  if (accelerator.empty() || parts.back().empty()) return fail("invalid accelerator " + accelerator);
  {
    std::lock_guard lock(mutex_);
    if (handlers_.contains(accelerator)) return fail("shortcut " + accelerator + " is already registered");
  }
  // The backend is called with the lock released, and the handler is stored only once the backend
  // has accepted. A refused accelerator therefore stays unregistered and can be tried again.
  TRY_STATUS(app.backend().register_shortcut(accelerator));
  std::lock_guard lock(mutex_);
  handlers_[accelerator] = std::move(handler);
  return {};
}

// The lookup compares the exact text given at registration, so "ctrl+k" does not find "Ctrl+K"; an
// unknown accelerator is ignored.
void GlobalShortcutPlugin::trigger(const AppHandle& app, const std::string& accelerator, ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return;
    // Copied so that the handler runs unlocked and may itself call register_shortcut or
    // is_registered without deadlock.
    handler = it->second;
  }
  handler(app, state);
}

bool GlobalShortcutPlugin::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator);
}

// --- notifications --------------------------------------------------------

std::optional<Result<json::Value>> NotificationPlugin::handle(const AppHandle& app, std::string_view command,
                                                              const json::Value& args, const Scope&) {
  if (command == "notify" || command == "show") {
    const json::Value* options = args.find("options");
    // The fields may sit under "options" or directly in the arguments. A missing title or body is
    // passed on as an empty string.
    const json::Value& o = options && options->is_object() ? *options : args;
    auto st = app.backend().notify(string_arg(o, "title"), string_arg(o, "body"));
    if (!st) return Answer(fail(st.error()));
    return Answer(json::Value());
  }
  // No permission is asked for on this side, so the permission commands give a fixed yes, as a
  // boolean here and as the word "granted" below.
  if (command == "is_permission_granted") return Answer(json::Value(true));
  if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
    return Answer(json::Value("granted"));
  if (command == "get_active" || command == "get_pending" || command == "list_channels")
    return Answer(json::Value::array());
  if (command == "batch" || command == "cancel" || command == "create_channel" || command == "delete_channel" ||
      command == "register_action_types" || command == "register_listener" || command == "remove_active")
    return Answer(json::Value());
  return std::nullopt;
}

// --- deep links -----------------------------------------------------------

void DeepLinkPlugin::setup(const AppHandle&, const json::Value& settings) {
  const json::Value* desktop = settings.find("desktop");
  // The list sits at settings.desktop.schemes; when either level is missing, schemes_ stays empty
  // and set_current then keeps no URL.
  const json::Value* schemes = desktop ? desktop->find("schemes") : nullptr;
  if (schemes && schemes->is_array())
    for (const auto& s : schemes->as_array())
      if (s.is_string()) schemes_.push_back(s.as_string());
}

// Replaces the previous URLs rather than adding to them. The colon is part of the comparison, so
// the scheme "app" accepts "APP:x" but not "apple:x"; a URL with an unlisted scheme is dropped.
void DeepLinkPlugin::set_current(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  current_.clear();
  for (auto& u : urls) {
    for (const auto& scheme : schemes_)
      if (text::starts_with_ignore_ascii_case(u, scheme + ":")) current_.push_back(u);
  }
}

std::optional<Result<json::Value>> DeepLinkPlugin::handle(const AppHandle&, std::string_view command,
                                                          const json::Value&, const Scope&) {
  if (command != "get_current") return std::nullopt;
  std::lock_guard lock(mutex_);
  // No link is answered as null, not as an empty list. Reading does not clear current_, so
  // repeated calls give the same URLs until set_current runs again.
  if (current_.empty()) return Answer(json::Value());
  json::Value out = json::Value::array();
  for (const auto& u : current_) out.push(u);
  return Answer(std::move(out));
}

// --- window state ---------------------------------------------------------

void WindowStatePlugin::setup(const AppHandle& app, const json::Value&) {
  // The hook holds its own copy of app but a bare this, so the plugin must still exist when the
  // exit hooks run. A failed save is ignored and does not hold up the exit.
  app.add_exit_hook([this, app] { (void)save(app); });
}

// The result is dropped so that a failed restore does not stop the window from being created.
void WindowStatePlugin::window_created(const AppHandle& app, Window& window) { (void)restore(app, window); }

// The document is built anew from the windows that exist now and replaces the whole file, so a
// tracked window that is gone loses its earlier entry.
Status WindowStatePlugin::save(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  json::Value doc = json::Value::object();
  for (const auto& w : app.windows()) {
    if (!tracks(w->label())) continue;
    json::Value entry = json::Value::object();
    // When the position is not known, x and y are left out, and restore then leaves the window
    // where it is.
    if (auto p = w->outer_position()) {
      entry.set("x", p->x);
      entry.set("y", p->y);
    }
    auto size = w->inner_size();
    entry.set("width", size.width);
    entry.set("height", size.height);
    entry.set("visible", w->is_visible());
    doc.set(w->label(), std::move(entry));
  }
  TRY_STATUS(files::create_private_dir(*dir));
  return files::write_atomic(*dir / kFilename, doc.dump(2), 0600);
}

// Having nothing to restore counts as success: an untracked window, a missing or malformed file
// and a label without an entry all return without an error. Position and size are handled apart,
// and each needs both of its numbers.
Status WindowStatePlugin::restore(const AppHandle& app, Window& window) {
  if (!tracks(window.label())) return {};
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  auto text = files::read_regular(*dir / kFilename);
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc) return {};
  const json::Value* entry = doc->find(window.label());
  if (!entry || !entry->is_object()) return {};
  const json::Value *x = entry->find("x"), *y = entry->find("y"), *w = entry->find("width"),
                    *h = entry->find("height");
  // The numbers come from a file and may lie outside int32_t, where a plain cast from double is
  // undefined, hence the saturating conversion. If set_position fails, the size is not tried.
  if (x && y && x->is_number() && y->is_number())
    TRY_STATUS(window.set_position(
        PhysicalPosition{core::saturating_round<int32_t>(x->as_f64()), core::saturating_round<int32_t>(y->as_f64())}));
  if (w && h && w->is_number() && h->is_number())
    TRY_STATUS(window.set_size(LogicalSize{w->as_f64(), h->as_f64()}));
  return {};
}

std::optional<Result<json::Value>> WindowStatePlugin::handle(const AppHandle& app, std::string_view command,
                                                             const json::Value& args, const Scope&) {
  if (command == "filename") return Answer(json::Value(kFilename));
  if (command == "save_window_state") {
    auto st = save(app);
    if (!st) return Answer(fail(st.error()));
    return Answer(json::Value());
  }
  if (command == "restore_state") {
    // Looks up an existing window by label, so the saved state can be applied again after
    // creation.
    auto window = app.get_window(string_arg(args, "label"));
    if (!window) return Answer(fail("window not found"));
    auto st = restore(app, *window);
    if (!st) return Answer(fail(st.error()));
    return Answer(json::Value());
  }
  return std::nullopt;
}

// --- dialogs --------------------------------------------------------------

std::optional<std::filesystem::path> DialogPlugin::pick_folder(const AppHandle& app, std::string title,
                                                               std::optional<std::filesystem::path> start) {
  DialogRequest request;
  request.default_path = std::move(start);
  request.kind = DialogKind::Open;
  request.directory = true;
  request.title = std::move(title);
  auto picked = app.backend().dialog(request);
  // A cancelled dialog and an empty selection look the same to the caller, and the check keeps
  // front() off an empty list.
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

namespace {

// A message's kind ("info", "warning", "error"; info when absent).
Status read_message_kind(const json::Value& o, DialogRequest& request) {
  const json::Value* kind = o.find("kind");
  // Absent and null leave message_kind at its default. Otherwise case does not matter, so
  // "WARNING" is accepted, while a number or an unlisted word is an error.
  if (!kind || kind->is_null()) return {};
  static const std::pair<const char*, MessageKind> kinds[] = {
      {"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}};
  for (const auto& [name, value] : kinds) {
    if (kind->is_string() && text::equals_ignore_ascii_case(kind->as_string(), name)) {
      request.message_kind = value;
      return {};
    }
  }
  return fail("unknown message kind " + kind->dump());
}

// A message's buttons: "Ok", "OkCancel", "YesNo", {"OkCustom": label} or
// {"OkCancelCustom": [ok, cancel]}; "okButtonLabel" and
// "cancelButtonLabel" name them too.
Status read_message_buttons(const json::Value& o, DialogRequest& request) {
  const json::Value* buttons = o.find("buttons");
  // bad dereferences buttons, so it may be called only in branches where buttons is known to be
  // non-null.
  auto bad = [&] { return fail("unknown message buttons " + buttons->dump()); };
  if (buttons && buttons->is_string()) {
    const std::string& b = buttons->as_string();
    if (b == "YesNo") {
      request.ok_label = "Yes";
      request.cancel_label = "No";
    } else if (b != "Ok" && b != "OkCancel") {
      return bad();
    }
    // "Ok" gives false; "OkCancel" gives true with the labels left as they were; "YesNo" gives
    // true with Yes and No set above. Unlike the kinds, these words are matched with their exact
    // case.
    request.cancel_button = b != "Ok";
  } else if (buttons && buttons->is_object()) {
    const json::Value* ok = buttons->find("OkCustom");
    const json::Value* pair = buttons->find("OkCancelCustom");
    // "OkCustom" is tried first and leaves cancel_button alone. The pair needs exactly two texts:
    // ["Keep", "Drop"] sets both labels, while ["Keep"] is refused.
    if (ok && ok->is_string()) {
      request.ok_label = ok->as_string();
    } else if (pair && pair->is_array() && pair->size() == 2 && pair->as_array()[0].is_string() &&
               pair->as_array()[1].is_string()) {
      request.ok_label = pair->as_array()[0].as_string();
      request.cancel_label = pair->as_array()[1].as_string();
      request.cancel_button = true;
    } else {
      return bad();
    }
  } else if (buttons && !buttons->is_null()) {
    return bad();
  }
  // Read last, so these labels override the ones set through "buttons". A cancel label also adds
  // the button: "Ok" together with the cancel label "Later" gives a dialog with two buttons.
  if (auto label = string_arg(o, "okButtonLabel"); !label.empty()) request.ok_label = label;
  if (auto label = string_arg(o, "cancelButtonLabel"); !label.empty()) {
    request.cancel_label = label;
    request.cancel_button = true;
  }
  return {};
}

// A file dialog's filters: [{"name": text, "extensions": [text, …]}, …].
Status read_filters(const json::Value& o, DialogRequest& request) {
  const json::Value* filters = o.find("filters");
  if (!filters || filters->is_null()) return {};
  auto bad = [] { return fail("`filters` must be a list of {name, extensions}"); };
  if (!filters->is_array()) return bad();
  for (const auto& f : filters->as_array()) {
    // An item that is not an object yields null here and is refused by the check below, as is one
    // that lacks either field. One bad item refuses the whole list.
    const json::Value* name = f.is_object() ? f.find("name") : nullptr;
    const json::Value* extensions = f.is_object() ? f.find("extensions") : nullptr;
    if (!name || !name->is_string() || !extensions || !extensions->is_array()) return bad();
    FileFilter filter{name->as_string(), {}};
    for (const auto& e : extensions->as_array()) {
      if (!e.is_string()) return bad();
      filter.extensions.push_back(e.as_string());
    }
    request.filters.push_back(std::move(filter));
  }
  return {};
}

}  // namespace

std::optional<Result<json::Value>> DialogPlugin::handle(const AppHandle& app, std::string_view command,
                                                        const json::Value& args, const Scope&) {
  const json::Value* options = args.find("options");
  const json::Value& o = options && options->is_object() ? *options : args;
  DialogRequest request;
  request.title = string_arg(o, "title");
  if (command == "message") {
    request.kind = DialogKind::Message;
    // The text at the top level wins over one inside the options.
    request.message = string_arg(args, "message");
    if (request.message.empty()) request.message = string_arg(o, "message");
    // Both readers share one signature, so they can run in turn; the first error is returned
    // before a dialog is shown.
    for (auto* read : {read_message_kind, read_message_buttons})
      if (auto st = read(o, request); !st) return Answer(fail(st.error()));
    auto answer = app.backend().dialog(request);
    // What counts is that there was an answer, not what paths it holds: an empty list still means
    // true, and only nullopt, a cancel, means false.
    return Answer(json::Value(answer.has_value()));
  }
  if (command == "open" || command == "save") {
    request.kind = command == "open" ? DialogKind::Open : DialogKind::Save;
    request.directory = bool_arg(o, "directory");
    request.multiple = bool_arg(o, "multiple");
    if (auto p = string_arg(o, "defaultPath"); !p.empty()) request.default_path = p;
    if (auto st = read_filters(o, request); !st) return Answer(fail(st.error()));
    auto picked = app.backend().dialog(request);
    // Cancelled and empty both become null, which also guards the front() call below.
    if (!picked || picked->empty()) return Answer(json::Value());
    // The shape follows the request, not the number picked: one file "/a" is answered as ["/a"]
    // with multiple set and as "/a" without it.
    if (request.multiple) {
      json::Value out = json::Value::array();
      for (const auto& p : *picked) out.push(p.string());
      return Answer(std::move(out));
    }
    return Answer(json::Value(picked->front().string()));
  }
  return std::nullopt;
}

}  // namespace framework
