// The badge goes out on the session bus as a launcher-entry signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/process.hpp"
#include "core/os.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Dock, BadgeIsSignalledOnTheSessionBus) {
  // Without both tools there is no private bus to listen on, so the test is skipped and does not
  // fail.
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0 || ::access("/usr/bin/dbus-monitor", X_OK) != 0)
    GTEST_SKIP() << "no session bus tools";
  auto dir = testing_support::make_temp_dir("dock");
  std::string program = std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop";
  testing_support::write_text(dir / "watch.sh", R"SH(
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry'" > "$1/signals" 2>/dev/null &
watcher=$!
# the watcher is ready once it holds its connection
for i in $(seq 1 400); do grep -q NameAcquired "$1/signals" 2>/dev/null && break; sleep 0.05; done
printf '%s\n' '{"id":1,"cmd":"dock_set_badge","args":{"count":42}}' '{"id":2,"cmd":"dock_set_badge","args":{"count":0}}' | "$2" --headless
for i in $(seq 1 400); do [ "$(grep -c member=Update "$1/signals")" = 2 ] && break; sleep 0.05; done
kill $watcher
)SH");
  // dbus-run-session starts a bus of its own and runs what follows "--" inside it. In the script,
  // $1 is the temporary folder and $2 the program.
  proc::Command cmd("/usr/bin/dbus-run-session", {"--", "/bin/sh", (dir / "watch.sh").string(), dir.string(), program});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "PATH"});
  testing_support::add_sanitizer_options(cmd.env);
  // Each of the script's two waits gives up after about 400 × 0.05 s = 20 s, so both fit within
  // these 60 seconds.
  auto out = proc::run(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  std::string signals = testing_support::read_text(dir / "signals");
  auto first = signals.find("member=Update");
  ASSERT_NE(first, std::string::npos) << signals;
  EXPECT_NE(signals.find("int64 42", first), std::string::npos) << signals;
  // Starts one byte past the first match, or the same signal would be found again.
  auto second = signals.find("member=Update", first + 1);
  ASSERT_NE(second, std::string::npos) << signals;
  // A count of 0 is still sent as a signal, with a false boolean beside the number.
  EXPECT_NE(signals.find("int64 0", second), std::string::npos);
  EXPECT_NE(signals.find("boolean false", second), std::string::npos);
}

TEST(Dock, ABusThatNeverAnswersDoesNotHoldTheCall) {
  // A listening socket that nobody serves: the connection is accepted by the
  // kernel and the handshake never gets a reply.
  auto dir = testing_support::make_temp_dir("silent-bus");
  std::string path = (dir / "bus").string();
  // Has to stay open until the run below returns. With the socket closed, connecting would fail at
  // once and nothing would hang.
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed address keeps a terminating zero after the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  auto run = testing_support::run_headless(
      {json::obj({{"id", 1}, {"cmd", "dock_set_badge"}, {"args", json::obj({{"count", 3}})}}),
       json::obj({{"id", 2}, {"cmd", "dock_set_badge"}, {"args", json::obj({{"count", 0}})}})},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The caller gets a plain success although the signal could not be delivered, and the second
  // call is answered as well.
  ASSERT_NE(run.ok(1), nullptr) << run.error(1);
  EXPECT_EQ(run.ok(1)->dump(), "null");
  ASSERT_NE(run.ok(2), nullptr) << run.error(2);
}

}  // namespace
