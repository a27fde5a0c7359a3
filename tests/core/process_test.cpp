/*
 * Starts small system programs through proc::spawn and proc::run and checks what the child is
 * given, what comes back and how it ends. Some tests spawn a child and hand it to
 * proc::collect_output, so that they can use its pid or their own descriptor; others get output
 * and status from one proc::run call with a time limit. Shell scripts that call tools by bare name
 * set PATH, as the child does not inherit our environment.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::test_home;

// A failed run is reported here and gives an empty Output, so callers can read the result without
// checking it.
proc::Output run_ok(proc::Command cmd) {
  auto out = proc::run(std::move(cmd), 10s);
  EXPECT_TRUE(out) << (out ? "" : out.error().detail);
  return out ? *out : proc::Output{};
}

TEST(Process, ArgumentsAndEnvironmentAreExact) {
  // printf repeats its format for each argument, so the empty last one still adds a bar: "$HOME|"
  // and then "|".
  proc::Command cmd("/usr/bin/printf", {"%s|", "two words", "'quote\"", "$HOME", ""});
  EXPECT_EQ(run_ok(cmd).out, "two words|'quote\"|$HOME||");

  proc::Command env("/usr/bin/env");
  env.set_env("ONLY", "this");
  EXPECT_EQ(run_ok(env).out, "ONLY=this\n");
}

TEST(Process, OutputIntoADescriptorOfTheCaller) {
  const auto path = test_home() / "out.txt";
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  proc::Command cmd("/bin/sh", {"-c", "echo to-file; echo to-err >&2"});
  cmd.out = proc::Stdio::Fd;
  cmd.out_fd = fd.get();
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto out = proc::collect_output(*child, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err, "to-err\n");
  char buf[64] = {};
  // The child's writes moved the file offset we share with it to 8, so a plain read would find
  // nothing; pread starts at 0.
  EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf), "to-file\n");
  cmd.out_fd = -1;
  EXPECT_FALSE(proc::spawn(cmd));
}

TEST(Process, BareNamesUseTheChildsPath) {
  auto bin = testing_support::make_temp_dir("bin");
  testing_support::write_text(bin / "hello-tool", "#!/bin/sh\necho from-child-path\n");
  ::chmod((bin / "hello-tool").c_str(), 0755);
  proc::Command cmd("hello-tool");
  cmd.set_env("PATH", "relative:" + bin.string());
  EXPECT_EQ(run_ok(cmd).out, "from-child-path\n");

  auto missing = proc::spawn(proc::Command("no-such-program-anywhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, WorkingFolderAndOwnGroup) {
  proc::Command cmd("/bin/sh", {"-c", "pwd; ps -o pgid= -p $$"});
  cmd.cwd = test_home();
  cmd.set_env("PATH", "/usr/bin:/bin");
  auto child = proc::spawn([&] {
    auto c = cmd;
    c.out = proc::Stdio::Pipe;
    return c;
  }());
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  auto out = proc::collect_output(*child, 10s);
  ASSERT_TRUE(out);
  auto lines = text::split(out->out, '\n');
  EXPECT_EQ(lines[0], test_home().string());
  // ps pads the number. A group id equal to the child's pid means that it leads its own group.
  EXPECT_EQ(std::string(text::trim(lines[1])), std::to_string(pid));
}

TEST(Process, ChildrenGetDefaultSignalsAndAnEmptyMask) {
  // Our process ignores SIGPIPE (the test main does too) and blocks SIGUSR1.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked mask survives exec: unless the spawn resets it, SIGUSR1 would show up in SigBlk.
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto out = run_ok(proc::Command("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  // The C library keeps its two internal real-time signals (32, 33) ignored
  // across posix_spawn; every standard signal is at its default.
  EXPECT_EQ(out.out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // The first line takes 25 characters and "SigIgn:\t" 8 more, so the digits start at 33. The mask
  // keeps signals 1 to 31.
  auto ign = std::stoull(out.out.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ign & 0x7fffffffull, 0u) << out.out;

  auto piped = run_ok(proc::Command("/bin/sh", {"-c", "kill -PIPE $$; echo survived"}));
  EXPECT_EQ(piped.status.signal(), SIGPIPE);
  EXPECT_EQ(piped.out, "");
}

TEST(Process, NoDescriptorOfOursLeaks) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto out = run_ok(proc::Command("/bin/ls", {"/proc/self/fd"}));
  ::close(leaky);
  // 0-2 and the descriptor ls itself opened on the folder.
  EXPECT_EQ(out.out, "0\n1\n2\n3\n");
}

TEST(Process, CollectorDrainsBothStreamsAndKeepsDrainingPastItsCap) {
  // Both amounts exceed a pipe's usual capacity, so a collector that read one stream to its end
  // first could hang.
  proc::Command big("/bin/sh", {"-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2"});
  big.set_env("PATH", "/usr/bin:/bin");
  auto all = run_ok(big);
  EXPECT_EQ(all.out.size(), 1'000'000u);
  EXPECT_EQ(all.err.size(), 300'005u);
  EXPECT_TRUE(all.status.success());

  auto capped = proc::run(big, 10s, 10);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out.size(), 10u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_TRUE(capped->status.success());  // it never met a closed pipe
}

TEST(Process, DeadlineEndsTheWholeGroup) {
  // The grandchild records its pid; once the deadline has passed it must be
  // gone (or a zombie waiting for its new parent to reap it).
  auto pid_file = test_home() / "grandchild.pid";
  proc::Command cmd("/bin/sh", {"-c", "sleep 30 & echo $! > " + pid_file.string() + "; sleep 30"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  auto out = proc::run(cmd, 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, proc::CollectFailure::TimedOut);
  std::string pid_text = testing_support::read_text(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the shell did not start its grandchild within the deadline";
  std::string stat_path = "/proc/" + std::to_string(std::stoi(pid_text)) + "/stat";
  // The state letter follows the last ')' by two, as in "123 (sleep) Z"; the name itself may
  // contain brackets.
  auto alive = [&] {
    std::ifstream stat(stat_path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line[line.rfind(')') + 2] != 'Z';
  };
  // Waits about 10 s at most, well short of the 30 s after which the sleep would end by itself.
  for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST(Process, ExitedChildWhoseDescendantHoldsThePipeIsBounded) {
  // The background sleep inherits the pipe, so end of file does not come when the shell exits.
  proc::Command cmd("/bin/sh", {"-c", "echo parent; sleep 30 &"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  auto out = proc::run(cmd, 500ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "parent\n");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, ChildThatClosesItsPipesBeforeExitingIsWaitedFor) {
  // Both pipes end 0.3 s before the exit; code 3 shows that end of file was not taken for the end.
  proc::Command cmd("/bin/sh", {"-c", "echo before; exec >&- 2>&-; sleep 0.3; exit 3"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  auto out = proc::run(cmd, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "before\n");
  EXPECT_EQ(out->status.code(), 3);
}

TEST(Process, ReapedChildIsNeverSignalledAgain) {
  auto child = proc::spawn(proc::Command("/bin/true"));
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->try_wait());
}

TEST(Process, ReservedIdsAreNeverSignalled) {
  // To kill(), a group of 0 means our own and 1 becomes -1, every process we may signal;
  // 2147483648 does not fit a 32-bit pid. Signal 0 only probes.
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{::getpid()}, int64_t{2147483648}})
    EXPECT_EQ(proc::signal_group_checked(id, 0), EINVAL) << id;
  EXPECT_EQ(proc::signal_group_checked(::getpgrp(), 0), EINVAL);
}

}  // namespace
