// Asynchronous commands in flight are answered each on its own, and a
// synchronous call sent after them need not wait for them.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/panic.hpp"
#include "framework/model_backend.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "shell/dispatch.hpp"
#include "shell/startup.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace local_harness;

// Order is the evidence here: the two kills are sent first but are slow, so the list_tasks sent
// last must overtake both. The mutex guards ready and order, which callbacks fill while this test
// polls them.
TEST(AsyncDispatch, SlowCallsAreAnsweredIndependently) {
  auto app = shell::build_application(shell::create_context(), std::make_shared<framework::ModelBackend>());
  ASSERT_TRUE(app);
  app->start(nullptr);
  auto handle = app->handle();
  auto& state = handle.state<LocalHarnessState>();

  std::mutex m;
  std::vector<std::string> ready;
  handle.add_event_listener([&](std::string_view event, const json::Value& payload) {
    const json::Value* line = payload.find("line");
    if (event.starts_with("local-harness:output:") && line && line->as_string().starts_with("ready")) {
      std::lock_guard lock(m);
      ready.emplace_back(event);
    }
  });

  // Two agents that ignore TERM: stopping each takes the bounded TERM wait.
  for (const char* id : {"slow-1", "slow-2"}) {
    auto worktree = testing_support::make_temp_dir(id);
    PersistedTask saved = testing_support::task_record(id, worktree, worktree);
    saved.port = 4000;
    saved.execution_binding = LocalExecutionBindingV1{1, "a", "p", "d", 1};
    testing_support::insert_saved_task(state, std::move(saved));
    proc::Command cmd(testing_support::fixture_bin("fixture-agent").string(), {"ignore-term"});
    cmd.cwd = worktree;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    auto child = proc::spawn(cmd);
    ASSERT_TRUE(child);
    ProviderLaunch launch;
    launch.task = *state.get_task(id);
    launch.admitted_stop_word = launch.task->stop_word.load();
    launch.child = std::move(*child);
    launch.command_label = "fixture-agent";
    // handle is captured by value because the callback travels with the launch and outlasts this
    // pass of the loop.
    launch.emit = [handle](std::string_view e, const json::Value& p) { (void)handle.emit(e, p); };
    ASSERT_TRUE(supervise_provider_process(std::move(launch)));
  }
  // At most 600 rounds of 10 ms, about 6 seconds; the lock is dropped before each sleep so the
  // listener can add its entry.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(m);
      if (ready.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }

  std::vector<std::string> order;
  auto call = [&](std::string name, json::Value args) {
    framework::Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    // args has been moved from by now, so the id is read out of inv.args. A kill of slow-1 is
    // labelled kill_command:slow-1, a call without taskId by its bare name.
    std::string label = name + (inv.args.find("taskId") ? ":" + inv.args.find("taskId")->as_string() : "");
    inv.responder = framework::Responder([&, label](Result<json::Value> r) {
      std::lock_guard lock(m);
      // A refusal appends its error text to the label, so a failed call cannot pass the
      // comparisons below.
      order.push_back(label + (r ? "" : " " + r.error()));
    });
    app->deliver_ipc(std::move(inv));
  };
  call("kill_command", json::obj({{"taskId", "slow-1"}}));
  call("kill_command", json::obj({{"taskId", "slow-2"}}));
  call("list_tasks", json::Value::object());
  ASSERT_TRUE(app->pump_until(
      [&] {
        std::lock_guard lock(m);
        return order.size() == 3;
      },
      60s));
  EXPECT_EQ(order[0], "list_tasks");
  // Either kill may finish first, so these two are sorted; the wait above guarantees the three
  // entries this range relies on.
  std::vector<std::string> kills(order.begin() + 1, order.end());
  std::sort(kills.begin(), kills.end());
  EXPECT_EQ(kills, (std::vector<std::string>{"kill_command:slow-1", "kill_command:slow-2"}));
}

TEST(AsyncDispatch, APanickingBodyStillAnswersItsCall) {
  std::vector<Result<json::Value>> answers;
  framework::Responder responder([&](Result<json::Value> r) { answers.push_back(std::move(r)); });
  testing::internal::CaptureStderr();
  // The panic message goes to stderr, while the caller gets a general text naming just the
  // command. The answer is checked straight after the call, so answer_from_task has to respond
  // before it returns.
  shell::answer_from_task(responder, "list_tasks", []() -> Result<json::Value> { core::panic("broken table"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'blocking-worker' panicked: broken table\n");
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), "command list_tasks stopped on an internal error");

  framework::Responder fine([&](Result<json::Value> r) { answers.push_back(std::move(r)); });
  shell::answer_from_task(fine, "list_tasks", [] { return Result<json::Value>(json::Value::array()); });
  // The failure is still at index 0, so the normal body's result lands at index 1; a count of 2
  // rules out a second answer to either call.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]->dump(), "[]");
}

}  // namespace
