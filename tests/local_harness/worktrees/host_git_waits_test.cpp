// Host git that waits, through the real program: a git that waits must not
// outlive the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "support/headless_session.hpp"

namespace host_git_waits_test {
namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessSession;
using worktree_tests::HandoffRig;

json::Value task_t1() { return json::obj({{"taskId", "t1"}}); }

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The processes other than `except` whose environment holds `entry`.
std::vector<int> processes_with_env(const std::string& entry, int except) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
    auto environ = files::read_regular(proc.path() / "environ");
    if (!environ) continue;
    for (std::string_view var : text::split(*environ, '\0'))
      if (var == entry) found.push_back(std::stoi(name));
  }
  return found;
}

// The user's own configuration includes a FIFO: not the workspace's, so
// nothing looks at it before git starts, and every git of the program waits
// on it, as one would on a file an agent swapped in after the look. Answers
// the program's environment entry that names that configuration.
std::string global_config_with_fifo(const HandoffRig& rig) {
  const fs::path fifo = rig.base / "global-fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const fs::path global = rig.base / "global-config";
  testing_support::write_text(global, "[include]\n\tpath = " + fifo.string() + "\n");
  return "GIT_CONFIG_GLOBAL=" + global.string();
}

TEST(HostGitChildren, NoGitOutlivesTheProgram) {
  HandoffRig rig;
  const std::string marker = global_config_with_fifo(rig);
  HeadlessSession app({marker});
  // An asynchronous road's git waits up to its own limit; the program's end
  // ends it.
  app.send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", task_t1()}}));
  ASSERT_TRUE(wait_until([&] { return !processes_with_env(marker, app.pid()).empty(); })) << app.stderr_text();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
  EXPECT_TRUE(wait_until([&] { return processes_with_env(marker, -1).empty(); }))
      << processes_with_env(marker, -1).size() << " git left waiting";
  for (int pid : processes_with_env(marker, -1)) ::kill(pid, SIGKILL);  // a failure leaves nothing behind
}

}  // namespace
}  // namespace host_git_waits_test
