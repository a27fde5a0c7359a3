#include "core/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

TEST(Os, BoundedWriteGivesUpWhenTheReaderStopsReading) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd read_end(fds[0]), write_end(fds[1]);
  core::set_nonblocking(write_end.get());
  ASSERT_TRUE(core::write_all_within(write_end.get(), "abc", std::chrono::milliseconds(100)));
  char buf[8] = {};
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 3);
  // More than the pipe holds, and nobody reads.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(core::write_all_within(write_end.get(), big, std::chrono::milliseconds(100)).error(), "timed out");
  read_end.reset();
  EXPECT_EQ(core::write_all_within(write_end.get(), "x", std::chrono::milliseconds(100)).error(),
            core::os_error(EPIPE));
}

void count_signal(int) {}

// The signal ends the process even where a handler was installed for it and
// the thread blocks it; a signal whose default is to be ignored gives the
// status instead.
TEST(Os, EndBySignalIsADeathByThatSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct sigaction sa {};
      sa.sa_handler = count_signal;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      core::end_by_signal(sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig == SIGCHLD) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGCHLD);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << sig << ": " << status;
      EXPECT_EQ(WTERMSIG(status), sig);
    }
  }
}

}  // namespace
