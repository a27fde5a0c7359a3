#include "framework/bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/os.hpp"
#include "core/panic.hpp"
#include "framework/app_core.hpp"
#include "framework/plugins.hpp"

namespace framework {

namespace {

std::mutex out_mutex;

void write_line(const json::Value& message) {
  std::string line = message.dump();
  line.push_back('\n');
  std::lock_guard lock(out_mutex);
  (void)core::write_all(STDOUT_FILENO, line.data(), line.size());
}

std::mutex injections_mutex;
std::map<std::string, BridgeInjection>& injections() {
  static std::map<std::string, BridgeInjection> registered;
  return registered;
}

BridgeInjection find_injection(const std::string& name) {
  std::lock_guard lock(injections_mutex);
  auto it = injections().find(name);
  return it == injections().end() ? BridgeInjection() : it->second;
}

struct InFlight {
  std::mutex mutex;
  std::condition_variable cv;
  size_t count = 0;
};

}  // namespace

void register_bridge_injection(std::string name, BridgeInjection handler) {
  std::lock_guard lock(injections_mutex);
  injections()[std::move(name)] = std::move(handler);
}

void deliver_bridge_line(const App& app, std::string_view line,
                         const std::function<void(const json::Value&)>& write_message) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) {
    write_message(json::obj({{"id", nullptr},
                             {"error", "invalid request: " + (parsed ? std::string("not a JSON object") : parsed.error())}}));
    return;
  }
  const json::Value& req = *parsed;
  json::Value id = req.find("id") ? *req.find("id") : json::Value();
  auto text = [&](std::string_view key, std::string fallback) {
    const json::Value* v = req.find(key);
    return v && v->is_string() ? v->as_string() : fallback;
  };
  if (const json::Value* inject = req.find("inject"); inject && inject->is_string()) {
    const std::string& what = inject->as_string();
    std::string window = text("window", "main");
    if (what == "close-requested") {
      app.deliver_window_event(window, WindowEvent{WindowEvent::Kind::CloseRequested});
    } else if (what == "drop" || what == "drag-enter") {
      WindowEvent event{WindowEvent::Kind::DragDrop};
      event.drag = what == "drop" ? DragDropKind::Drop : DragDropKind::Enter;
      if (const json::Value* paths = req.find("paths"); paths && paths->is_array())
        for (const auto& p : paths->as_array())
          if (p.is_string()) event.paths.emplace_back(p.as_string());
      app.deliver_window_event(window, std::move(event));
    } else if (what == "reopen") {
      app.deliver_reopen();
    } else if (what == "shortcut") {
      AppHandle handle = app.handle();
      std::string accelerator = text("accelerator", "");
      ShortcutState state = text("state", "pressed") == "released" ? ShortcutState::Released : ShortcutState::Pressed;
      handle.run_on_main_thread([handle, accelerator, state] {
        handle.plugin<GlobalShortcutPlugin>().trigger(handle, accelerator, state);
      });
    } else if (BridgeInjection handler = find_injection(what)) {
      if (auto done = handler(req); !done) {
        write_message(json::obj({{"id", id}, {"error", done.error()}}));
        return;
      }
    } else {
      write_message(json::obj({{"id", id}, {"error", "unknown injection " + what}}));
      return;
    }
    write_message(json::obj({{"id", id}, {"ok", nullptr}}));
    return;
  }
  const json::Value* cmd = req.find("cmd");
  if (!cmd || !cmd->is_string()) {
    write_message(json::obj({{"id", id}, {"error", "invalid request: `cmd` must be a string"}}));
    return;
  }
  Invocation inv;
  inv.command = cmd->as_string();
  if (const json::Value* args = req.find("args"); args && !args->is_null()) {
    if (!args->is_object()) {
      write_message(json::obj({{"id", id}, {"error", "invalid request: `args` must be an object"}}));
      return;
    }
    inv.args = *args;
  }
  inv.window_label = text("window", "main");
  inv.webview_label = inv.window_label;
  inv.url = text("url", "");
  inv.responder = Responder([id, write_message](Result<json::Value> answer) {
    if (answer)
      write_message(json::obj({{"id", id}, {"ok", std::move(*answer)}}));
    else
      write_message(json::obj({{"id", id}, {"error", answer.error()}}));
  });
  app.deliver_ipc(std::move(inv));
}

void run_headless_bridge(App& app, RunEventHook on_run_event) {
  app.handle().add_event_listener([](std::string_view event, const json::Value& payload) {
    write_line(json::obj({{"event", std::string(event)}, {"payload", payload}}));
  });
  auto in_flight = std::make_shared<InFlight>();
  // The reader holds its own share of the application: it may outlive this
  // frame when start-up panics.
  std::thread([app = app, in_flight] {
    core::run_catching("ipc-bridge", [&] {
      auto counted_write = [in_flight](const json::Value& message) {
        write_line(message);
        if (message.find("id") && (message.find("ok") || message.find("error"))) {
          std::lock_guard lock(in_flight->mutex);
          if (in_flight->count > 0) --in_flight->count;
          in_flight->cv.notify_all();
        }
      };
      std::string buffer;
      char chunk[65536];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(buffer.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
          {
            std::lock_guard lock(in_flight->mutex);
            ++in_flight->count;
          }
          deliver_bridge_line(app, line, counted_write);
        }
        buffer.erase(0, start);
      }
      if (buffer.find_first_not_of(" \t\r") != std::string::npos) {
        {
          std::lock_guard lock(in_flight->mutex);
          ++in_flight->count;
        }
        deliver_bridge_line(app, buffer, counted_write);
      }
      std::unique_lock lock(in_flight->mutex);
      in_flight->cv.wait_for(lock, std::chrono::minutes(1), [&] { return in_flight->count == 0; });
    });
    app.handle().exit(0);
  }).detach();
  app.run(std::move(on_run_event));
}

}  // namespace framework
