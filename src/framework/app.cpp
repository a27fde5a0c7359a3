/*
 * Keeps a record of each window beside the desktop's own and gives the application's handle its
 * operations. A window change goes to the backend first and reaches the record, under the window's
 * mutex, only when the backend accepts it. Desktop events travel the other way: they are posted
 * through the core to the main thread, and then update the same record. The handle holds no state
 * beyond its shared core, whose maps and lists are read and changed under mutexes of their own.
 */
#include "framework/app.hpp"

#include <cstdio>

#include "core/files.hpp"
#include "core/saturating.hpp"
#include "framework/app_core.hpp"
#include "framework/runtime.hpp"

namespace framework {

std::string NativeOverride::to_string() const {
  switch (kind) {
    case Kind::Level:
      return "level " + std::to_string(value);
    case Kind::CollectionBehavior: {
      // 24 bytes hold the longest result: "0x", 16 hex digits and the terminator make 19.
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value));
      return std::string("collection_behavior ") + hex;
    }
    case Kind::Shadow:
      return value ? "shadow true" : "shadow false";
    case Kind::Movable:
      return value ? "movable true" : "movable false";
  }
  return "unknown";
}

// --- Window ---------------------------------------------------------------

namespace {

// The scale factor at a point (logical or physical): that of the monitor
// holding it, else of the first monitor, else 1.
double scale_at(const std::vector<Monitor>& monitors, double x, double y, bool logical) {
  // A zero, negative or NaN scale counts as 1, so the divisions below always have a positive
  // divisor.
  auto usable = [](double s) { return s > 0 ? s : 1.0; };
  for (const auto& m : monitors) {
    // For a logical point each monitor's rectangle is first divided by its own scale: one at x
    // 2880, 1920 wide, scale 2, covers 1440 up to but not including 2400. Monitors of different
    // scales can overlap once divided, and then the first in the list wins.
    double s = logical ? usable(m.scale_factor) : 1.0;
    double left = m.position.x / s, top = m.position.y / s;
    if (x >= left && y >= top && x < left + m.size.width / s && y < top + m.size.height / s)
      return usable(m.scale_factor);
  }
  return monitors.empty() ? 1.0 : usable(monitors.front().scale_factor);
}

PhysicalPosition to_physical(const std::vector<Monitor>& monitors, LogicalPosition p) {
  double scale = scale_at(monitors, p.x, p.y, true);
  return PhysicalPosition{core::saturating_round<int32_t>(p.x * scale), core::saturating_round<int32_t>(p.y * scale)};
}

}  // namespace

// The members after settings_ are initialised from it, not from the moved-from parameter, so
// settings_ must stay declared before them. A position is recorded only when both x and y are set;
// one alone leaves both position fields empty.
Window::Window(AppCore& core, WindowSettings settings)
    : core_(core), settings_(std::move(settings)), visible_(settings_.visible), title_(settings_.title),
      size_(settings_.inner_size) {
  // Positions in window settings are logical, as the window builder takes them.
  if (settings_.x && settings_.y) {
    logical_position_ = LogicalPosition{*settings_.x, *settings_.y};
    position_ = to_physical(core_.backend->monitors(), *logical_position_);
  }
}

// The path of nearly every change. The mutex is not held during the backend call, so the backend
// can read this window's state meanwhile. It is held while apply runs, so apply must only assign
// fields: calling a getter such as is_visible there would lock the same mutex twice.
Status Window::request(const WindowRequest& request, const std::function<void()>& apply) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("window not found");
  }
  TRY_STATUS(core_.backend->window_request(*this, request));
  std::lock_guard lock(mutex_);
  apply();
  return {};
}

