#include "core/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
