#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Files, ReadToEndStopsOneBytePastItsLimit) {
  auto p = testing_support::test_home() / "data.bin";
  std::string content(200000, 'x');
  content[199999] = 'z';
  testing_support::write_text(p, content);
  auto read = [&](size_t limit) {
    core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return files::read_to_end(fd.get(), limit);
  };
  EXPECT_EQ(*read(SIZE_MAX), content);
  // The file's size is known: the read that finds its end does not move what
  // was read into a buffer twice as large.
  EXPECT_LT(read(SIZE_MAX)->capacity(), content.size() + 4096);
  EXPECT_EQ(*read(200000), content);
  EXPECT_EQ(read(199999)->size(), 200000u);
  EXPECT_EQ(read(10)->size(), 11u);
  EXPECT_EQ(read(0)->size(), 1u);
  EXPECT_EQ(*files::read_file(p), content);

  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  core::UniqueFd in(pipes[0]), out(pipes[1]);
  ASSERT_TRUE(core::write_all(out.get(), "abc", 3));
  out.reset();
  EXPECT_EQ(*files::read_to_end(in.get()), "abc");
  EXPECT_FALSE(files::read_to_end(-1));
}

}  // namespace
