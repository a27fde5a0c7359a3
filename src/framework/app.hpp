#pragma once
// The application handle, windows, the state registry by type, event
// broadcast and the main thread's queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/panic.hpp"
#include "core/result.hpp"
#include "framework/config.hpp"
#include "framework/types.hpp"

namespace framework {

class AppCore;
class Backend;
class Runtime;
class Assets;
class Plugin;
struct Invocation;
struct WindowRequest;

// One window of the application, found by its label.
class Window {
 public:
  Window(AppCore& core, WindowSettings settings);

  const std::string& label() const { return settings_.label; }
  const WindowSettings& settings() const { return settings_; }

  Status show();
  Status hide();
  Status set_focus();
  Status close();
  Status set_title(std::string title);
  Status set_position(PhysicalPosition position);
  Status set_logical_position(LogicalPosition position);
  Status set_size(LogicalSize size);
  Status set_always_on_top(bool on);
  Status set_ignore_cursor_events(bool ignore);
  // Settings of the native window that holds the webview, in order.
  Status apply_native_overrides(std::span<const NativeOverride> overrides);

  bool is_visible() const;
  bool is_focused() const;
  bool is_closed() const;
  std::string title() const;
  std::optional<PhysicalPosition> outer_position() const;
  // The same in logical units, as last set (a physical position is divided
  // by the scale factor of the monitor that holds it).
  std::optional<LogicalPosition> logical_position() const;
  LogicalSize inner_size() const;  // logical points
  PhysicalSize inner_size_physical() const;
  double scale_factor() const;
  std::optional<Monitor> current_monitor() const;

  // Called on the main thread with every event of this window (focus
  // changes, moves, resizes, close requests, destruction), after the
  // application's window hook.
  // Handlers stay for the window's life; they get the window, so they need
  // not hold it.
  using EventHandler = std::function<void(Window& window, const WindowEvent& event)>;
  void on_event(EventHandler handler);

  // The desktop reports an event of this window (any thread); the
  // application handles it on the main thread.
  void deliver(WindowEvent event);

 private:
  friend class AppCore;
  Status request(const WindowRequest& request, const std::function<void()>& apply);
  // What a desktop event says about the window's record (focus, place, size).
  void take_event(const WindowEvent& event);

  AppCore& core_;
  WindowSettings settings_;
  mutable std::mutex mutex_;
  bool visible_;
  bool focused_ = false;
  bool closed_ = false;
  std::string title_;
  std::optional<PhysicalPosition> position_;
  std::optional<LogicalPosition> logical_position_;
  LogicalSize size_;
  std::vector<EventHandler> handlers_;
};

using EventListener = std::function<void(std::string_view event, const json::Value& payload)>;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  explicit operator bool() const { return static_cast<bool>(core_); }

  // State registered at start-up, by type. A type that was never registered
  // is a programming error.
  template <class T>
  T& state() const {
    auto p = state_ptr(typeid(T));
    if (!p) core::panic(std::string("state not managed for type ") + typeid(T).name());
    return *static_cast<T*>(p.get());
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_ptr(typeid(T)).get());
  }

  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Creates a window on first use (menubar, capture, notch). Main thread.
  Result<std::shared_ptr<Window>> create_window(WindowSettings settings) const;

  // Broadcasts an event to every window; callable from any thread.
  Status emit(std::string_view event, const json::Value& payload = json::Value()) const;
  void add_event_listener(EventListener listener) const;

  // Queues work for the main thread's loop.
  Status run_on_main_thread(std::function<void()> work) const;
  bool on_main_thread() const;
  // Ends the event loop; the process ends with `status`.
  void exit(int status) const;
  // The same exit with status 128 + sig; after the exit hooks the process
  // ends by the signal itself (core::end_by_signal). The first exit asked
  // for is the one taken.
  void exit_by_signal(int sig) const;
  // Runs just before the process ends through exit(), on the main thread
  // (pending log writes finish there).
  void add_exit_hook(std::function<void()> hook) const;

  Runtime& runtime() const;
  Backend& backend() const;
  const AppConfiguration& config() const;
  const PackageInfo& package() const;
  // The generated context's window icon; empty (0×0) when it has none.
  const RgbaImage& default_window_icon() const;
  Assets* assets() const;

  // The path service: application data and log folders.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> log_dir() const;

  template <class P>
  P& plugin() const {
    auto p = plugin_ptr(typeid(P));
    if (!p) core::panic(std::string("plugin not registered: ") + typeid(P).name());
    return *static_cast<P*>(p);
  }

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared() const { return core_; }

 private:
  std::shared_ptr<void> state_ptr(std::type_index type) const;
  Plugin* plugin_ptr(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace framework
