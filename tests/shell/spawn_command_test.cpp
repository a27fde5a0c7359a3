// spawn_command through the headless bridge: the admission refusals that
// come before any tool is asked, in their order, with no process started.
#include <gtest/gtest.h>

#include "support/program.hpp"

namespace {

using testing_support::run_headless;

// Starts from a small base request and lets each case replace or add only the fields it is about.
json::Value input(std::vector<std::pair<std::string, json::Value>> overrides) {
  json::Value in = json::obj({{"task_id", "t1"}, {"prompt", "do it"}, {"execution_mode", "artifact"}});
  for (auto& [key, value] : overrides) in.set(key, std::move(value));
  return in;
}

// The last case sends the base request unchanged and is refused for its missing account profile.
// The earlier cases that keep the default harness lack that profile too, so getting their own
// error shows that their check comes first.
TEST(SpawnCommand, AdmissionRefusalsInOrder) {
  struct Case {
    json::Value input;
    std::string error;
  };
  const json::Value endpoint = json::arr({json::obj({{"id", "tessivar_mission"}, {"url", "http://127.0.0.1:4100/mcp/" + std::string(64, 'a') + "/tessivar_mission"}})});
  std::vector<Case> cases = {
      {input({{"prompt", " \n\t "}}), "task prompt is required"},
      {input({{"prompt", "-x"}}), "prompt must not begin with \"-\": the agent tool would read it as an option"},
      {input({{"model", "-m"}}), "model must not begin with \"-\": the agent tool would read it as an option"},
      {input({{"model", "a\nb"}}), "model name must be a non-empty, single-line value"},
      {input({{"effort", "High"}}), "effort must be low, medium, high, or xhigh"},
      {input({{"effort", ""}}), "effort must be low, medium, high, or xhigh"},
      {input({{"harness", "opencode"}, {"mcp_servers", endpoint}}),
       "this local harness is not certified for the Tessivar MCP broker"},
      {input({{"env_allowlist", json::arr({"HOME"})}}),
       "local spawn refused non-approved environment key(s): HOME"},
      {input({{"harness", "claude"}, {"account_profile_id", "p1"}}),
       "the selected provider does not support a separately bound account profile on macOS"},
      {input({}), "Codex execution requires a server-sealed account profile"},
  };
  // Each request's id is its index in `cases`, 0 to 9, which leaves 99 free for the listing. The
  // inputs are copied, not moved, since the failure message below prints them again.
  std::vector<json::Value> requests;
  for (size_t i = 0; i < cases.size(); ++i)
    requests.push_back(json::obj({{"id", static_cast<int>(i)},
                                  {"cmd", "spawn_command"},
                                  {"args", json::obj({{"input", cases[i].input}})}}));
  // Sent after all the refusals: an empty list shows that none of them left a task behind.
  requests.push_back(json::obj({{"id", 99}, {"cmd", "list_tasks"}, {"args", json::Value::object()}}));
  auto run = run_headless(requests);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(run.error(json::Value(static_cast<int>(i))), cases[i].error) << cases[i].input.dump();
  // Must be an assertion that ends the test, as the next line dereferences the answer.
  ASSERT_TRUE(run.ok(json::Value(99))) << run.err;
  EXPECT_EQ(run.ok(json::Value(99))->dump(), "[]");
}

}  // namespace
