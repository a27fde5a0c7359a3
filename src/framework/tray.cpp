/*
 * Creates tray icons through the backend, stores them by identifier in the application core and
 * carries desktop events back to their handlers. Real events enter through the listener that
 * build_tray_icon installs and injected ones through JSON requests; both meet in the deliver
 * functions, which post a task to the main thread and look up icons only when it runs.
 * core.trays_mutex guards the map of icons, while each icon's own mutex guards its current item.
 * Separate helpers find the resource directory and decode PNG files into RGBA images.
 */
#include "framework/tray.hpp"

#include <png.h>

#include <cstring>
#include <system_error>

#include "core/files.hpp"
#include "framework/app_core.hpp"

namespace framework {

// --- Icons ----------------------------------------------------------------------------

TrayIcon::TrayIcon(AppCore& core, TrayItem item, MenuEventHandler on_menu, TrayEventHandler on_tray)
    : core_(core), id_(item.id), item_(std::move(item)), on_menu_(std::move(on_menu)), on_tray_(std::move(on_tray)) {}

// The icon stores a plain reference to the core, since a shared pointer would form a cycle with
// core.trays. shared_from_this turns it into an owning handle and requires that a shared_ptr
// already owns the core.
AppHandle TrayIcon::app() const { return AppHandle(core_.shared_from_this()); }

// Returns a copy made under the lock, so a later update does not alter what the caller holds.
TrayItem TrayIcon::item() const {
  std::lock_guard lock(mutex_);
  return item_;
}

// Changes a copy, offers it to the backend and stores it only on success, so after a failure item_
// still holds the previous state. The lock spans the backend call, which keeps concurrent updates
// from overwriting each other's fields. The change callback must not call item() or a setter of
// the same icon, because the mutex is not recursive.
Status TrayIcon::update(const std::function<void(TrayItem&)>& change) {
  std::lock_guard lock(mutex_);
  TrayItem next = item_;
  change(next);
  TRY_STATUS(core_.backend->tray_update(next));
  item_ = std::move(next);
  return {};
}

Status TrayIcon::set_title(std::optional<std::string> title) {
  return update([&](TrayItem& item) { item.title = std::move(title); });
}

Status TrayIcon::set_icon(RgbaImage image) {
  return update([&](TrayItem& item) {
    item.image = std::move(image);
    // Cleared in the same update as the image, otherwise an icon built as a template would have
    // its new image drawn as one too.
    item.icon_as_template = false;
  });
}

Result<std::shared_ptr<TrayIcon>> build_tray_icon(const AppHandle& app, TrayIconBuilder builder) {
  AppCore& core = app.core();
  // Held until the icon is in the map, so two calls with the same identifier cannot both pass the
  // check below and create an icon on the desktop.
  std::lock_guard lock(core.trays_mutex);
  if (core.trays.contains(builder.id)) return fail("a tray icon with id `" + builder.id + "` already exists");
  TrayItem item;
  item.id = builder.id;
  item.title = std::move(builder.title);
  item.tooltip = std::move(builder.tooltip);
  item.icon_as_template = builder.icon_as_template;
  item.image = std::move(builder.icon);
  item.menu = std::move(builder.menu);
  item.menu_on_left_click = builder.menu_on_left_click;

  // The desktop may call from its own threads at any time; the listener
  // holds the application weakly, so an icon never keeps it alive.
  TrayListener listener;
  listener.application_name = core.context.config.product_name;
  std::weak_ptr<AppCore> weak = core.weak_from_this();
  listener.on_tray_event = [weak](TrayEvent event) {
    // The temporary owner lasts for this call, and the handle captured by the posted task keeps
    // the core until that task is gone. If the application has already ended, the event is
    // dropped.
    if (auto alive = weak.lock()) (void)deliver_tray_event(AppHandle(alive), std::move(event));
  };
  listener.on_menu_event = [weak](MenuEvent event) {
    if (auto alive = weak.lock()) (void)deliver_menu_event(AppHandle(alive), std::move(event));
  };
  // A refusal returns before the map is touched, so the identifier stays free for another attempt.
  // The item is passed without a move because the TrayIcon below still needs it.
  TRY_STATUS(core.backend->tray_create(item, std::move(listener)));
  auto icon = std::make_shared<TrayIcon>(core, std::move(item), std::move(builder.on_menu_event),
                                         std::move(builder.on_tray_event));
  core.trays[icon->id()] = icon;
  return icon;
}

std::shared_ptr<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id) {
  AppCore& core = app.core();
  std::lock_guard lock(core.trays_mutex);
  auto it = core.trays.find(std::string(id));
  return it == core.trays.end() ? nullptr : it->second;
}

