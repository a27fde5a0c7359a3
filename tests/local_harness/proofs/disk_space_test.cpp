/*
 * Checks how free disk space is read from df and judged against a required size. The parsing tests
 * hand text straight to the parser. The program tests write small shell scripts named df into
 * temporary folders and run them through measure_disk_space, so arguments, exit status and time
 * limit are exercised along with the parsing. The rule tests are plain arithmetic on DiskSpace
 * values and byte counts. An installed probe stays in force until it is replaced, so the test that
 * sets one clears it again.
 */
#include "local_harness/proofs/disk_space.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <limits>
#include <thread>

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
  // Bytes are the fourth field times 1024, and the percentage is 100 minus the capacity, stopping
  // at 0: 7% gives 93 and 255% gives 0. 2^54 blocks would be 2^64 bytes, one more than fits, so
  // the result saturates; one block fewer still fits. Runs of blanks in a mount point collapse to
  // one space, and a line without a mount point takes the requested path as its volume.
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
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->available_bytes, c.bytes) << c.name;
    EXPECT_EQ(r->available_percent, c.percent) << c.name;
    EXPECT_EQ(r->volume, c.volume) << c.name;
  }
}

TEST(DiskSpaceOutput, Refusals) {
  // Four fields are too few. The header alone has seven words, so it passes that check and fails
  // because its fourth word, "Available", is no number. One leading plus is accepted elsewhere,
  // two are not. 18446744073709551616 is 2^64, one past the largest uint64_t, and is refused here
  // rather than saturated.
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
  // None of these three folders is created, so the measurement has to climb to the temporary
  // folder.
  const fs::path wanted = dir / "a" / "b" / "c";
  auto r = disk_space_for_path(wanted);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(r->available_percent, 100);
  EXPECT_FALSE(r->volume.empty());
  // Measuring must not create the folders it was asked about.
  EXPECT_FALSE(fs::exists(dir / "a"));

  // A relative path ends in nothing when climbed, not in the root, so there may be no ancestor to
  // measure.
  auto none = disk_space_for_path("no/such/relative/path");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no existing ancestor for no/such/relative/path");
}

