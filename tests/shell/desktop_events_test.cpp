// The program with real windows hears the desktop itself: a change of the
// screens made with xrandr on its private X server, and a wake announced by
// a login manager on a private system bus, each reach the island's handler
// with no injection line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/desktop_program.hpp"
#include "support/fake_logind.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kDisplayLine = "[Notch] Display configuration changed — repositioning\n";
const std::string kWakeLine = "[Notch] Wake — repositioning + re-applying overrides\n";

size_t count_of(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

TEST(DesktopEvents, AScreenChangeAndALoginManagerWakeReachTheIsland) {
  testing_support::DesktopProgram desktop;
  if (std::string why = desktop.why_not(); !why.empty()) GTEST_SKIP() << why;
  if (testing_support::sh("command -v xrandr").code != 0) GTEST_SKIP() << "xrandr is not installed";
  testing_support::MessageBus system_bus;
  if (!system_bus.ready()) GTEST_SKIP() << system_bus.why_not();
  testing_support::FakeLogind logind(system_bus.address());
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(desktop.start(testing_support::DesktopProgram::built_program(),
                            {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus.address()}));
  // The observers are installed right after the main window shows.
  std::string id = desktop.xdotool("search --sync --onlyvisible --name '^Tessivar$'");
  ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << id << "\n"
                                                                                      << desktop.stderr_text();
  auto wait_for = [&](const std::string& line, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_of(desktop.stdout_text(), line) < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return count_of(desktop.stdout_text(), line) >= count;
  };

  // One reconfiguration, which GDK reports in several steps: the output goes
  // off and the screen shrinks.
  auto changed = testing_support::sh("DISPLAY='" + desktop.server().display() +
                                     "' timeout 60 xrandr --output screen --off --fb 600x400 2>&1");
  ASSERT_EQ(changed.code, 0) << changed.out;
  ASSERT_TRUE(wait_for(kDisplayLine, 1)) << desktop.stdout_text() << desktop.stderr_text();

  // Going to sleep is not a wake; waking is.
  ASSERT_TRUE(logind.announce_sleep(true));
  ASSERT_TRUE(logind.announce_sleep(false));
  ASSERT_TRUE(wait_for(kWakeLine, 1)) << desktop.stdout_text() << desktop.stderr_text();
  EXPECT_TRUE(desktop.running()) << desktop.stderr_text();
  const std::string out = desktop.stdout_text();
  EXPECT_EQ(count_of(out, kWakeLine), 1u) << out;
}

}  // namespace
