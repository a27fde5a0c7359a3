/*
 * Runs batches of shell commands against a task's worktree and checks the JSON report, the
 * refusals and the effects on disk. Most tests go through Harness, which owns a state and a
 * temporary folder and points process-wide settings at test values. A batch passes from input
 * checks to registration on the task, then waits for admission, then runs its commands in order
 * under per-command and total budgets. A stop can arrive at several of these stages, and the tests
 * pin a different message for each. The last test sends the same request through a headless
 * session instead of calling the function directly.
 */
#include "local_harness/proofs/proof_batch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_harness/runtime/supervision.hpp"
#include "support/headless_session.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// The constructor changes settings shared by the whole process and the destructor puts them back,
// so two Harness objects must not be alive at once. base is created by its member initializer,
// before the constructor body uses it.
struct Harness {
  LocalHarnessState state;
  fs::path base = make_temp_dir("proofs");

  Harness() {
    // Nothing here creates these two files in the new folder, so the machine's own version and
    // timezone stay out of the report. That is why a test below can expect osVersion to be null.
    set_proof_environment_sources({base / "os-release", base / "localtime", 5000ms});
    auto s = default_process_group_system();
    // One test leaves behind a shell that ignores TERM, so this grace period bears directly on how
    // long that test takes.
    s.term_grace = 300ms;
    set_process_group_system(s);
  }
  ~Harness() {
    set_proof_environment_sources({});
    set_process_group_system(default_process_group_system());
  }
  // The task's worktree is the folder base/id, created first; base/repo is only named as its
  // repository root. The path returned is the one stored in the inserted task.
  fs::path add_task(const std::string& id) {
    fs::create_directories(base / id);
    return testing_support::insert_saved_task(state, testing_support::task_record(id, base / "repo", base / id))
        ->worktree_path;
  }
  // Blocks until the batch has a report or a refusal, so tests that need to act meanwhile call it
  // through std::async. A budget left out is passed on as nullopt.
  Result<json::Value> run(const std::string& id, std::vector<std::string> commands,
                          std::optional<uint64_t> per_command = std::nullopt,
                          std::optional<uint64_t> total = std::nullopt) {
    return run_proof_commands(state, ProofCommandRunInput{id, std::move(commands), per_command, total});
  }
};

// The outcomes as "command|exitCode|timedOut|error" lines.
std::vector<std::string> outcomes(const Result<json::Value>& report) {
  std::vector<std::string> out;
  // A refusal becomes a single line starting with "error: ", which lets tests compare refusals and
  // reports with the same call.
  if (!report) return {"error: " + report.error()};
  for (const auto& o : report->find("outcomes")->as_array()) {
    // The command is written raw and the other fields as JSON, so a missing value reads null and
    // an error text keeps its quotes, as in "exit 3|3|false|null".
    std::string line = o.find("command")->as_string() + "|" + o.find("exitCode")->dump() + "|" +
                       o.find("timedOut")->dump() + "|" + o.find("error")->dump();
    out.push_back(line);
  }
  return out;
}

