// SIGTERM, SIGINT and SIGHUP take the exit that quitting takes: the exit hooks
// end the device-local MCP servers and the proof commands with everything
// they started, the task file stays whole, and the program ends by the
// signal.
#include "shell/exit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::fixture_bin;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::sleeps_named;
using testing_support::unique_sleep_mark;
using testing_support::write_text;

// What the actions were called with, in order.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  std::function<void(int)> recorder(std::string name) {
    return [this, name](int sig) {
      std::lock_guard lock(mutex);
      seen.push_back(name + " " + sigabbrev_np(sig));
      changed.notify_all();
    };
  }
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return seen.size() >= count; });
    return seen;
  }
};

TEST(ExitSignals, ASecondSignalOrTheDeadlineForcesTheEnd) {
  Calls calls;
  shell::route_exit_signals({calls.recorder("orderly"), calls.recorder("force"), 100ms});
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Nothing ended the program: the deadline forces it.
  EXPECT_EQ(calls.wait_for(2), (std::vector<std::string>{"orderly TERM", "force TERM"}));

  Calls again;
  shell::route_exit_signals({again.recorder("orderly"), again.recorder("force"), 1h});
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(again.wait_for(1), std::vector<std::string>{"orderly HUP"});
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(again.wait_for(2), (std::vector<std::string>{"orderly HUP", "force HUP"}));
  // The recorders go with this test: a later signal ends the process, as it
  // would have before.
  shell::route_exit_signals({core::end_by_signal, nullptr, 1h});
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool process_running(int pid) {
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The forced end, for when the exit hooks may be stuck, lets an agent that
// host git had paused run again: what ends with a freeze held would
// otherwise leave it paused for good.
TEST(ExitSignalsDeathTest, TheForcedEndLetsPausedTreesRunAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool walk : {false, true}) {
    if (!walk && !proc::tree_folders_unavailable().empty()) continue;
    proc::tree_detail::walk_trees_for_tests(walk);
    const std::string mark = unique_sleep_mark();
    proc::Command cmd("/bin/sh", {"-c", "(setsid sleep $0 &); exec sleep $0", mark});
    cmd.set_env("PATH", "/usr/bin:/bin");
    cmd.track_descendants = true;
    auto tree = proc::spawn(cmd);
    proc::tree_detail::walk_trees_for_tests(false);
    ASSERT_TRUE(tree) << tree.error();
    for (int i = 0; i < 2000 && sleeps_named(mark).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sleeps_named(mark).size(), 2u);
    EXPECT_EXIT(
        {
          auto frozen = proc::freeze_tree(tree->pid(), 5s);
          if (!frozen || !*frozen) ::_exit(3);
          shell::end_now(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "");
    for (int pid : sleeps_named(mark))
      EXPECT_TRUE(wait_until([&] { return !testing_support::process_paused(pid); }))
          << pid << (walk ? " walked" : " in a folder");
    for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
    (void)tree->wait();
  }
}

// What must not outlive the program, started in it: a device-local server
// that never answers and ignores the end of its input, with a child that left
// its group and session, imported the way a user imports one; and a proof
// command of task "t1" whose children include every kind a stop must reach.
// Whatever is left of them is killed when it goes.
struct ServerAndProof {
  ServerAndProof() {
    write_text(task_file, saved);
    write_text(dir / "script", "pid " + (dir / "pid").string() + "\nescape " + (dir / "left").string() + "\nsleep " +
                                   server_mark + "\n");
    write_text(testing_support::test_home() / ".claude.json",
               R"({"mcpServers":{"deaf":{"command":")" + fixture_bin("fake-mcp-server").string() + R"(","args":[")" +
                   (dir / "script").string() + R"("]}}})");
  }
  ~ServerAndProof() {
    if (fs::exists(dir / "left")) ::kill(std::stoi(read_text(dir / "left")), SIGKILL);
  }

  // Starts both and waits until all of them run.
  void start(testing_support::HeadlessSession& app) {
    auto listed = app.call("discover_user_mcp_catalog");
    const json::Value* list = listed.find("ok");
    ASSERT_TRUE(list && list->is_array() && !list->as_array().empty()) << listed.dump();
    std::string fingerprint = list->as_array()[0].find("fingerprint")->as_string();
    auto imported =
        app.call("import_user_mcp_server",
                 json::obj({{"provider", "claude"}, {"name", "deaf"}, {"expectedFingerprint", fingerprint}}));
    const json::Value* key = imported.find("ok");
    ASSERT_TRUE(key && key->is_string()) << imported.dump();
    app.send(json::obj({{"id", 900}, {"cmd", "test_device_local_mcp"}, {"args", json::obj({{"bindingKey", *key}})}}));
    json::Value commands = json::Value::array();
    commands.push(json::Value(fixture_bin("fixture-agent").string() + " descendants " + proof_mark));
    app.send(json::obj({{"id", 901},
                        {"cmd", "run_proof_commands"},
                        {"args", json::obj({{"input", json::obj({{"taskId", "t1"}, {"commands", commands}})}})}}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "pid") && sleeps_named(server_mark).size() == 1; }))
        << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return sleeps_named(proof_mark).size() == 7; })) << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "left"); }));
    ASSERT_TRUE(process_running(std::stoi(read_text(dir / "left"))));
  }

  // What of them still runs; empty once nothing does (waiting for that as
  // long as wait_until does).
  std::string left_running() const {
    const int server = std::stoi(read_text(dir / "pid")), left = std::stoi(read_text(dir / "left"));
    auto running = [&] {
      return std::to_string(process_running(server)) + " server, " + std::to_string(process_running(left)) +
             " of its child outside its group, " + std::to_string(sleeps_named(server_mark).size()) +
             " of its children, " + std::to_string(sleeps_named(proof_mark).size()) + " of the proof";
    };
    const std::string none = "0 server, 0 of its child outside its group, 0 of its children, 0 of the proof";
    return wait_until([&] { return running() == none; }) ? std::string() : running();
  }

  fs::path worktree = make_temp_dir("worktree");
  fs::path task_file = *files::app_data_dir() / "local-harness.json";
  const std::string saved = R"({"repo_roots":{},"tasks":[{"task_id":"t1","repo_full_name":"o/r","repo_root":")" +
                            worktree.string() + R"(","worktree_path":")" + worktree.string() +
                            R"(","branch":"b","port":4100}]})";
  fs::path dir = make_temp_dir("server");
  const std::string server_mark = unique_sleep_mark(), proof_mark = unique_sleep_mark();
  testing_support::KillsLeftovers sleeps{{server_mark, proof_mark}};
};

