// Wakes announced by a login manager on a private system bus.
#include "framework/logind_wakes.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "support/fake_logind.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The test's own main context, made the thread's default while it lives.
struct OwnContext {
  GMainContext* context = g_main_context_new();
  OwnContext() { g_main_context_push_thread_default(context); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Turns the context until `done` or the limit.
  template <class F>
  bool turn_until(F done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context, FALSE)) g_usleep(5000);
    }
    return done();
  }
};

struct SystemBusAt {
  explicit SystemBusAt(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusAt() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST(LogindWakes, OnlyTheLoginManagersWakeIsHeard) {
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  testing_support::FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  SystemBusAt system(bus.address());
  OwnContext own;
  int wakes = 0;
  auto listening = framework::LogindWakes::listen([&] { ++wakes; });
  ASSERT_TRUE(listening) << listening.error();

  // Another peer that announces a wake under the same path and interface.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr));
  ASSERT_TRUE(g_dbus_connection_flush_sync(other, nullptr, nullptr));
  ASSERT_TRUE(logind.announce_sleep(true));
  ASSERT_TRUE(logind.announce_sleep(false));
  ASSERT_TRUE(own.turn_until([&] { return wakes >= 1; })) << "no wake heard";
  // The login manager's later wake comes after the impostor's, in order:
  // once it is heard, anything the impostor caused would have been too.
  ASSERT_TRUE(logind.announce_sleep(false));
  ASSERT_TRUE(own.turn_until([&] { return wakes >= 2; }));
  own.turn_until([] { return false; }, 200ms);
  EXPECT_EQ(wakes, 2);
  g_object_unref(other);

  // Gone: nothing more is heard.
  listening->reset();
  ASSERT_TRUE(logind.announce_sleep(false));
  own.turn_until([] { return false; }, 300ms);
  EXPECT_EQ(wakes, 2);
}

TEST(LogindWakes, WithoutASystemBusTheErrorSaysSo) {
  const std::string none = "unix:path=" + testing_support::make_temp_dir("nobus").string() + "/none";
  SystemBusAt system(none);
  auto listening = framework::LogindWakes::listen([] {});
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(), "wakes from sleep are not heard: no system bus at " + none);
}

}  // namespace
