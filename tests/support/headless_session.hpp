#pragma once
// The real program in headless mode, driven one request at a time: each call
// waits for its answer, and events are collected as they arrive. For tests
// whose steps must happen in order or over time (asynchronous commands,
// events that follow a change outside the program).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"

namespace testing_support {

class HeadlessSession {
 public:
  // The program gets the test's HOME, XDG folders and PATH, plus `extra_env`
  // ("KEY=value").
  explicit HeadlessSession(std::vector<std::string> extra_env = {});
  ~HeadlessSession();
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  // Sends a command and waits (60 s at most, stretched by
  // TESSIVAR_TEST_WAIT_SCALE as scaled_wait does) for its answer: the whole
  // answer object, {"id":…,"ok":…} or {"id":…,"error":…}; null when none
  // came.
  json::Value call(const std::string& cmd, json::Value args = json::Value::object());
  // Sends any request line (an injection, say) and waits for its answer.
  json::Value request(json::Value message);
  // Sends a request without waiting; answers its id for `answer`. For a call
  // that must still be running while others are made (only one thread sends).
  int send(json::Value message);
  // Waits (60 s at most, stretched) for the answer to a sent request; null
  // when none came.
  json::Value answer(int id);

  // Events so far, in order.
  std::vector<json::Value> events() const;
  // Events with the name, in order.
  std::vector<json::Value> events_named(std::string_view name) const;
  // Waits until at least `count` events with the name have arrived (`limit`
  // at most, stretched).
  bool wait_for_events(std::string_view name, size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Closes the program's input and waits (60 s at most, stretched) for it to
  // end; answers its exit code (-1 when it had to be killed). Once either
  // wait has seen the program end, all it wrote is in the session: its
  // answers, events and standard error.
  int finish();
  // Waits, input still open, for the program to end by itself; answers its
  // exit code (-1 for a signal), or nothing when it still runs after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // How the program ended, once a wait saw it end.
  std::optional<proc::ExitStatus> end_status() const { return child_.cached_status(); }
  std::string stderr_text() const;
  int pid() const { return child_.pid(); }

 private:
  struct Shared;
  // Notes the program's end and takes what its streams still hold.
  int ended(const proc::ExitStatus& status);

  std::shared_ptr<Shared> shared_;
  proc::Child child_;
  std::thread out_reader_, err_reader_;
  int next_id_ = 1;
  bool finished_ = false;
  int exit_code_ = -1;
};

// The "ok" value of an answer, or a text that shows the whole answer.
json::Value ok_of(const json::Value& answer);
// The "error" text of an answer, or a text that shows the whole answer.
std::string error_of(const json::Value& answer);

}  // namespace testing_support
