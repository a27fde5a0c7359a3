#pragma once
// Runs the real program in headless mode with the test's HOME, feeding it
// request lines and collecting what it answers.
#include <map>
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

// One command request line: {"id":…,"cmd":…,"args":…}.
json::Value call(int id, std::string cmd, json::Value args = json::Value::object());

ProgramRun run_headless(const std::vector<json::Value>& requests, std::vector<std::string> extra_env = {});

}  // namespace testing_support
