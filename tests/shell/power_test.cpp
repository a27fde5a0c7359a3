// Keep-awake leases against a login manager on a private bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "shell/power.hpp"
#include "support/fake_logind.hpp"
#include "support/private_servers.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

using power::LocalCustodyPowerState;
using power::set_local_custody_power_assertion;
using testing_support::call;

// Points the whole process at a bus for as long as the object lives. The destructor removes the
// variable instead of putting an earlier value back, so objects must not overlap.
class SystemBus {
 public:
  explicit SystemBus(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

// The descriptor of ours that is the pipe with this inode, or -1.
int our_fd_with_inode(ino_t inode) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st{};
    // Inode numbers are unique only within one filesystem, so the FIFO test keeps an unrelated
    // file with the same number from matching. It also passes over the descriptor the directory
    // iterator itself has open on the folder.
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode) return fd;
  }
  return -1;
}

// A private system bus with a login manager on it.
class Power : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, so no test runs with the two optionals below still
    // empty.
    if (!bus.ready()) GTEST_SKIP() << bus.why_not();
    logind.emplace(bus.address());
    ASSERT_TRUE(logind->ready());
    system.emplace(bus.address());
  }
  // Members are destroyed in reverse order: the environment variable goes first, then the login
  // manager, and the bus they both depend on last.
  testing_support::MessageBus bus;
  std::optional<testing_support::FakeLogind> logind;
  std::optional<SystemBus> system;
};

// What lock() returns is a temporary that lives to the end of the return expression, so the
// identifier is copied out before it goes.
std::optional<uint32_t> held_id(LocalCustodyPowerState& state) { return (*state.inner.lock())->assertion_id; }

TEST_F(Power, LeasesShareOneInhibitorAndTheLastOneClosesIt) {
  LocalCustodyPowerState state;
  ASSERT_TRUE(set_local_custody_power_assertion(state, "lease-a", true));
  ASSERT_TRUE(set_local_custody_power_assertion(state, "lease_B", true));
  ASSERT_TRUE(set_local_custody_power_assertion(state, "lease-a", true));  // already active
  auto calls = logind->calls();
  // Three activations of two distinct leases make one call: the second lease joins the inhibitor
  // already held, and repeating lease-a changes nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::array<std::string, 4>{"idle", "Tessivar", "Tessivar Coding Mission local custody",
                                                  "block"}));
  EXPECT_EQ(held_id(state), 1u);

  // Agents spawned while the lease is held must not inherit the inhibitor.
  int fd = our_fd_with_inode(logind->inode(0));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  ASSERT_TRUE(set_local_custody_power_assertion(state, "lease-a", false));
  // One of two leases is gone and lease_B remains, so inhibitor 0 must still be open under
  // identifier 1. Although lease-a was activated twice, one release ends it: leases are a set, not
  // a count.
  EXPECT_FALSE(logind->closed(0, 0));
  EXPECT_EQ(held_id(state), 1u);
  // Releasing a lease that was never taken succeeds and must not count against the one still held.
  ASSERT_TRUE(set_local_custody_power_assertion(state, "never-active", false));
  EXPECT_FALSE(logind->closed(0, 0));
  ASSERT_TRUE(set_local_custody_power_assertion(state, "lease_B", false));
  EXPECT_TRUE(logind->closed(0, 20000));
  EXPECT_EQ(held_id(state), std::nullopt);
  EXPECT_TRUE((*state.inner.lock())->active_leases.empty());

  // A new lease takes a new inhibitor with the next identifier.
  ASSERT_TRUE(set_local_custody_power_assertion(state, "again", true));
  // The fake's call list keeps growing over the test, so the second inhibitor makes it 2. The
  // identifier moves from 1 to 2 as well, so a released number is not handed out again.
  EXPECT_EQ(logind->calls().size(), 2u);
  EXPECT_EQ(held_id(state), 2u);
}

TEST_F(Power, StateGoingAwayClosesAHeldInhibitor) {
  {
    // The inner scope destroys the state with its lease still active, so the close can come only
    // from the destruction, not from a release.
    LocalCustodyPowerState state;
    ASSERT_TRUE(set_local_custody_power_assertion(state, "x", true));
  }
  EXPECT_TRUE(logind->closed(0, 20000));
}

TEST_F(Power, LeaseIdentitiesAreCheckedFirstInBothDirections) {
  LocalCustodyPowerState state;
  // The 129-character name is one over the limit, as 128 characters are accepted below. The others
  // are empty or hold a dot, a non-ASCII letter, a space or a slash.
  for (std::string bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("é"),
                          std::string("a b"), std::string("a/b")}) {
    for (bool active : {true, false}) {
      auto st = set_local_custody_power_assertion(state, bad, active);
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error(), "execution lease identity is invalid");
    }
  }
  // Twelve refusals, six names in two directions, and the login manager heard of none: the check
  // comes before any bus traffic.
  EXPECT_TRUE(logind->calls().empty());
  EXPECT_TRUE(set_local_custody_power_assertion(state, std::string(128, 'Z'), true));
  EXPECT_EQ(logind->calls().size(), 1u);
}