class ExitBySignal : public ::testing::TestWithParam<int> {};

TEST_P(ExitBySignal, EndsServersAndProofsAndKeepsTheTaskFile) {
  const int sig = GetParam();
  ServerAndProof started;
  testing_support::HeadlessSession app;
  ASSERT_NO_FATAL_FAILURE(started.start(app));

  ASSERT_EQ(::kill(app.pid(), sig), 0);
  ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
  // A death by the signal, which service managers take for a clean stop.
  EXPECT_EQ(app.end_status()->signal(), sig) << app.end_status()->describe() << "\n" << app.stderr_text();

  // What the hooks killed is gone as soon as the system has ended it.
  EXPECT_EQ(started.left_running(), "");
  EXPECT_EQ(read_text(started.task_file), started.saved);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitBySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A desktop killed outright (SIGKILL, a crash, the OOM killer) runs no exit
// hook: what its proof commands and device-local servers started, also what
// left their groups and sessions, is ended all the same by the time the next
// run has started. With the trees in cgroup folders, and walked.
class CrashOfTheProgram : public ::testing::TestWithParam<bool> {};

TEST_P(CrashOfTheProgram, LeavesNoProofOrServerRunningPastTheNextStart) {
  const bool walk = GetParam();
  if (!walk && !proc::tree_folders_unavailable().empty())
    GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
  ServerAndProof started;
  {
    testing_support::HeadlessSession app;
    if (walk) {
      ASSERT_TRUE(app.request(json::obj({{"inject", "walk-process-trees"}})).find("ok"));
    }
    ASSERT_NO_FATAL_FAILURE(started.start(app));
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    ASSERT_TRUE(app.wait_for_exit(60s));
  }
  testing_support::HeadlessSession next;
  EXPECT_TRUE(next.call("list_tasks").find("ok")) << next.stderr_text();
  EXPECT_EQ(started.left_running(), "");
}

INSTANTIATE_TEST_SUITE_P(Trees, CrashOfTheProgram, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "InCgroupFolders"; });

}  // namespace
