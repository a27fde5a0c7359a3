#pragma once
// Desktop notifications: one Notify call to the notification server of the
// session bus (org.freedesktop.Notifications).
#include <chrono>
#include <string>

#include "core/result.hpp"

namespace framework {

// Shows a notification named by the application, with no icon and no
// actions, for as long as the server's own default. Fails when the session
// has no bus, the bus has no notification server, or the server refuses or
// does not answer within `limit`; the failure never holds the title or the
// body, and nothing is logged.
Status show_desktop_notification(const std::string& application_name, const std::string& title,
                                 const std::string& body,
                                 std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace framework