TEST(PowerRefusals, LeaveTheLeaseInactiveAndAreRetried) {
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  // A missing bus or login manager is named; a refusal keeps its code.
  const std::string no_logind =
      "could not take the local-custody power assertion: no login manager (logind) on the system bus";
  // The expected text keeps its macOS wording although a login manager refuses here, and the D-Bus
  // error name does not appear in it. The failed close further down reports the same code.
  const std::string refused = "macOS refused the local-custody power assertion (IOReturn -536870212)";
  {
    // A bus without a login manager; then no bus at all.
    SystemBus system(bus.address());
    LocalCustodyPowerState state;
    auto st = set_local_custody_power_assertion(state, "a", true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), no_logind);
    EXPECT_TRUE((*state.inner.lock())->active_leases.empty());
    // Nothing listens at this path inside a fresh folder. Overwriting the variable is enough to
    // switch buses, and the destructor of `system` still removes it.
    const std::string none = "unix:path=" + testing_support::make_temp_dir("nobus").string() + "/none";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", none.c_str(), 1);
    // The same state now names the new address, so nothing about the bus was remembered from the
    // first failure.
    st = set_local_custody_power_assertion(state, "a", true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "could not take the local-custody power assertion: no system bus at " + none);
  }
  {
    testing_support::FakeLogind logind(bus.address(), "org.freedesktop.DBus.Error.AccessDenied");
    ASSERT_TRUE(logind.ready());
    SystemBus system(bus.address());
    LocalCustodyPowerState state;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto st = set_local_custody_power_assertion(state, "a", true);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), refused);
      // The count follows the attempts, 1 and then 2: a refusal is not cached, and the second
      // request asks the login manager again.
      EXPECT_EQ(logind.calls().size(), static_cast<size_t>(attempt));
    }
    EXPECT_EQ(held_id(state), std::nullopt);
  }
}

TEST_F(Power, AFailedCloseIsReportedAndForgotten) {
  // The injected close really closes the descriptor, so the test leaks nothing, and then returns
  // -1 to play the failure.
  LocalCustodyPowerState state(power::logind_keep_awake([](int fd) {
    ::close(fd);
    return -1;
  }));
  ASSERT_TRUE(set_local_custody_power_assertion(state, "a", true));
  testing::internal::CaptureStderr();
  auto st = set_local_custody_power_assertion(state, "a", false);
  std::string err = testing::internal::GetCapturedStderr();
  // The caller sees success: the failure shows up only as the line on stderr, and the identifier
  // is dropped all the same.
  EXPECT_TRUE(st);
  EXPECT_EQ(err, "[ExecutionRuntime] Failed to release power assertion 1 (IOReturn -536870212)\n");
  EXPECT_EQ(held_id(state), std::nullopt);
}

TEST(PowerCommand, AndPermissionAnswersThroughTheProgram) {
  auto none = "unix:path=" + testing_support::make_temp_dir("nobus").string() + "/none";
  auto run = testing_support::run_headless(
      {call(1, "set_local_custody_power_assertion", json::obj({{"leaseId", "a"}, {"active", true}})),
       call(2, "set_local_custody_power_assertion", json::obj({{"leaseId", "a"}, {"active", false}})),
       call(3, "set_local_custody_power_assertion", json::obj({{"leaseId", "a.b"}, {"active", false}})),
       call(4, "check_screen_recording_permission"), call(5, "request_screen_recording_permission"),
       call(6, "check_microphone_permission"), call(7, "trigger_microphone_permission_dialog"),
       call(8, "open_screen_recording_settings"), call(9, "open_microphone_settings"),
       call(10, "open_full_disk_access_settings")},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + none});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.error(1), "could not take the local-custody power assertion: no system bus at " + none);
  // Request 2 releases the lease that request 1 failed to take, which succeeds even though there
  // is no bus to reach.
  ASSERT_NE(run.ok(2), nullptr) << run.error(2);
  EXPECT_EQ(run.error(3), "execution lease identity is invalid");
  for (int id : {4, 5}) {
    ASSERT_NE(run.ok(id), nullptr) << run.error(id);
    EXPECT_EQ(run.ok(id)->dump(), R"({"granted":true,"notApplicable":true})");
  }
  ASSERT_NE(run.ok(6), nullptr) << run.error(6);
  EXPECT_EQ(run.ok(6)->dump(), R"({"granted":true,"notDetermined":false})");
  ASSERT_NE(run.ok(7), nullptr) << run.error(7);
  EXPECT_EQ(run.ok(7)->dump(), "null");
  for (int id : {8, 9, 10})
    EXPECT_EQ(run.error(id), "Failed to open System Settings: Linux has no settings page for this permission");
}

}  // namespace
