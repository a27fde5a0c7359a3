// Sweeping old recordings and meeting logs; deleting one recording folder.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/time.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "meetings/audio_file.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::sh;

constexpr int64_t kNow = 1'800'000'000;  // seconds since the epoch

// Sets a file's (or, with `link`, a link's own) modification time with touch.
void touch_at(const fs::path& path, int64_t secs, bool link = false) {
  if (!fs::exists(fs::symlink_status(path))) testing_support::write_text(path, "x");
  ASSERT_EQ(sh(std::string("touch ") + (link ? "-h " : "") + "-d @" + std::to_string(secs) + " '" + path.string() + "'").code, 0);
}

struct Maintenance : testing::Test {
  timeutil::ManualClock clock{timeutil::SystemTime(std::chrono::seconds(kNow))};
  framework::App app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  fs::path data = *files::app_data_dir();
  fs::path root = data / "recordings";
  fs::path wal = data / "meeting-wal";
  void SetUp() override { timeutil::set_clock(&clock); }
  void TearDown() override { timeutil::set_clock(nullptr); }
  Result<uint32_t> sweep(std::optional<uint64_t> days) {
    return audio_file::sweep_stale_local_recordings(app.handle(), days);
  }
  Result<bool> remove(const std::string& dir) { return audio_file::delete_local_recording_directory(app.handle(), dir); }
};

TEST(MaintenanceAge, FromDays) {
  struct Case {
    std::optional<uint64_t> days;
    uint64_t secs;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 259'200},
                                  {0, 86'400},
                                  {1, 86'400},
                                  {2, 172'800},
                                  {UINT64_MAX / 86'400, UINT64_MAX / 86'400 * 86'400},
                                  {UINT64_MAX / 86'400 + 1, UINT64_MAX},
                                  {UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(audio_file::max_age_secs_for(c.days), c.secs) << (c.days ? std::to_string(*c.days) : "absent");
}

TEST_F(Maintenance, NothingToSweep) {
  EXPECT_EQ(*sweep(std::nullopt), 0u);
  fs::create_directories(data);
  testing_support::write_text(root, "a plain file");
  EXPECT_EQ(sweep(std::nullopt).error(), "read_dir " + root.string() + ": Not a directory (os error 20)");
}

TEST_F(Maintenance, SweepJudgesEachEntryByItsOwnTime) {
  const int64_t day = 86'400;
  auto outside = testing_support::make_temp_dir("outside");
  touch_at(outside / "old-target.wav", kNow - 10 * day);

  touch_at(root / "old.wav", kNow - day - 1);
  touch_at(root / "exact.wav", kNow - day);  // exactly the limit: stays
  touch_at(root / "future.wav", kNow + 1000);
  fs::create_directories(root / "empty" / "nested");
  touch_at(root / "emptied" / "a.wav", kNow - 2 * day);
  touch_at(root / "emptied" / "deeper" / "b.wav", kNow - 2 * day);
  touch_at(root / "kept" / "recent.wav", kNow - 10);
  touch_at(root / "kept" / "old.wav", kNow - 5 * day);
  fs::create_symlink(outside, root / "old-link");
  touch_at(root / "old-link", kNow - 2 * day, true);
  fs::create_symlink(outside, root / "new-link");
  touch_at(root / "new-link", kNow - 10, true);
  touch_at(wal / "old.wal", kNow - 2 * day);
  touch_at(wal / "new.wal", kNow - 10);

  auto removed = sweep(0);  // one day
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 6u);  // old, emptied/a, emptied/deeper/b, kept/old, old-link, old.wal
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(data)) left.push_back(e.path().lexically_relative(data).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"meeting-wal", "meeting-wal/new.wal", "recordings", "recordings/exact.wav",
                                            "recordings/future.wav", "recordings/kept", "recordings/kept/recent.wav",
                                            "recordings/new-link"}));
  EXPECT_TRUE(fs::exists(outside / "old-target.wav"));  // links are never entered
}

TEST_F(Maintenance, MaximumAgeFollowsTheDays) {
  const int64_t day = 86'400;
  for (int64_t age : {2 * day, 2 * day + 1, 3 * day, 3 * day + 1})
    touch_at(root / ("age-" + std::to_string(age)), kNow - age);
  EXPECT_EQ(*sweep(7), 0u);
  EXPECT_EQ(*sweep(std::nullopt), 1u);  // three days
  EXPECT_FALSE(fs::exists(root / ("age-" + std::to_string(3 * day + 1))));
  EXPECT_EQ(*sweep(2), 2u);
  EXPECT_TRUE(fs::exists(root / ("age-" + std::to_string(2 * day))));
  EXPECT_EQ(*sweep(UINT64_MAX), 0u);
}

TEST_F(Maintenance, DeleteStaysInsideTheRoot) {
  fs::create_directories(root / "doc" / "inner");
  testing_support::write_text(root / "doc" / "a_mic.wav", "x");
  testing_support::write_text(root / "file.wav", "x");
  fs::create_directories(data / "recordings2" / "doc");
  auto outside = testing_support::make_temp_dir("outside");
  fs::create_symlink(outside, root / "escape");
  fs::create_symlink(root, testing_support::test_home() / "via");

  EXPECT_EQ(*remove("  \t "), false);
  EXPECT_EQ(*remove((root / "file.wav").string()), false);
  EXPECT_EQ(remove((data / "recordings2" / "doc").string()).error(), "Refusing to delete path outside recordings root");
  EXPECT_EQ(remove((data / "recordings2").string()).error(), "Refusing to delete path outside recordings root");
  EXPECT_EQ(remove((root / "escape").string()).error(), "Refusing to delete path outside recordings root");
  for (auto r : {root.string(), root.string() + "/", (root / "doc" / "..").string(),
                 (testing_support::test_home() / "via").string()})
    EXPECT_EQ(remove(r).error(), "Refusing to delete the recordings root") << r;
  EXPECT_EQ(remove((root / "missing").string()).error(),
            "Invalid recording directory: No such file or directory (os error 2)");
  EXPECT_EQ(remove(std::string("/tmp\0/x", 7)).error(),
            "Invalid recording directory: file name contained an unexpected NUL byte");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(data / "recordings2" / "doc"));

  // Through a link that leads into the root, with white space around it.
  EXPECT_EQ(*remove(" " + (testing_support::test_home() / "via" / "doc").string() + "\n"), true);
  EXPECT_FALSE(fs::exists(root / "doc"));
  EXPECT_TRUE(fs::exists(root / "file.wav"));
}

}  // namespace