Status deliver_tray_event(const AppHandle& app, TrayEvent event) {
  return app.run_on_main_thread([app, event = std::move(event)] {
    // The lookup releases trays_mutex before the handler runs, so the handler may itself look up
    // or build icons. The shared pointer keeps the icon alive during the call; an unknown
    // identifier drops the event silently.
    auto icon = tray_by_id(app, event.id);
    if (icon && icon->on_tray_) icon->on_tray_(*icon, event);
  });
}

Status deliver_menu_event(const AppHandle& app, MenuEvent event) {
  return app.run_on_main_thread([app, event = std::move(event)] {
    // Handlers run on a copied list, not under trays_mutex: one that calls tray_by_id or
    // build_tray_icon would otherwise lock the mutex twice, and a new icon would change the map
    // during iteration.
    std::vector<std::shared_ptr<TrayIcon>> icons;
    {
      std::lock_guard lock(app.core().trays_mutex);
      for (const auto& [id, icon] : app.core().trays) icons.push_back(icon);
    }
    for (const auto& icon : icons)
      if (icon->on_menu_) icon->on_menu_(app, event);
  });
}

// --- Bridge injections ------------------------------------------------------------------

namespace {

// The string at `key`, or `fallback` when it is absent; another type is an error.
Result<std::string> text_field(const json::Value& request, std::string_view key, std::string fallback) {
  const json::Value* v = request.find(key);
  if (!v) return fallback;
  if (!v->is_string()) return fail("`" + std::string(key) + "` must be a string");
  return v->as_string();
}

Result<double> number_field(const json::Value& object, std::string_view key, double fallback) {
  const json::Value* v = object.find(key);
  if (!v) return fallback;
  if (!v->is_number()) return fail("`" + std::string(key) + "` must be a number");
  return v->as_f64();
}

// Matches the whole text, case included, against a table whose length N is deduced from the array:
// "double-click" is found, "Double-Click" is an error.
template <class T, size_t N>
Result<T> choice(std::string_view what, const std::string& text, const std::pair<const char*, T> (&names)[N]) {
  for (const auto& [name, value] : names)
    if (text == name) return value;
  return fail("unknown " + std::string(what) + " `" + text + "`");
}

}  // namespace

