#pragma once
// Runs the real program in headless mode with the test's HOME, feeding it
// request lines and collecting what it answers.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace testing_support {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  // Answers by request id (compact JSON of the id), and events in order.
  std::map<std::string, json::Value> answers;
  std::vector<json::Value> events;

  // The "ok" value or "error" text of the answer to `id`.
  const json::Value* ok(const json::Value& id) const;
  std::string error(const json::Value& id) const;
};

ProgramRun run_headless(const std::vector<json::Value>& requests, std::vector<std::string> extra_env = {});

// The real program in headless mode, driven one call at a time: each call
// waits for its answer before the next request is written, so calls never
// overlap. Ends the program when it goes away.
class HeadlessSession {
 public:
  explicit HeadlessSession(std::vector<std::string> extra_env = {});
  ~HeadlessSession();
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  // Sends {"id": n, "cmd": cmd, "args": args} and answers the whole answer
  // object ({"id", "ok"} or {"id", "error"}); null when none came in 60 s.
  json::Value call(const std::string& cmd, json::Value args);
  // The "ok" value, or the error text as "error: ...".
  static std::string describe(const json::Value& answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
