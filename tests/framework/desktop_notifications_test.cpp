// Desktop notifications against a notification server of the test's own on a
// private session bus.
#include "framework/desktop_notifications.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/fake_notification_server.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeNotificationServer;

// Points this process's session bus variable at the given address for the object's lifetime. The
// last argument of setenv lets it replace a value already there. The destructor removes the
// variable and does not bring an earlier value back.
struct SessionBus {
  explicit SessionBus(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
  ~SessionBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

TEST(DesktopNotifications, NotifyReachesTheServerWithTheApplicationsName) {
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  SessionBus session(bus.address());
  FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());

  ASSERT_TRUE(framework::show_desktop_notification("Tessivar", "Standup in 3m", "Tap to start recording"));
  // A text that is not UTF-8 is shown with replacement characters, not refused.
  ASSERT_TRUE(framework::show_desktop_notification("Tessivar", "bad \xff title", "body"));

  // The two sends above arrive in order as calls 0 and 1. A replaces_id of 0 asks for a new
  // notification, and an expire_timeout of -1 leaves the time on screen to the server.
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "Tessivar");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Standup in 3m");
  EXPECT_EQ(calls[0].body, "Tap to start recording");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].hints, 0u);
  EXPECT_EQ(calls[0].expire_timeout, -1);
  // The lone byte FF can't occur in UTF-8, so U+FFFD (the bytes EF BF BD) stands in its place, and
  // the text around it is unchanged.
  EXPECT_EQ(calls[1].summary, "bad \xEF\xBF\xBD title");
}

TEST(DesktopNotifications, FailuresSayWhyAndNeverRepeatTheText) {
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  const std::string secret = "meeting with the acquisition team";
  const auto limit = testing_support::scaled_wait(500ms);
  // The cases below share this call and its limit; only the surroundings change. The body is the
  // secret text, and comparing whole error strings shows that it does not leak into them.
  auto notify = [&] { return framework::show_desktop_notification("Tessivar", "title", secret, limit); };

  {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto st = notify();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "notifications are unavailable: no session bus");
  }
  // From here the bus can be reached for the rest of the test, but nothing on it serves
  // notifications until a block starts its own server.
  SessionBus session(bus.address());
  {
    auto st = notify();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "notifications are unavailable: no notification server on the session bus");
  }
  {
    // The server's message repeats the body; only the error's name is kept.
    FakeNotificationServer server(bus.address(), FakeNotificationServer::Answer::Error,
                                  "org.freedesktop.Notifications.Error.Refused");
    ASSERT_TRUE(server.ready());
    auto st = notify();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "the notification server refused the notification: org.freedesktop.Notifications.Error.Refused");
  }
  {
    // A server that takes the call and never answers does not hold the caller.
    FakeNotificationServer server(bus.address(), FakeNotificationServer::Answer::Never);
    ASSERT_TRUE(server.ready());
    auto st = notify();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the notification server did not answer in time");
    // The call did arrive, so the error above comes from the missing answer and not from a failed
    // delivery.
    EXPECT_EQ(server.calls().size(), 1u);
  }
}

}  // namespace
