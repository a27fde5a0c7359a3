#pragma once
// The headless IPC bridge: one JSON object per line on standard input,
//   {"id": …, "cmd": "name", "args": {…}, "window": "main"}
// answered on standard output with {"id": …, "ok": value} or
// {"id": …, "error": "text"}; events go out as {"event": "name", "payload": …}.
// The end of input ends the process with status 0 once the calls in flight are
// answered (at most a minute later). A request line over 64 MiB is answered
// {"id":null,"error":"request too large"} and the rest of it is dropped as it
// arrives; reading pauses while more than 1,024 calls wait for their answer.
//
// Lines with "inject" instead of "cmd" drive the model backend like a user
// would: {"inject": "close-requested", "window": "main"},
// {"inject": "drop", "window": "main", "paths": [...]}, {"inject": "reopen"},
// {"inject": "focus-lost", "window": "menubar"} (and "focus-gained"),
// {"inject": "shortcut", "accelerator": "CmdOrCtrl+Shift+B"},
// {"inject": "tray-click", "tray": "main-tray", "x": 100, "y": 10} and
// {"inject": "menu", "item": "quit"} (see framework/tray.hpp).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/application.hpp"

namespace framework {

[[noreturn]] void run_headless_bridge(App& app, RunEventHook on_run_event);

// Further injections offered by other modules, by name: the handler gets the
// whole request line and answers null or its error.
using BridgeInjection = std::function<Status(const json::Value& request)>;
void register_bridge_injection(std::string name, BridgeInjection handler);

// The bridge's request reader, apart from the program for tests.
class RequestReader {
 public:
  struct Limits {
    size_t max_line = size_t{64} * 1024 * 1024;  // bytes, without the line feed
    size_t max_waiting = 1024;                   // calls delivered and not yet answered
  };
  using Write = std::function<void(const json::Value&)>;
  // Delivers one request line; its answer goes through the writer given.
  using Deliver = std::function<void(std::string_view line, const Write& write)>;

  RequestReader(Limits limits, Deliver deliver, Write write);
  // Reads `fd` to its end (a last line without a line feed counts), then
  // waits at most `drain` for the calls still waiting.
  void run(int fd, std::chrono::milliseconds drain);
  // The longest part of a line held at once.
  size_t peak_line_bytes() const { return peak_line_bytes_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    size_t waiting = 0;
  };
  Write counted_writer() const;
  void deliver_line(std::string_view line, const Write& counted);

  Limits limits_;
  Deliver deliver_;
  Write write_;
  std::shared_ptr<Shared> shared_;  // answers may come after run() returns
  size_t peak_line_bytes_ = 0;
};

// Lines to one descriptor, in the order they are handed over. write_now
// writes before it returns; queue leaves the writing to the writer's thread,
// which sends every line queued meanwhile in one write, and writes itself
// once a megabyte is waiting. The destructor writes what is left.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write_now(std::string_view line);
  // The parts one after the other, as one line.
  void write_now(std::initializer_list<std::string_view> parts);
  void queue(std::string_view line);
  // Writes what is queued before it returns.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The line (newline included) that carries an event to standard output.
std::string bridge_event_line(std::string_view event, const json::Value& payload);

// Reads one request line and delivers it (exposed for tests).
void deliver_bridge_line(const App& app, std::string_view line,
                         const std::function<void(const json::Value&)>& write_message);

}  // namespace framework
