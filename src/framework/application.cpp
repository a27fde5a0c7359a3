/*
 * Builds the application's core and drives it on the main thread through one queue of work.
 * Builder fills the shared AppCore and build hands it to App; start then records the calling
 * thread and creates the windows, and run loops until an exit is recorded. IPC calls, window
 * events, run events and exit requests are posted from outside as closures, so their handlers run
 * one after another on the thread that drains the queue. The mutexes are released before hooks,
 * handlers and queued work are called, which lets those post or look things up again.
 */
#include "framework/application.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/os.hpp"
#include "core/text.hpp"
#include "framework/app_core.hpp"
#include "framework/assets.hpp"
#include "framework/tray.hpp"

namespace framework {

namespace {
bool is_local_url(std::string_view url) {
  if (url.empty()) return true;
  if (!url.starts_with(kOwnOrigin)) return false;
  return url.size() == kOwnOrigin.size() || url[kOwnOrigin.size()] == '/';
}
}  // namespace

// --- AppCore --------------------------------------------------------------

void AppCore::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
    queue_cv.notify_all();
  }
  // The condition variable wakes only the plain loop in run and pump_until; a backend with its own
  // event loop needs this second wake. Before build there is no backend.
  if (backend) backend->wake_event_loop();
}

// The request takes its turn in the queue, so work posted earlier runs first. The first status
// stays: after requests for 0 and then 3 the process ends with 0, though the hook hears of both.
void AppCore::request_exit(int status, std::optional<int> signal) {
  post([this, status, signal] {
    RunEvent requested{RunEventKind::ExitRequested, false, status};
    handle_run_event(requested);
    // Locked only after the hook has run, since a hook that posts takes this same non-recursive
    // mutex.
    std::lock_guard lock(queue_mutex);
    if (!exit_status) {
      exit_status = status;
      exit_signal = signal;
    }
    queue_cv.notify_all();
  });
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::shared_ptr<Window> AppCore::create_window_now(const WindowSettings& settings) {
  auto window = std::make_shared<Window>(*this, settings);
  {
    // A window already stored under this label is replaced in the map. The lock ends before the
    // backend and plugins are called.
    std::lock_guard lock(windows_mutex);
    windows[settings.label] = window;
  }
  backend->window_created(*window);
  AppHandle app(shared_from_this());
  for (const auto& p : plugins) p->window_created(app, *window);
  return window;
}

void AppCore::handle_ipc(Invocation invocation) {
  // Copied because the invocation is moved into the invoke hook below, and an unknown command must
  // still be answered afterwards.
  Responder responder = invocation.responder;
  const std::string name = invocation.command;
  const bool local = is_local_url(invocation.url);
  auto refuse_acl = [&] { responder.reject("Command " + text::echo(name) + " not allowed by ACL"); };

  if (name.starts_with("plugin:")) {
    // Without an authority every plugin command is refused, whereas the application's own commands
    // then need only a local URL.
    if (!context.authority ||
        !context.authority->admits(name, invocation.window_label, invocation.webview_label, local))
      return refuse_acl();
    // Drops the seven characters of the prefix: plugin:event|listen gives namespace event and
    // command listen. Both are views into name, which must outlive them.
    std::string_view rest = std::string_view(name).substr(7);
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return refuse_acl();
    std::string_view ns = rest.substr(0, bar), command = rest.substr(bar + 1);
    AppHandle app(shared_from_this());
    std::optional<Result<json::Value>> answer;
    if (Plugin* plugin = find_plugin(ns))
      answer = plugin->handle(app, command, invocation.args, context.authority->global_scope(ns));
    else
      answer = handle_core_command(*this, invocation, ns, command);
    // An empty answer means nobody serves the command; a command that failed arrives as a Result
    // holding its error.
    if (!answer) return responder.reject("plugin command " + text::echo(name) + " is not available in this build");
    return responder.respond(std::move(*answer));
  }

  if (!local || (context.authority && context.authority->app_commands_checked() &&
                 !context.authority->admits(name, invocation.window_label, invocation.webview_label, local)))
    return refuse_acl();
  bool known = false;
  if (invoke_hook) {
    AppHandle app(shared_from_this());
    known = invoke_hook(app, std::move(invocation));
  }
  if (!known) responder.reject("Command " + text::echo(name) + " not found");
}

void AppCore::handle_window_event(const std::string& label, WindowEvent event) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return;
    // The shared pointer keeps the window alive through its handling, even when a Destroyed event
    // erases it from the map.
    window = it->second;
  }
  handle_window_event(*window, std::move(event));
}

