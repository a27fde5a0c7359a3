#include "framework/bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/json_stream.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "framework/app_core.hpp"
#include "framework/plugins.hpp"
#include "framework/tray.hpp"

namespace framework {

namespace {

// Standard output of the bridge; never destroyed (the process ends with
// _exit, once the exit hooks have flushed it).
LineWriter& stdout_writer() {
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

void write_line(const json::Value& message) {
  // An answer made of JSON text made ahead (a file's bytes: hundreds of MiB)
  // goes out as it stands, never copied into the line.
  const json::Value* ok = message.is_object() ? message.find("ok") : nullptr;
  if (ok && ok->is_raw() && message.as_object().back().key == "ok") {
    json::Value head = message;
    head.erase("ok");
    std::string start = head.dump();
    start.pop_back();  // the closing brace
    start += head.size() ? ",\"ok\":" : "\"ok\":";
    stdout_writer().write_now({start, ok->raw_text(), "}\n"});
    return;
  }
  std::string line = message.dump();
  line.push_back('\n');
  stdout_writer().write_now(line);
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

bool is_answer(const json::Value& message) {
  return message.find("id") && (message.find("ok") || message.find("error"));
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

// --- Line writer ------------------------------------------------------------------------

struct LineWriter::State {
  int fd;
  std::mutex write_mutex;  // held while writing: whoever holds it writes everything queued
  std::mutex queue_mutex;
  std::condition_variable queued;
  std::string queue;
  bool stopping = false;
};

namespace {

constexpr size_t kQueueCap = 1 << 20;

std::string take_queue(LineWriter::State& st) {
  std::lock_guard lock(st.queue_mutex);
  return std::exchange(st.queue, std::string());
}

void write_queued(LineWriter::State& st, std::initializer_list<std::string_view> then) {
  std::lock_guard write(st.write_mutex);
  std::string batch = take_queue(st);
  // Small parts join the batch; a large one (a file's bytes) is written as it stands.
  auto part = then.begin();
  for (; part != then.end() && part->size() < kQueueCap; ++part) batch.append(*part);
  if (!batch.empty()) (void)core::write_all(st.fd, batch.data(), batch.size());
  for (; part != then.end(); ++part) (void)core::write_all(st.fd, part->data(), part->size());
}

}  // namespace

LineWriter::LineWriter(int fd) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  thread_ = std::thread([st = state_] {
    while (true) {
      {
        std::unique_lock lock(st->queue_mutex);
        st->queued.wait(lock, [&] { return !st->queue.empty() || st->stopping; });
        if (st->queue.empty()) return;  // stopping, nothing left
      }
      write_queued(*st, {});
    }
  });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(state_->queue_mutex);
    state_->stopping = true;
  }
  state_->queued.notify_one();
  thread_.join();
  flush();
}

void LineWriter::write_now(std::string_view line) { write_queued(*state_, {line}); }

void LineWriter::write_now(std::initializer_list<std::string_view> parts) { write_queued(*state_, parts); }

void LineWriter::queue(std::string_view line) {
  bool full;
  bool was_empty;
  {
    std::lock_guard lock(state_->queue_mutex);
    was_empty = state_->queue.empty();
    state_->queue.append(line);
    full = state_->queue.size() >= kQueueCap;
  }
  // The writer sleeps only on an empty queue: a line joining lines already
  // waiting needs no wake-up, and sending one to every line costs the
  // producer a system call per line.
  if (was_empty) state_->queued.notify_one();
  // A reader that does not keep up slows the writers down instead of letting
  // the queue grow.
  if (full) flush();
}

void LineWriter::flush() { write_queued(*state_, {}); }

// --- Bridge -------------------------------------------------------------------------------

void register_bridge_injection(std::string name, BridgeInjection handler) {
  std::lock_guard lock(injections_mutex);
  injections()[std::move(name)] = std::move(handler);
}

RequestReader::RequestReader(Limits limits, Deliver deliver, Write write)
    : limits_(limits), deliver_(std::move(deliver)), write_(std::move(write)), shared_(std::make_shared<Shared>()) {}

RequestReader::Write RequestReader::counted_writer() const {
  return [write = write_, shared = shared_](const json::Value& message) {
    write(message);
    if (!is_answer(message)) return;
    std::lock_guard lock(shared->mutex);
    if (shared->waiting > 0) --shared->waiting;
    shared->cv.notify_all();
  };
}

void RequestReader::deliver_line(std::string_view line, const Write& counted) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return;
  {
    // Reading pauses while too many calls wait for their answer: a flood of
    // requests cannot fill memory with calls queued ahead.
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->waiting < limits_.max_waiting + 1; });
    ++shared_->waiting;
  }
  deliver_(line, counted);
}

