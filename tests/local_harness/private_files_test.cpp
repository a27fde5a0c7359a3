/*
 * Checks, on real files under a test home, which app-data folders are created and reported to the
 * noter, and how setting a private mode and writing a private file treat links and existing files.
 */
#include "local_harness/runtime/private_files.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(AppDataSubdir, CreatesAndNotesOnlyTheManagedFolders) {
  std::vector<fs::path> noted;
  local_harness::set_checkout_root_noter([&](const fs::path& p) { noted.push_back(p); });
  auto base = test_home() / ".local/share/com.tessivar.desktop";
  for (const char* name : {"checkpoint-staging", "managed-worktrees", "managed-repositories", "managed-worktrees"}) {
    auto dir = local_harness::app_data_subdir(name);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, base / name);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
  // The noter holds a reference to the local vector, so it must be taken out before the test
  // returns.
  local_harness::set_checkout_root_noter(nullptr);
  // Four calls leave three notes: the staging folder is not reported, and managed-worktrees is
  // reported again although it already exists.
  ASSERT_EQ(noted.size(), 3u);
  EXPECT_EQ(noted[0], base / "managed-worktrees");
  EXPECT_EQ(noted[1], base / "managed-repositories");

  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto r = local_harness::app_data_subdir("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("resolve app-data directory: ", 0), 0u);
}

TEST(PrivateFiles, ModesAndLinks) {
  fs::path missing = test_home() / "missing";
  EXPECT_EQ(local_harness::set_private_mode(missing, 0600).error(),
            "inspect private path " + missing.string() + ": No such file or directory (os error 2)");

  fs::path target = test_home() / "target";
  write_text(target, "x");
  fs::path link = test_home() / "link";
  fs::create_symlink(target, link);
  ASSERT_TRUE(local_harness::set_private_mode(link, 0640));
  EXPECT_EQ(file_mode(target), 0640u);  // the link's target changed

  // Writing never follows a link at the last component.
  auto w = local_harness::write_private_file(link, "replaced");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("write private file " + link.string() + ": ", 0), 0u);
  EXPECT_EQ(read_text(target), "x");

  // The old content is longer than the new, so a write that failed to truncate would leave a tail
  // behind "new". The wider mode shows that an existing file is tightened too.
  write_text(target, "a much longer old content");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(local_harness::write_private_file(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(file_mode(target), 0600u);
}

}  // namespace