Status Window::show() {
  return request("show", [this] { visible_ = true; });
}
Status Window::hide() {
  return request("hide", [this] {
    visible_ = false;
    focused_ = false;
  });
}
Status Window::set_focus() {
  return request("focus", [this] { focused_ = true; });
}
// A refused close leaves the window open and registered. After an accepted one the label is free,
// so create_window can use it again.
Status Window::close() {
  auto st = request("close", [this] {
    closed_ = true;
    visible_ = false;
    focused_ = false;
  });
  if (st) {
    std::lock_guard lock(core_.windows_mutex);
    core_.windows.erase(settings_.label);
  }
  return st;
}
Status Window::set_title(std::string title) {
  WindowRequest r("set_title");
  r.title = title;
  // Capturing by reference works because request runs the lambda before it returns; the title is
  // moved only after the backend accepted the copy in r.
  return request(r, [&] { title_ = std::move(title); });
}
Status Window::set_position(PhysicalPosition position) {
  double scale = scale_at(core_.backend->monitors(), position.x, position.y, false);
  WindowRequest r("set_position");
  r.position = position;
  return request(r, [&] {
    position_ = position;
    logical_position_ = LogicalPosition{position.x / scale, position.y / scale};
  });
}
Status Window::set_logical_position(LogicalPosition position) {
  WindowRequest r("set_position");
  r.position = to_physical(core_.backend->monitors(), position);
  return request(r, [&] {
    position_ = r.position;
    // Keeps the exact value asked for instead of dividing the rounded one back: 100.3 at scale 1.5
    // becomes physical 150, which would read back as 100.
    logical_position_ = position;
  });
}
Status Window::set_size(LogicalSize size) {
  // The minimum is applied before the maximum, so the maximum wins if they conflict. With limits
  // 400x300 and 800x600, a request for 200x900 becomes 400x600, and that is the size both sent and
  // recorded.
  if (settings_.min_inner_size) {
    size.width = std::max(size.width, settings_.min_inner_size->width);
    size.height = std::max(size.height, settings_.min_inner_size->height);
  }
  if (settings_.max_inner_size) {
    size.width = std::min(size.width, settings_.max_inner_size->width);
    size.height = std::min(size.height, settings_.max_inner_size->height);
  }
  WindowRequest r("set_size");
  r.size = size;
  return request(r, [&] { size_ = size; });
}
Status Window::set_always_on_top(bool on) {
  WindowRequest r("set_always_on_top");
  r.on = on;
  return request(r, [&] { settings_.always_on_top = on; });
}
Status Window::set_ignore_cursor_events(bool ignore) {
  WindowRequest r("set_ignore_cursor_events");
  r.on = ignore;
  // Nothing is recorded for this setting, but request still rejects a closed window.
  return request(r, [] {});
}
Status Window::apply_native_overrides(std::span<const NativeOverride> overrides) {
  if (is_closed()) return fail("window not found");
  return core_.backend->apply_native_overrides(*this, overrides);
}

void Window::on_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Window::deliver(WindowEvent event) {
  // The event belongs to this window, not to a later one of the same label;
  // a window the application no longer holds hears nothing.
  std::shared_ptr<Window> self;
  {
    std::lock_guard lock(core_.windows_mutex);
    auto it = core_.windows.find(settings_.label);
    if (it != core_.windows.end() && it->second.get() == this) self = it->second;
  }
  if (!self) return;
  // The closure owns both the core and the window, so neither can be destroyed before the main
  // thread handles the event, even if the window is closed in between. shared_from_this needs the
  // core to be owned by a shared_ptr.
  core_.post([core = core_.shared_from_this(), self = std::move(self), event = std::move(event)]() mutable {
    core->handle_window_event(*self, std::move(event));
  });
}

void Window::take_event(const WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  if (event.kind == Kind::Moved) {
    double scale = scale_at(core_.backend->monitors(), event.position.x, event.position.y, false);
    std::lock_guard lock(mutex_);
    position_ = event.position;
    logical_position_ = LogicalPosition{event.position.x / scale, event.position.y / scale};
    return;
  }
  if (event.kind == Kind::Resized || event.kind == Kind::ScaleFactorChanged) {
    // Worked out before locking, because scale_factor reads the position through outer_position,
    // which takes the same mutex. Event sizes are physical: 1600x1200 at scale 2 is recorded as
    // 800x600.
    double scale = event.scale_factor > 0 ? event.scale_factor : scale_factor();
    if (!(scale > 0)) scale = 1.0;
    std::lock_guard lock(mutex_);
    size_ = LogicalSize{event.size.width / scale, event.size.height / scale};
    return;
  }
  std::lock_guard lock(mutex_);
  if (event.kind == Kind::Focused) focused_ = event.focused;
  // The same end state as an accepted close, so later requests fail with "window not found".
  if (event.kind == Kind::Destroyed) {
    closed_ = true;
    visible_ = false;
    focused_ = false;
  }
}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool Window::is_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
bool Window::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::string Window::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
std::optional<PhysicalPosition> Window::outer_position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
std::optional<LogicalPosition> Window::logical_position() const {
  std::lock_guard lock(mutex_);
  return logical_position_;
}
LogicalSize Window::inner_size() const {
  std::lock_guard lock(mutex_);
  return size_;
}
double Window::scale_factor() const {
  auto m = current_monitor();
  return m ? m->scale_factor : 1.0;
}
PhysicalSize Window::inner_size_physical() const {
  double scale = scale_factor();
  LogicalSize s = inner_size();
  return PhysicalSize{core::saturating_round<uint32_t>(s.width * scale),
                      core::saturating_round<uint32_t>(s.height * scale)};
}
// Judged by the window's top-left corner alone. With no known position, or a corner outside every
// monitor, the first monitor is the answer; nullopt means there are no monitors.
std::optional<Monitor> Window::current_monitor() const {
  auto monitors = core_.backend->monitors();
  if (monitors.empty()) return std::nullopt;
  auto pos = outer_position();
  if (pos) {
    for (const auto& m : monitors) {
      // The casts keep the sums signed, since a monitor left of the origin has negative
      // coordinates: one at -1920, 1920 wide, holds x from -1920 to -1.
      if (pos->x >= m.position.x && pos->y >= m.position.y &&
          pos->x < m.position.x + static_cast<int32_t>(m.size.width) &&
          pos->y < m.position.y + static_cast<int32_t>(m.size.height))
        return m;
    }
  }
  return monitors.front();
}

