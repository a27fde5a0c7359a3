// The spawn command's own validators and the lead-turn bound.
#include "local_harness/runtime/spawn_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local_harness/runtime/supervision.hpp"
#include "local_harness/runtime/task_channels.hpp"
#include "support/task_record.hpp"

namespace {

using namespace std::chrono_literals;
namespace lh = local_harness;

// Checks the two model-name validators against accepted and refused names, then the timer that
// bounds a lead turn. The timer test registers a provider process on a task, arms the bound for a
// spawn number, and watches the task's stop word and the receiving end of the control channel. The
// stale timer has to go first, while the stop word is still zero.
TEST(SpawnValidators, ModelNames) {
  const std::string_view accepted[] = {"gpt-5", "a", "claude sonnet 4", "modèle"};
  for (auto m : accepted) EXPECT_TRUE(lh::validate_model(m)) << m;
  // 129 characters is one past the limit, and 128 is accepted below. The bytes c2 85 encode
  // U+0085, a control character outside ASCII, so refusing ASCII controls alone would not be
  // enough.
  const std::string refused[] = {"", std::string(129, 'm'), "a\nb", "tab\there", "del\x7f", "c1\xc2\x85"};
  for (const auto& m : refused) {
    auto r = lh::validate_model(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error(), "model name must be a non-empty, single-line value");
  }
  EXPECT_TRUE(lh::validate_model(std::string(128, 'm')));
}

TEST(SpawnValidators, DevinModels) {
  EXPECT_EQ(lh::devin_model_id(std::string(" swe-2-high\n")).value(), "swe-2-high");
  EXPECT_EQ(lh::devin_model_id(std::string("swe-2-max")).value(), "swe-2-max");
  EXPECT_EQ(lh::devin_model_id(std::string("swe-2-medium")).value(), "swe-2-medium");
  // A blank name counts as no name, because surrounding whitespace is trimmed first.
  for (auto none : {std::optional<std::string>(), std::optional<std::string>("  ")})
    EXPECT_EQ(lh::devin_model_id(none).error(), "Devin execution requires an explicit swe-2-* model");
  EXPECT_EQ(lh::devin_model_id(std::string(" SWE-2-high ")).error(),
            "Devin model 'SWE-2-high' is not a certified swe-2-* variant");
}

lh::PersistedTask saved_task(const std::string& id) {
  lh::PersistedTask t =
      testing_support::task_record(id, "/nonexistent/repo", "/nonexistent/wt", "tessivar-local-" + id);
  t.port = 4100;
  return t;
}

// The bound stops the spawn it was armed for, once; a timer armed for an
// earlier spawn leaves a later one alone.
TEST(LeadTurnBound, StopsOnlyTheSpawnItWasArmedFor) {
  auto task = std::make_shared<lh::LocalTask>(saved_task("t1"));
  auto [sender, receiver] = lh::child_control_channel();
  auto spawn = lh::register_provider_process(*task, 0, std::move(sender), {}, 4242, "claude -p");
  ASSERT_TRUE(spawn) << spawn.error();

  // A timer of an earlier spawn does nothing.
  lh::arm_lead_turn_bound(task, *spawn - 1, 10ms);
  // Thirty times the bound, so a timer that wrongly fired would have shown by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(task->stop_word.load(), 0u);

  lh::arm_lead_turn_bound(task, *spawn, 10ms);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (task->stop_word.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(task->stop_word.load(), 3u);
  EXPECT_EQ(receiver.try_recv(), lh::RecvOutcome::Message);
}

}  // namespace