Status inject_tray_click(const AppHandle& app, const json::Value& request) {
  static const std::pair<const char*, TrayEvent::Kind> kinds[] = {{"click", TrayEvent::Kind::Click},
                                                                  {"double-click", TrayEvent::Kind::DoubleClick},
                                                                  {"enter", TrayEvent::Kind::Enter},
                                                                  {"move", TrayEvent::Kind::Move},
                                                                  {"leave", TrayEvent::Kind::Leave}};
  static const std::pair<const char*, MouseButton> buttons[] = {
      {"left", MouseButton::Left}, {"right", MouseButton::Right}, {"middle", MouseButton::Middle}};
  static const std::pair<const char*, MouseButtonState> states[] = {{"up", MouseButtonState::Up},
                                                                    {"down", MouseButtonState::Down}};
  TrayEvent event;
  auto tray = text_field(request, "tray", "");
  if (!tray) return fail(tray.error());
  if (tray->empty()) return fail("`tray` names the tray icon");
  event.id = *tray;
  auto kind = text_field(request, "kind", "click");
  auto button = text_field(request, "button", "left");
  auto state = text_field(request, "state", "up");
  auto x = number_field(request, "x", 0);
  auto y = number_field(request, "y", 0);
  // Errors must be ruled out before the results are dereferenced below. Text and number results
  // have different types, hence two loops; with several bad fields the first in loop order is
  // reported.
  for (const auto* r : {&kind, &button, &state})
    if (!*r) return fail(r->error());
  for (const auto* r : {&x, &y})
    if (!*r) return fail(r->error());
  auto k = choice("kind", *kind, kinds);
  if (!k) return fail(k.error());
  auto b = choice("button", *button, buttons);
  if (!b) return fail(b.error());
  auto s = choice("state", *state, states);
  if (!s) return fail(s.error());
  event.kind = *k;
  event.button = *b;
  event.button_state = *s;
  event.x = *x;
  event.y = *y;
  // Members left out of a given rectangle count as 0, so {"x": 10} yields position (10, 0) and
  // size 0 by 0.
  if (const json::Value* rect = request.find("rect")) {
    if (!rect->is_object()) return fail("`rect` must be an object");
    auto rx = number_field(*rect, "x", 0), ry = number_field(*rect, "y", 0);
    auto rw = number_field(*rect, "width", 0), rh = number_field(*rect, "height", 0);
    for (const auto* r : {&rx, &ry, &rw, &rh})
      if (!*r) return fail(r->error());
    event.rect_position = {*rx, *ry, false};
    event.rect_size = {*rw, *rh, false};
  } else {
    // Position and size carry different units here, so a reader must check each flag. A pointer at
    // (300, 10) gives a physical position of (300, 10) with a logical size, which covers 44 by 44
    // physical pixels at scale factor 2.
    event.rect_position = {event.x, event.y, false};
    event.rect_size = {22, 22, true};
  }
  // Success does not mean the icon exists, since its identifier is first looked up in the posted
  // task.
  return deliver_tray_event(app, std::move(event));
}

Status inject_menu_event(const AppHandle& app, const json::Value& request) {
  const json::Value* item = request.find("item");
  if (!item || !item->is_string()) return fail("`item` must be a string");
  return deliver_menu_event(app, MenuEvent{item->as_string()});
}

// --- Resources and images ---------------------------------------------------------------

Result<std::filesystem::path> resource_dir(const AppHandle& app) {
  // A directory named by the context is returned without checking that it exists; only the default
  // below is tested.
  if (const auto& chosen = app.core().context.resource_dir) return *chosen;
  std::error_code ec;
  // On Linux this link leads to the running executable whatever the working directory is:
  // /opt/app/bin/app gives /opt/app/bin/resources.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the resource directory: " + ec.message());
  std::filesystem::path dir = exe.parent_path() / "resources";
  if (!std::filesystem::is_directory(dir, ec)) return fail("cannot find the resource directory " + dir.string());
  return dir;
}

Result<RgbaImage> decode_png(std::string_view bytes) {
  constexpr uint32_t kMaxSide = 4096;
  png_image image;
  // libpng's simplified API requires a zeroed structure with the version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  auto failed = [&](std::string_view what) {
    std::string message = std::string(what) + ": " + image.message;
    png_image_free(&image);
    return fail(std::move(message));
  };
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return failed("not a PNG image");
  // Checked from the header before any pixel memory is reserved, which limits the buffer to 4096 x
  // 4096 x 4 bytes, or 64 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return fail("PNG image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " pixels is not supported");
  }
  // Must follow the header read, which sets the file's own format, and precede PNG_IMAGE_SIZE,
  // which computes from it: a 22 by 22 image needs 22 x 22 x 4 = 1936 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows from top to bottom. No background is needed
  // because alpha is kept, and no colour map because the format is direct RGBA.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return failed("corrupt PNG image");
  png_image_free(&image);
  return out;
}

Result<RgbaImage> load_png_file(const std::filesystem::path& path) {
  constexpr size_t kMaxFile = 16 * 1024 * 1024;
  auto bytes = files::read_regular(path, kMaxFile, files::Links::Follow);
  if (!bytes) return fail("failed to read " + path.string() + ": " + bytes.error());
  // Exactly 16,777,216 bytes still pass; one more is refused before decoding.
  if (bytes->size() > kMaxFile) return fail(path.string() + " is larger than 16 MiB");
  auto image = decode_png(*bytes);
  if (!image) return fail(path.string() + ": " + image.error());
  return image;
}

}  // namespace framework