void AppCore::handle_window_event(Window& window, WindowEvent event) {
  window.take_event(event);
  if (event.kind == WindowEvent::Kind::Destroyed) {
    // Gone from the desktop: the application no longer finds it.
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(window.label());
    // Compares the object as well as the label, so a late Destroyed event of an old window does
    // not remove a newer one under the same label.
    if (it != windows.end() && it->second.get() == &window) windows.erase(it);
  }
  if (window_event_hook) window_event_hook(AppHandle(shared_from_this()), window, event);
  std::vector<Window::EventHandler> handlers;
  {
    std::lock_guard lock(window.mutex_);
    // Handlers run from a copy without the lock; one added meanwhile first hears the next event.
    handlers = window.handlers_;
  }
  for (const auto& handler : handlers) handler(window, event);
  // Comes last because the hook gets the event by reference and can set prevent_close to keep the
  // window open.
  if (event.kind == WindowEvent::Kind::CloseRequested && !event.prevent_close) (void)window.close();
}

void AppCore::handle_run_event(const RunEvent& event) {
  if (run_event_hook) {
    AppHandle app(shared_from_this());
    run_event_hook(app, event);
  }
}

// --- Builder --------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  std::lock_guard lock(core_->registry_mutex);
  Plugin& ref = *plugin;
  // Keyed by the plugin's dynamic type, and read before the move below empties the pointer. A
  // second plugin of the same type takes over this entry, but both stay in the ordered list.
  core_->plugins_by_type[typeid(ref)] = plugin.get();
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->registry_mutex);
  // emplace leaves an existing entry untouched and reports false, which ends in the panic.
  if (!core_->states.emplace(type, std::move(value)).second)
    core::panic(std::string("state for type ") + type.name() + " is already managed");
  return *this;
}

