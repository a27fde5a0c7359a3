#include "local_harness/proofs/disk_space.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHeader = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";

TEST(DiskSpaceOutput, ReadsTheLastDataLine) {
  struct Case {
    const char* name;
    std::string out;
    uint64_t bytes;
    unsigned percent;
    std::string volume;
  };
  const Case cases[] = {
      {"usual", std::string(kHeader) + "/dev/sda1 100 50 1572864 7% /\n", 1572864ull * 1024, 93, "/"},
      {"crlf and trailing blank lines", std::string(kHeader) + "/dev/sda1 100 50 +10 100%% /mnt\r\n  \n\n", 10240, 0,
       "/mnt"},
      {"mount point with runs of blanks", "tmpfs 1 1 2 3% /media/my  disk\tx\n", 2048, 97, "/media/my disk x"},
      {"five fields: the requested path", "tmpfs 1 1 4 0%\n", 4096, 100, "/want/a/b/c"},
      {"2^54 blocks saturate", "d 1 1 18014398509481984 1% /\n", std::numeric_limits<uint64_t>::max(), 99, "/"},
      {"just under 2^54", "d 1 1 18014398509481983 1% /\n", 18014398509481983ull * 1024, 99, "/"},
      {"capacity above 100", "d 1 1 1 255% /\n", 1024, 0, "/"},
  };
  for (const auto& c : cases) {
    auto r = parse_disk_space_output(c.out, "/want/a/b/c");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->available_bytes, c.bytes) << c.name;
    EXPECT_EQ(r->available_percent, c.percent) << c.name;
    EXPECT_EQ(r->volume, c.volume) << c.name;
  }
}

TEST(DiskSpaceOutput, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "disk-space response was empty"},
      {" \n\r\n\t\n", "disk-space response was empty"},
      {"a b c d\n", "disk-space response was malformed"},
      {kHeader, "disk-space available blocks were invalid"},
      {"d 1 1 -5 1% /\n", "disk-space available blocks were invalid"},
      {"d 1 1 ++5 1% /\n", "disk-space available blocks were invalid"},
      {"d 1 1 18446744073709551616 1% /\n", "disk-space available blocks were invalid"},
      {"d 1 1 5 300% /\n", "disk-space capacity was invalid"},
      {"d 1 1 5 % /\n", "disk-space capacity was invalid"},
      {"d 1 1 5 5%x /\n", "disk-space capacity was invalid"},
  };
  for (const auto& [out, error] : cases) {
    auto r = parse_disk_space_output(out, "/p");
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error(), error) << out;
  }
}

TEST(DiskSpace, MeasuresTheNearestExistingAncestorWithTheRealDf) {
  const fs::path dir = testing_support::make_temp_dir("disk");
  const fs::path wanted = dir / "a" / "b" / "c";
  auto r = disk_space_for_path(wanted);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(r->available_percent, 100);
  EXPECT_FALSE(r->volume.empty());
  EXPECT_FALSE(fs::exists(dir / "a"));

  auto none = disk_space_for_path("no/such/relative/path");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no existing ancestor for no/such/relative/path");
}

TEST(DiskSpace, ProgramFailures) {
  const fs::path dir = testing_support::make_temp_dir("disk-df");
  const fs::path failing = dir / "df";
  testing_support::write_text(failing, "#!/bin/sh\necho '  df: cannot read table  ' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  auto failed = measure_disk_space(failing, dir, 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "inspect managed-worktree disk space failed: df: cannot read table");

  auto missing = measure_disk_space(dir / "absent-df", dir, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "inspect managed-worktree disk space: No such file or directory (os error 2)");
}

TEST(DiskSpace, AnInstalledProbeReplacesTheMeasurement) {
  set_disk_space_probe([](const fs::path& p) -> Result<DiskSpace> { return DiskSpace{7, 3, p.string()}; });
  auto r = disk_space_for_path("/anything");
  set_disk_space_probe({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->available_bytes, 7u);
  EXPECT_EQ(r->volume, "/anything");
  EXPECT_TRUE(disk_space_for_path("/"));
}

}  // namespace
