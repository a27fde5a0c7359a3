#include "core/remove_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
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

}  // namespace
