#pragma once
// The inside of an application; reached through AppHandle and App.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/application.hpp"
#include "framework/backend.hpp"

namespace framework {

class TrayIcon;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  Context context;
  std::shared_ptr<Backend> backend;

  // Registered before the loop starts, read afterwards.
  std::mutex registry_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, Plugin*> plugins_by_type;

  WindowEventHook window_event_hook;
  InvokeHook invoke_hook;
  SetupHook setup_hook;
  RunEventHook run_event_hook;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<Window>> windows;

  // Tray icons by identifier, held until the process ends.
  std::mutex trays_mutex;
  std::map<std::string, std::shared_ptr<TrayIcon>> trays;

  std::mutex exit_hooks_mutex;
  std::vector<std::function<void()>> exit_hooks;

  std::mutex listeners_mutex;
  std::vector<EventListener> listeners;

  // The main thread's queue.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  std::optional<std::thread::id> main_thread;
  std::optional<int> exit_status;
  std::optional<int> exit_signal;  // the exit ends by this signal
  bool started = false;

  void post(std::function<void()> work);
  void request_exit(int status, std::optional<int> signal);
  Plugin* find_plugin(std::string_view name) const;

  // Main thread: the framework's IPC handling (access control, plugins, the
  // invoke hook).
  void handle_ipc(Invocation invocation);
  void handle_window_event(const std::string& label, WindowEvent event);
  void handle_window_event(Window& window, WindowEvent event);
  void handle_run_event(const RunEvent& event);
  std::shared_ptr<Window> create_window_now(const WindowSettings& settings);
};

// The framework's own command namespaces ("app", "event", "window", "path",
// ...). Answers nothing for a namespace it does not serve.
std::optional<Result<json::Value>> handle_core_command(AppCore& core, const Invocation& invocation,
                                                       std::string_view ns, std::string_view command);

}  // namespace framework
