// The badge goes out on the session bus as a launcher-entry signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Dock, BadgeIsSignalledOnTheSessionBus) {
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0 || ::access("/usr/bin/dbus-monitor", X_OK) != 0)
    GTEST_SKIP() << "no session bus tools";
  auto dir = testing_support::make_temp_dir("dock");
  std::string program = std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop";
  testing_support::write_text(dir / "watch.sh", R"SH(
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry'" > "$1/signals" 2>/dev/null &
watcher=$!
# the watcher is ready once it holds its connection
for i in $(seq 1 100); do grep -q NameAcquired "$1/signals" 2>/dev/null && break; sleep 0.05; done
printf '%s\n' '{"id":1,"cmd":"dock_set_badge","args":{"count":42}}' '{"id":2,"cmd":"dock_set_badge","args":{"count":0}}' | "$2" --headless
for i in $(seq 1 100); do [ "$(grep -c member=Update "$1/signals")" = 2 ] && break; sleep 0.05; done
kill $watcher
)SH");
  proc::Command cmd("/usr/bin/dbus-run-session", {"--", "/bin/sh", (dir / "watch.sh").string(), dir.string(), program});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "PATH"});
  auto out = proc::run(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  std::string signals = testing_support::read_text(dir / "signals");
  auto first = signals.find("member=Update");
  ASSERT_NE(first, std::string::npos) << signals;
  EXPECT_NE(signals.find("int64 42", first), std::string::npos) << signals;
  auto second = signals.find("member=Update", first + 1);
  ASSERT_NE(second, std::string::npos) << signals;
  EXPECT_NE(signals.find("int64 0", second), std::string::npos);
  EXPECT_NE(signals.find("boolean false", second), std::string::npos);
}

}  // namespace
