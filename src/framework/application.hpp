#pragma once
// Building and running the application: plugins in order, state objects by
// type, the hooks, then the main thread's event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"

namespace framework {

class Backend;

using WindowEventHook = std::function<void(const AppHandle& app, Window& window, WindowEvent& event)>;
// Answers whether the command name was known; the invocation is consumed.
using InvokeHook = std::function<bool(const AppHandle& app, Invocation invocation)>;
using SetupHook = std::function<Status(const AppHandle& app)>;
using RunEventHook = std::function<void(const AppHandle& app, const RunEvent& event)>;

class App;

class Builder {
 public:
  Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers a state object under its type. A second registration of the
  // same type is a programming error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHook hook);
  Builder& setup(SetupHook hook);

  Result<App> build(Context context, std::shared_ptr<Backend> backend);

  size_t managed_count() const;

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }

  // Reports ready: creates the configured windows, runs the asset provider's
  // set-up and the setup hook (an error is fatal), on the calling thread, which
  // becomes the main thread.
  void start(RunEventHook on_run_event);
  // start(), then the loop until an exit is requested; ends the process with
  // the requested status.
  [[noreturn]] void run(RunEventHook on_run_event);

  // Runs the queued main-thread work (tests drive the loop with these).
  size_t pump();
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Deliveries onto the main thread's queue.
  void deliver_ipc(Invocation invocation) const;
  void deliver_window_event(std::string label, WindowEvent event) const;
  void deliver_run_event(RunEvent event) const;
  // A re-open of the application; whether a window is visible is read on the
  // main thread when the event is handled.
  void deliver_reopen() const;

  std::optional<int> exit_status() const;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

}  // namespace framework