TEST(ProofBatch, ReadsItsInputStrictly) {
  // Condenses the parsed input to task:command count:per-command budget:total budget. The JSON
  // itself is dereferenced unchecked, so the texts given here must be well formed even when the
  // input they describe is invalid.
  auto read_input = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    auto r = read(*v, json::Tag<ProofCommandRunInput>{});
    if (!r) return "error";
    return r->task_id + ":" + std::to_string(r->commands.size()) + ":" +
           (r->per_command_timeout_ms ? std::to_string(*r->per_command_timeout_ms) : "none") + ":" +
           (r->total_timeout_ms ? std::to_string(*r->total_timeout_ms) : "none");
  };
  // An unknown key is ignored, and null counts the same as a missing budget. The array form is
  // positional and must have four entries: the next input has them, and the one after it fails
  // with three. A repeated key, a negative or fractional budget and a missing taskId are errors.
  EXPECT_EQ(read_input(R"({"taskId":"t","commands":["a"],"perCommandTimeoutMs":null,"extra":1})"), "t:1:none:none");
  EXPECT_EQ(read_input(R"(["t",["a","b"],5,18446744073709551615])"), "t:2:5:18446744073709551615");
  EXPECT_EQ(read_input(R"(["t",["a"],5])"), "error");
  EXPECT_EQ(read_input(R"({"taskId":"t","taskId":"u","commands":[]})"), "error");
  EXPECT_EQ(read_input(R"({"taskId":"t","commands":[],"totalTimeoutMs":-1})"), "error");
  EXPECT_EQ(read_input(R"({"taskId":"t","commands":[],"totalTimeoutMs":1.5})"), "error");
  EXPECT_EQ(read_input(R"({"commands":[]})"), "error");

  // Budgets are raised to at least 1000 ms, so 0 and 999 both give 1000 and 1001 is kept. The
  // second argument is used only when no budget is given.
  EXPECT_EQ(effective_proof_budget(0, 600000), 1000ms);
  EXPECT_EQ(effective_proof_budget(999, 600000), 1000ms);
  EXPECT_EQ(effective_proof_budget(1001, 600000), 1001ms);
  EXPECT_EQ(effective_proof_budget(std::nullopt, 600000), 600000ms);
  // The largest input must not wrap to a negative or short duration when converted; the result has
  // to exceed a hundred years.
  EXPECT_GT(effective_proof_budget(UINT64_MAX, 600000), 24h * 365 * 100);
}

TEST(ProofBatch, CommandsRunInOrderAndEachGetsItsOutcome) {
  Harness h;
  fs::path wt = h.add_task("t1");
  // Six entries give four outcomes: the two blank ones vanish and "  exit 3 " is reported trimmed.
  // A command that kills its own shell has no exit code, so it reports null with an error, and the
  // batch still goes on. Only sleep 5 outlasts the 1000 ms limit.
  auto report = h.run("t1", {"  exit 3 ", "", "  ", "kill -9 $$", "pwd > where; echo \"$CI\" >> where", "sleep 5"},
                      1000);
  EXPECT_EQ(outcomes(report), (std::vector<std::string>{
                                  "exit 3|3|false|null",
                                  "kill -9 $$|null|false|\"the proof command was terminated by a signal\"",
                                  "pwd > where; echo \"$CI\" >> where|0|false|null",
                                  "sleep 5|null|true|\"the proof command did not finish within 1000ms\"",
                              }));
  // Shows that commands start in the worktree and see CI set to 1.
  EXPECT_EQ(read_text(wt / "where"), wt.string() + "\n1\n");
  ASSERT_TRUE(report);
  // Deciding that nothing needs installing takes a moment on a busy machine.
  auto bootstrap = report->find("dependencyBootstrap");
  EXPECT_EQ(bootstrap->find("status")->dump(), "\"not_needed\"");
  EXPECT_TRUE(bootstrap->find("durationMs")->is_number()) << bootstrap->dump();
  EXPECT_TRUE(bootstrap->find("error")->is_null());
  auto env = report->find("environment");
  EXPECT_EQ(env->find("os")->as_string(), "linux");
  EXPECT_TRUE(env->find("osVersion")->is_null());
}

TEST(ProofBatch, TheTotalBudgetEndsTheRest) {
  Harness h;
  h.add_task("t1");
  // The per-command limit is far above the total, so the total governs. The first command uses at
  // least 500 of the 1500 ms, which leaves the second less than 1000.
  auto report = h.run("t1", {"sleep 0.5", "sleep 5", "sleep 5"}, 600000, 1500);
  auto lines = outcomes(report);
  // If the batch was refused, outcomes holds one line with the error, and that line is printed
  // here.
  ASSERT_EQ(lines.size(), 3u) << lines[0];
  EXPECT_EQ(lines[0], "sleep 0.5|0|false|null");
  // The second gets what is left of the total (below 1000 ms).
  EXPECT_TRUE(lines[1].starts_with("sleep 5|null|true|\"the proof command did not finish within ")) << lines[1];
  // Skips the seven characters of "within "; stoul then stops at the "ms" after the digits.
  auto ms = std::stoul(lines[1].substr(lines[1].find("within ") + 7));
  EXPECT_LT(ms, 1000u);
  // A command that never started because the budget ran out still gets an outcome, marked as timed
  // out with a duration of 0.
  EXPECT_EQ(lines[2], "sleep 5|null|true|\"the Mission's total proof budget was spent before this command ran\"");
  EXPECT_EQ(report->find("outcomes")->as_array()[2].find("durationMs")->dump(), "0");
}