TEST(DiskSpace, ProgramFailures) {
  const fs::path dir = testing_support::make_temp_dir("disk-df");
  const fs::path failing = dir / "df";
  // The blanks around the message are trimmed before it is joined to the error text.
  testing_support::write_text(failing, "#!/bin/sh\necho '  df: cannot read table  ' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  auto failed = measure_disk_space(failing, dir, 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "inspect managed-worktree disk space failed: df: cannot read table");

  // A program that cannot be started gives the system error, without the word "failed" used for
  // one that ran and exited with an error.
  auto missing = measure_disk_space(dir / "absent-df", dir, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "inspect managed-worktree disk space: No such file or directory (os error 2)");
}

// A df that records its arguments and prints what the test wrote for it.
struct CraftedDf {
  // Must stay declared before program, whose initializer uses it.
  fs::path dir = testing_support::make_temp_dir("crafted-df");
  fs::path program = dir / "df";
  explicit CraftedDf(const std::string& body) {
    // The script finds its own folder through $0, so args lands beside it whatever the working
    // directory is.
    testing_support::write_text(program, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n" + body);
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string args() const { return testing_support::read_text(dir / "args"); }
};

TEST(DiskSpace, CraftedOutputsThroughTheProgram) {
  // The shell's printf turns %% into one percent sign and \n into the line end; the header brings
  // its own line feed inside the quotes.
  CraftedDf df(std::string("printf '") + kHeader + "/dev/x 100 50 1572864 7%% /my  mount\\n'\n");
  const fs::path wanted = df.dir / "a" / "b" / "c";
  auto r = measure_disk_space(df.program, wanted, 30s);
  ASSERT_TRUE(r) << r.error();
  // The folders below df.dir do not exist, so df is asked about df.dir itself.
  EXPECT_EQ(df.args(), "-Pk " + df.dir.string() + "\n");
  EXPECT_EQ(r->available_bytes, 1572864ull * 1024);
  EXPECT_EQ(r->available_percent, 93);
  EXPECT_EQ(r->volume, "/my mount");

  CraftedDf five("echo 'tmpfs 1 1 4 100%'\n");
  auto requested = measure_disk_space(five.program, five.dir / "x" / "y" / "z", 30s);
  ASSERT_TRUE(requested) << requested.error();
  // The volume falls back to the path the caller asked for, not to the existing ancestor that df
  // was given.
  EXPECT_EQ(requested->volume, (five.dir / "x" / "y" / "z").string());
  EXPECT_EQ(requested->available_percent, 0);

  CraftedDf header_only(std::string("printf '") + kHeader + "'\n");
  auto header = measure_disk_space(header_only.program, header_only.dir, 30s);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "disk-space available blocks were invalid");

  // The shell kills itself before writing anything, so the message ends right after the colon.
  CraftedDf killed("kill -9 $$\n");
  auto signal = measure_disk_space(killed.program, killed.dir, 30s);
  ASSERT_FALSE(signal);
  EXPECT_EQ(signal.error(), "inspect managed-worktree disk space failed: ");
}

TEST(DiskSpace, AHungDfIsEndedAtTheBound) {
  // The background sleep is a second process in the script's group; ending only the shell would
  // leave it running.
  CraftedDf hung("echo $$ > \"$(dirname \"$0\")/pid\"\nsleep 300 &\nwait\n");
  auto r = measure_disk_space(hung.program, hung.dir, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "inspect managed-worktree disk space failed: timed out");
  const pid_t pid = std::stoi(testing_support::read_text(hung.dir / "pid"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Signal 0 to a negative pid delivers nothing and only tells whether the group still has a
  // member. Ended processes remain visible until they are reaped, so the check polls for up to 30
  // seconds.
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-pid, 0), 0) << "df's group outlived the bound";
}

TEST(DiskRules, DispatchAndOffer) {
  constexpr uint64_t GiB = 1ull << 30;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t bytes;
    uint8_t percent;
    uint64_t required;
    bool admitted;
  };
  // Admission needs the required bytes and, besides, either 5 percent free or 10 GiB free. So 8
  // GiB at 4% is refused, 10 GiB at 1% passes, and 10 GiB less one byte at 4% is refused.
  const Case cases[] = {
      {2'147'483'647, 100, kDiskFloorBytes, false},
      {2'147'483'648, 5, kDiskFloorBytes, true},
      {8 * GiB, 4, kDiskFloorBytes, false},
      {10'737'418'240, 1, kDiskFloorBytes, true},
      {10'737'418'239, 4, kDiskFloorBytes, false},
      {max, 100, offer_required_bytes(max), true},
      {max - 1, 100, offer_required_bytes(max), false},
      {3 * GiB, 50, offer_required_bytes(GiB), true},
      {3 * GiB - 1, 50, offer_required_bytes(GiB), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(disk_admits(DiskSpace{c.bytes, c.percent, "/"}, c.required), c.admitted)
        << c.bytes << " at " << int(c.percent) << "% for " << c.required;
  // An offer needs the 2 GiB floor plus the clone size, saturating at the maximum: 1,048,576 +
  // 2,147,483,648 = 2,148,532,224.
  EXPECT_EQ(offer_required_bytes(0), 2'147'483'648u);
  EXPECT_EQ(offer_required_bytes(max), max);
  EXPECT_EQ(offer_required_bytes(max - kDiskFloorBytes), max);
  EXPECT_EQ(offer_required_bytes(1'048'576), 2'148'532'224u);
}

TEST(DiskRules, TheFounderReason) {
  constexpr uint64_t GiB = 1ull << 30;
  // The figure counts units of 2^30 bytes, with one decimal below ten and none from ten up. The
  // choice is made before rounding, so one byte under ten prints "10.0". With a decimal, ties go
  // to the even digit (0.25 gives 0.2, 0.75 gives 0.8); whole figures round a half up (10.5 gives
  // 11).
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0"},
      {1'610'612'736, "1.5"},
      {10 * GiB + GiB / 2, "11"},
      {10 * GiB - 1, "10.0"},
      {GiB / 4, "0.2"},
      {3 * GiB / 4, "0.8"},
      {10 * GiB, "10"},
      {12 * GiB + GiB / 2 - 1, "12"},
      {std::numeric_limits<uint64_t>::max(), "17179869184"},
  };
  for (const auto& [bytes, figure] : cases)
    EXPECT_EQ(founder_disk_capacity_reason(bytes),
              std::string("Your Mac has ") + figure + " GB free; Tessivar needs 2 GB")
        << bytes;
}

TEST(DiskSpace, AnInstalledProbeReplacesTheMeasurement) {
  set_disk_space_probe([](const fs::path& p) -> Result<DiskSpace> { return DiskSpace{7, 3, p.string()}; });
  auto r = disk_space_for_path("/anything");
  // Cleared before the assertions, so that a failing one cannot leave the probe installed for
  // later tests.
  set_disk_space_probe({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->available_bytes, 7u);
  EXPECT_EQ(r->volume, "/anything");
  // With the probe gone, the real measurement answers again.
  EXPECT_TRUE(disk_space_for_path("/"));
}

}  // namespace
