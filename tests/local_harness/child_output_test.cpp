/*
 * Runs short shell scripts as children and checks how wait_child_output gathers their output,
 * reports their exit status and enforces a time limit in seconds.
 */
#include "local_harness/runtime/child_output.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace {

// Both streams are pipes, so the function under test has to drain them. The returned child is
// moved on to it.
proc::Child start(const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  return std::move(*proc::spawn(cmd));
}

TEST(WaitChildOutput, CollectsBothStreamsAndStatus) {
  auto out = local_harness::wait_child_output(start("echo out; echo err >&2; exit 4"), 5, "probe");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_EQ(out->status.code(), 4);
}

TEST(WaitChildOutput, OutputBeyondThePipeBufferDoesNotDeadlock) {
  auto out = local_harness::wait_child_output(
      start("head -c 200000 /dev/zero >&2; head -c 200000 /dev/zero"), 10, "probe");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes.size(), 200000u);
  EXPECT_EQ(out->stderr_bytes.size(), 200000u);
}

TEST(WaitChildOutput, LimitKillsTheChild) {
  auto child = start("sleep 30");
  pid_t pid = child.pid();
  // The pid was saved first because the child is moved away here.
  auto out = local_harness::wait_child_output(std::move(child), 1, "git status");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "git status timed out after 1s");
  // Killed and reaped in the background.
  bool gone = false;
  // 2000 waits of 10 ms give about 20 s, less than the 30 s sleep, so a child that merely ran to
  // its end would not normally pass.
  for (int i = 0; i < 2000 && !gone; ++i) {  // generous: a loaded machine reaps late
    // Signal 0 delivers nothing and just tests whether the pid exists. A killed but unreaped child
    // still exists, so failure here means it was reaped too.
    gone = ::kill(pid, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