TEST(ProofBatch, RefusalsBeforeAnythingRuns) {
  Harness h;
  h.add_task("t1");
  std::vector<std::string> thirteen(13, "true");
  // The same oversized list is used twice to pin the order of checks: an unknown task is reported
  // before the cap of 12 is looked at.
  EXPECT_EQ(outcomes(h.run("t9", thirteen)), (std::vector<std::string>{"error: task t9 not found"}));
  EXPECT_EQ(outcomes(h.run("t1", thirteen)),
            (std::vector<std::string>{"error: refusing to run 13 proof commands; the sealed cap is 12"}));
  // Only blank entries: a report at once, even for a stopped task.
  auto task = *h.state.get_task("t1");
  // The task is stopped before both remaining runs. Blank entries are filtered out first and
  // return an empty report, while a real command gets as far as registration and is refused there.
  ASSERT_TRUE(kill_task(*task));
  auto blank = h.run("t1", {" ", "\t"});
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->find("outcomes")->dump(), "[]");
  EXPECT_EQ(blank->find("dependencyBootstrap")->dump(), R"({"status":"not_needed","durationMs":0,"error":null})");
  EXPECT_EQ(outcomes(h.run("t1", {"true"})),
            (std::vector<std::string>{
                "error: task t1 was stopped before its host proof batch registered; no proof command started"}));
}

TEST(ProofBatch, BackgroundChildrenAreFencedBeforeTheOutcome) {
  Harness h;
  fs::path wt = h.add_task("t1");
  // The shell exits at once with 0 and leaves two children, one of which ignores TERM. The outcome
  // must keep the 0 and not be spoiled by ending the children.
  auto report = h.run("t1", {"sleep 300 & echo $! > bg; sh -c \"trap '' TERM; sleep 300\" & exit 0"});
  EXPECT_EQ(outcomes(report), (std::vector<std::string>{
                                  "sleep 300 & echo $! > bg; sh -c \"trap '' TERM; sleep 300\" & exit 0|0|false|null"}));
  std::string proc_dir = "/proc/" + std::to_string(std::stoi(read_text(wt / "bg")));
  // In /proc/pid/stat the state letter follows the command name in parentheses, so ") Z" marks a
  // zombie. Such a process has already ended and merely waits to be reaped, so it counts as not
  // alive.
  bool alive = fs::exists(proc_dir) && read_text(proc_dir + "/stat").find(") Z") == std::string::npos;
  EXPECT_FALSE(alive);
}

TEST(ProofBatch, AStopDuringACommandEndsTheBatch) {
  Harness h;
  fs::path wt = h.add_task("t1");
  auto task = *h.state.get_task("t1");
  auto running = std::async(std::launch::async, [&] {
    return h.run("t1", {"true", "touch started; sleep 300", "true", "true"});
  });
  // Waits up to 30 seconds for the file the second command creates, so that the stop below lands
  // while that command is running.
  for (int i = 0; i < 3000 && !fs::exists(wt / "started"); ++i) std::this_thread::sleep_for(10ms);
  // A second batch of the same task is refused while this one runs.
  EXPECT_EQ(outcomes(h.run("t1", {"true"})),
            (std::vector<std::string>{
                "error: task t1 already has a host proof batch running or awaiting admission"}));
  ASSERT_TRUE(kill_task(*task));
  // Four commands give two outcomes: after a stop the remaining ones are left out, unlike after a
  // spent total budget, where they are listed.
  EXPECT_EQ(outcomes(running.get()),
            (std::vector<std::string>{
                "true|0|false|null",
                "touch started; sleep 300|null|false|\"the Mission was stopped while this proof command was running\""}));
  // The task must not still be marked as running once its batch has ended.
  EXPECT_FALSE(task->status().running);
}