// --- AppHandle ------------------------------------------------------------

std::shared_ptr<void> AppHandle::state_ptr(std::type_index type) const {
  // The lookup is by exact type, so state registered as a derived class is not found through its
  // base. On null, state panics while try_state passes the null on.
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Plugin* AppHandle::plugin_ptr(std::type_index type) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->plugins_by_type.find(type);
  return it == core_->plugins_by_type.end() ? nullptr : it->second;
}

// The shared pointer keeps the object usable after the window closes and leaves the map; is_closed
// then tells the caller.
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(std::string(label));
  return it == core_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  // A copy, so the caller can close windows while walking the list; close takes windows_mutex
  // itself.
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : core_->windows) out.push_back(w);
  return out;
}

Result<std::shared_ptr<Window>> AppHandle::create_window(WindowSettings settings) const {
  // The lock is released again before the window is created, so two threads could both find the
  // label free; this is why creation belongs on the main thread.
  if (get_window(settings.label)) return fail("a window with label `" + settings.label + "` already exists");
  {
    // The desktop may refuse to build it (the model's "<label>:create").
    Window candidate(*core_, settings);
    // The candidate is never entered in the windows map, so events delivered to it are dropped,
    // and a refusal returns with nothing registered.
    TRY_STATUS(core_->backend->window_request(candidate, "create"));
  }
  return core_->create_window_now(settings);
}

Status AppHandle::emit(std::string_view event, const json::Value& payload) const {
  // A failure reported here ends the call before any listener hears the event.
  TRY_STATUS(core_->backend->emit_failure(event));
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(core_->listeners_mutex);
    // Listeners run on the calling thread from a copy, without the lock, so one may add another;
    // the new one hears only later events.
    listeners = core_->listeners;
  }
  for (const auto& l : listeners) l(event, payload);
  return {};
}

void AppHandle::add_event_listener(EventListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.push_back(std::move(listener));
}

Status AppHandle::run_on_main_thread(std::function<void()> work) const {
  // Success means the work was queued, not that it ran.
  core_->post(std::move(work));
  return {};
}

bool AppHandle::on_main_thread() const {
  std::lock_guard lock(core_->queue_mutex);
  // False on every thread until the core has recorded its main thread.
  return core_->main_thread && *core_->main_thread == std::this_thread::get_id();
}

void AppHandle::exit(int status) const { core_->request_exit(status, std::nullopt); }

// Signal 15, for example, gives status 143.
void AppHandle::exit_by_signal(int sig) const { core_->request_exit(128 + sig, sig); }

void AppHandle::add_exit_hook(std::function<void()> hook) const {
  std::lock_guard lock(core_->exit_hooks_mutex);
  core_->exit_hooks.push_back(std::move(hook));
}

// Qualified because the member function hides the free one of the same name.
Runtime& AppHandle::runtime() const { return framework::runtime(); }
Backend& AppHandle::backend() const { return *core_->backend; }
const AppConfiguration& AppHandle::config() const { return core_->context.config; }
const PackageInfo& AppHandle::package() const { return core_->context.package; }
const RgbaImage& AppHandle::default_window_icon() const { return core_->context.default_window_icon; }
// The context keeps ownership; the pointer is null when it has no assets.
Assets* AppHandle::assets() const { return core_->context.assets.get(); }

Result<std::filesystem::path> AppHandle::app_data_dir() const { return files::app_data_dir(); }
Result<std::filesystem::path> AppHandle::log_dir() const { return files::log_dir(); }

}  // namespace framework