size_t Builder::managed_count() const {
  std::lock_guard lock(core_->registry_mutex);
  return core_->states.size();
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  core_->window_event_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHook hook) {
  core_->invoke_hook = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

// Plugins are set up in registration order, after the tray icon; a tray failure returns before any
// of them is set up. A plugin without a configuration section gets a default JSON value.
Result<App> Builder::build(Context context, std::shared_ptr<Backend> backend) {
  if (!backend) return fail("no backend");
  core_->context = std::move(context);
  core_->backend = std::move(backend);
  // The configured tray icon exists from the build on.
  AppHandle app(core_);
  if (const auto& tray = core_->context.config.tray_icon) {
    TrayIconBuilder item;
    item.id = tray->id.value_or("main");
    item.icon_as_template = tray->icon_as_template;
    item.icon = core_->context.tray_icon;
    item.menu_on_left_click = tray->menu_on_left_click;
    item.title = tray->title;
    item.tooltip = tray->tooltip;
    if (auto built = build_tray_icon(app, std::move(item)); !built) return fail("create tray icon: " + built.error());
  }
  for (auto& p : core_->plugins) p->setup(app, core_->context.config.plugins.find(p->name())
                                                   ? *core_->context.config.plugins.find(p->name())
                                                   : json::Value());
  return App(core_);
}

// --- App ------------------------------------------------------------------

void App::start(RunEventHook on_run_event) {
  {
    std::lock_guard lock(core_->queue_mutex);
    core_->main_thread = std::this_thread::get_id();
  }
  core_->run_event_hook = std::move(on_run_event);
  // Windows come first, then the asset provider, the Ready event and the setup hook, so that hook
  // finds the configured windows already created.
  for (const auto& ws : core_->context.config.windows)
    if (ws.create) core_->create_window_now(ws);
  if (core_->context.assets) core_->context.assets->setup(handle());
  core_->handle_run_event(RunEvent{RunEventKind::Ready});
  if (core_->setup_hook) {
    if (auto st = core_->setup_hook(handle()); !st) core::panic("Failed to setup app: " + st.error());
  }
  core_->started = true;
}

void App::run(RunEventHook on_run_event) {
  start(std::move(on_run_event));
  if (core_->backend->has_event_loop()) {
    core_->backend->run_event_loop([this] {
      pump();
      std::lock_guard lock(core_->queue_mutex);
      // Work posted after pump returned keeps the loop going: it ends only once the queue is empty
      // and an exit status is set. The loop below then finishes whatever arrived in between.
      return !(core_->queue.empty() && core_->exit_status);
    });
  }
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(core_->queue_mutex);
      core_->queue_cv.wait(lock, [&] { return !core_->queue.empty() || core_->exit_status; });
      // A recorded exit does not drop queued work; the queue is drained first.
      if (core_->queue.empty() && core_->exit_status) break;
      work = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    work();
  }
  int status = *core_->exit_status;
  std::optional<int> signal = core_->exit_signal;
  core_->handle_run_event(RunEvent{RunEventKind::Exit, false, status});
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(core_->exit_hooks_mutex);
    // Copied so hooks run without the mutex; a hook registered by another exit hook is not run.
    hooks = core_->exit_hooks;
  }
  for (const auto& hook : hooks) core::run_catching("main", hook);
  // _exit does not flush stdio buffers, so every output stream is flushed here.
  std::fflush(nullptr);
  // Detached workers may still run; nothing of ours is torn down under them.
  if (signal) core::end_by_signal(*signal);
  ::_exit(status);
}

// Also runs work that is queued while it drains, so work that always posts more keeps it from
// returning. The result counts the pieces run.
size_t App::pump() {
  size_t n = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(core_->queue_mutex);
      if (core_->queue.empty()) return n;
      work = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    work();
    ++n;
  }
}

bool App::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Answers may arrive from other threads without queueing anything here, so
  // the condition is looked at again at least every few milliseconds.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pump();
    // Checked before the deadline, so even a limit of zero gets one pump and one look at the
    // condition.
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(core_->queue_mutex);
    // With 12 ms left and nothing queued, the waits end after about 5, 10 and 12 ms.
    core_->queue_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                               [&] { return !core_->queue.empty(); });
  }
}

void App::deliver_ipc(Invocation invocation) const {
  // The closure shares ownership of the core, so it stays alive until the work has run.
  core_->post([core = core_, inv = std::move(invocation)]() mutable { core->handle_ipc(std::move(inv)); });
}

void App::deliver_window_event(std::string label, WindowEvent event) const {
  core_->post([core = core_, label = std::move(label), event = std::move(event)]() mutable {
    core->handle_window_event(label, std::move(event));
  });
}

void App::deliver_run_event(RunEvent event) const {
  core_->post([core = core_, event] { core->handle_run_event(event); });
}

void App::deliver_reopen() const {
  core_->post([core = core_] {
    bool visible = false;
    for (const auto& w : AppHandle(core).windows()) visible = visible || w->is_visible();
    core->handle_run_event(RunEvent{RunEventKind::Reopen, visible});
  });
}

// Stays empty after an exit request until the queue has reached that request and its hook has
// returned.
std::optional<int> App::exit_status() const {
  std::lock_guard lock(core_->queue_mutex);
  return core_->exit_status;
}

}  // namespace framework