TEST(ProofBatch, BatchesAreAdmittedInTheOrderTheyAsked) {
  Harness h;
  fs::path log = h.base / "order";
  // Declared after h, so it is destroyed first. A future from std::async waits for its task in its
  // destructor, which keeps h alive for the batches even if the test leaves early.
  std::vector<std::future<Result<json::Value>>> batches;
  for (const std::string id : {"a", "b", "c"}) {
    h.add_task(id);
    // id is copied because the loop variable is gone by the next turn, while the batch may still
    // be queued.
    batches.push_back(std::async(std::launch::async, [&h, id, log] {
      return h.run(id, {"echo " + id + " >> '" + log.string() + "'; sleep 0.5"});
    }));
    // Queued once registered (the machine facts come first and take a
    // while under load); the admission wait follows at once.
    auto task = *h.state.get_task(id);
    for (int i = 0; i < 3000 && !task->status().running; ++i) std::this_thread::sleep_for(10ms);
    // Running is set at registration, slightly before the batch joins the queue, so this pause
    // lets it get there before the next one starts. The half-second sleep in the command keeps the
    // first batch busy meanwhile.
    std::this_thread::sleep_for(100ms);
  }
  for (auto& b : batches) EXPECT_TRUE(b.get());
  // The file is appended to as each command starts, so its lines show the order of admission.
  EXPECT_EQ(read_text(log), "a\nb\nc\n");
}

TEST(ProofBatch, AStopWhileAwaitingAdmission) {
  Harness h;
  h.add_task("a");
  h.add_task("b");
  // The test takes the admission itself and keeps it to the end, so neither batch below can be
  // admitted.
  auto held = h.state.proof_admission.try_acquire();
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return h.run("b", {"true"}); });
  auto b = *h.state.get_task("b");
  // The stop must arrive while the batch is queued; an earlier one would give the registration
  // refusal instead.
  for (int i = 0; i < 3000 && h.state.proof_admission.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kill_task(*b));
  EXPECT_EQ(outcomes(waiting.get()),
            (std::vector<std::string>{"error: the Mission was stopped while its proof batch awaited native admission; "
                                      "no proof command started"}));
  // Time spent in the queue counts against the total budget, so this batch ends by itself after
  // about a second. The number in its message is not pinned, hence the separate checks of start
  // and end.
  auto timed = h.run("a", {"true"}, std::nullopt, 1000);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().starts_with("the Mission's ")) << timed.error();
  EXPECT_TRUE(timed.error().ends_with(
      "ms total proof budget was spent awaiting native verification admission; no proof command started"));
}

// The real program: a task restored from the file the test writes, the
// batch served through the bridge.
TEST(ProofBatch, ServedThroughTheBridge) {
  fs::path wt = make_temp_dir("bridge-wt");
  // The session restores its tasks from this file, so it must be written before the session is
  // created.
  fs::path state = *state_path();
  write_text(state, R"({"repo_roots":{},"tasks":[{"task_id":"t1","repo_full_name":"o/r","repo_root":")" +
                        wt.string() + R"(","worktree_path":")" + wt.string() + R"(","branch":"b","port":4100}]})");
  testing_support::HeadlessSession session;
  json::Value args = json::Value::object();
  json::Value input = json::Value::object();
  // The request sits under an input key and uses the camelCase names that the strict reader
  // accepts. Both budgets are left out.
  input.append("taskId", json::Value("t1"));
  json::Value commands = json::Value::array();
  commands.push(json::Value("exit 3"));
  commands.push(json::Value("true"));
  input.append("commands", std::move(commands));
  args.append("input", std::move(input));
  auto answer = session.call("run_proof_commands", std::move(args));
  auto ok = answer.find("ok");
  ASSERT_NE(ok, nullptr) << answer.dump();
  // The reply's ok value has the same shape as a direct report and converts to a successful
  // Result, so the same helper reads it.
  EXPECT_EQ(outcomes(*ok), (std::vector<std::string>{"exit 3|3|false|null", "true|0|false|null"}));
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