void RequestReader::run(int fd, std::chrono::milliseconds drain) {
  const Write counted = counted_writer();
  std::string line;  // the current line so far, never more than the limit
  bool discarding = false;
  std::vector<char> chunk(65536);
  auto too_large = [&] {
    write_(json::obj({{"id", nullptr}, {"error", "request too large"}}));
    std::string().swap(line);
  };
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (discarding) {
        // The rest of a line that was too large: dropped as it arrives.
        if (nl != std::string_view::npos) discarding = false;
        continue;
      }
      if (line.size() + piece.size() > limits_.max_line) {
        too_large();
        discarding = nl == std::string_view::npos;
        continue;
      }
      line.append(piece);
      peak_line_bytes_ = std::max(peak_line_bytes_, line.size());
      if (nl == std::string_view::npos) break;
      deliver_line(line, counted);
      line.clear();
    }
  }
  if (!discarding) deliver_line(line, counted);
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, drain, [&] { return shared_->waiting == 0; });
}

std::string bridge_event_line(std::string_view event, const json::Value& payload) {
  // What json::obj({{"event", event}, {"payload", payload}}).dump() answers,
  // written without copying the payload into a new value.
  std::string line = "{\"event\":";
  json::append_quoted(line, event);
  line += ",\"payload\":";
  json::append_dump(line, payload);
  line += "}\n";
  return line;
}

void deliver_bridge_line(const App& app, std::string_view line,
                         const std::function<void(const json::Value&)>& write_message) {
  // The caller matches its answer by the id it wrote: a numeric id that no
  // 64-bit integer or double holds as written (30 digits, 1e2, 1.50) keeps
  // its text and goes back byte for byte. The arguments are read as values.
  static const std::function<bool(const json::ArrayPlace&)> request_id = [](const json::ArrayPlace& place) {
    return place.depth == 1 && place.key == "id";
  };
  auto parsed = json::parse_keeping_number_text(line, request_id);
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
      WindowEvent event;
      event.kind = WindowEvent::Kind::CloseRequested;
      app.deliver_window_event(window, std::move(event));
    } else if (what == "drop" || what == "drag-enter") {
      WindowEvent event;
      event.kind = WindowEvent::Kind::DragDrop;
      event.drag = what == "drop" ? DragDropKind::Drop : DragDropKind::Enter;
      if (const json::Value* paths = req.find("paths"); paths && paths->is_array())
        for (const auto& p : paths->as_array())
          if (p.is_string()) event.paths.emplace_back(p.as_string());
      app.deliver_window_event(window, std::move(event));
    } else if (what == "focus-lost" || what == "focus-gained") {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Focused;
      event.focused = what == "focus-gained";
      app.deliver_window_event(window, std::move(event));
    } else if (what == "reopen") {
      app.deliver_reopen();
    } else if (what == "shortcut") {
      AppHandle handle = app.handle();
      std::string accelerator = text("accelerator", "");
      ShortcutState state = text("state", "pressed") == "released" ? ShortcutState::Released : ShortcutState::Pressed;
      auto posted = handle.run_on_main_thread(
          [handle, accelerator, state] { handle.plugin<GlobalShortcutPlugin>().trigger(handle, accelerator, state); });
      if (!posted) {
        write_message(json::obj({{"id", id}, {"error", posted.error()}}));
        return;
      }
    } else if (what == "tray-click" || what == "menu") {
      auto done = what == "menu" ? inject_menu_event(app.handle(), req) : inject_tray_click(app.handle(), req);
      if (!done) {
        write_message(json::obj({{"id", id}, {"error", done.error()}}));
        return;
      }
    } else if (BridgeInjection handler = find_injection(what)) {
      if (auto done = handler(req); !done) {
        write_message(json::obj({{"id", id}, {"error", done.error()}}));
        return;
      }
    } else {
      write_message(json::obj({{"id", id}, {"error", "unknown injection " + text::echo(what)}}));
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
  // Standard output carries only the protocol from here on.
  diag::info_lines_to_stderr();
  // Events are queued (many go out in one write when they come fast);
  // answers are written at once, after every event queued before them.
  app.handle().add_event_listener([](std::string_view event, const json::Value& payload) {
    stdout_writer().queue(bridge_event_line(event, payload));
  });
  app.handle().add_exit_hook([] { stdout_writer().flush(); });
  // The reader holds its own share of the application: it may outlive this
  // frame when start-up panics.
  std::thread([app = app] {
    core::run_catching("ipc-bridge", [&] {
      RequestReader reader(
          RequestReader::Limits{},
          [&app](std::string_view line, const RequestReader::Write& write) { deliver_bridge_line(app, line, write); },
          write_line);
      reader.run(STDIN_FILENO, std::chrono::minutes(1));
    });
    app.handle().exit(0);
  }).detach();
  app.run(std::move(on_run_event));
}

}  // namespace framework
