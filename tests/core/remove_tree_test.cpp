#include "core/remove_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::lowest_free_descriptor;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::SoftDescriptorLimit;
using testing_support::write_text;

TEST(RemoveTree, RemovesEverythingAndNeverFollowsLinks) {
  auto outside = make_temp_dir("outside");
  write_text(outside / "keep", "kept");
  auto tree = make_temp_dir("tree");
  write_text(tree / "a" / "b" / "c" / "file", "x");
  fs::create_directory_symlink(outside, tree / "a" / "dir-link");
  fs::create_symlink(outside / "keep", tree / "a" / "b" / "file-link");
  fs::create_symlink(tree / "nowhere", tree / "dangling");
  ::mkfifo((tree / "a" / "fifo").c_str(), 0600);
  fs::create_directories(tree / "empty");
  ::chmod((tree / "a" / "b").c_str(), 0500);  // root removes it all the same

  ASSERT_TRUE(files::remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "keep"), "kept");
  EXPECT_TRUE(files::remove_tree(tree)) << "a missing path is no error";

  // A link at the top is removed as a link.
  auto link = make_temp_dir("links") / "top";
  fs::create_directory_symlink(outside, link);
  ASSERT_TRUE(files::remove_tree(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_text(outside / "keep"), "kept");

  // A plain file.
  auto file = make_temp_dir("file") / "f";
  write_text(file, "x");
  ASSERT_TRUE(files::remove_tree(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST(RemoveTree, DeepTreesNeedNoRecursion) {
  auto tree = make_temp_dir("deep");
  fs::path p = tree;
  for (int i = 0; i < 300; ++i) p /= "d";
  fs::create_directories(p);
  write_text(p / "leaf", "x");
  ASSERT_TRUE(files::remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
}

// A chain of `depth` folders named "d" below `top`, made through descriptors
// (its path outgrows PATH_MAX long before its end). Every 250th folder also
// holds a file, a link to `outside` and three more folders with a file each,
// so that a folder is often read on after the removal climbed back to it.
void make_chain(const fs::path& top, int depth, const fs::path& outside) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i <= depth; ++i) {
    if (i % 250 == 0 || i == depth) {
      ::close(::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::symlinkat(outside.c_str(), fd, "out"), 0);
      for (const char* side : {"s1", "s2", "s3"}) {
        ASSERT_EQ(::mkdirat(fd, side, 0700), 0);
        int sfd = ::openat(fd, side, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(::openat(sfd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::close(sfd);
      }
    }
    if (i == depth) break;
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// However deep the tree, the removal holds a few descriptors: with only a
// dozen free above those in use (far below the usual soft limit of 1024), a
// chain of 3,000 folders goes.
TEST(RemoveTree, DeepTreesHoldFewDescriptors) {
  auto outside = make_temp_dir("outside");
  write_text(outside / "keep", "kept");
  auto tree = make_temp_dir("deep");
  make_chain(tree, 3000, outside);
  Status removed;
  {
    SoftDescriptorLimit limit(static_cast<uint64_t>(lowest_free_descriptor() + 12));
    removed = files::remove_tree(tree);
  }
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "keep"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
