/*
 * Sends one Notify call over a bus connection obtained for it and reduces the outcome to a Status.
 * The order is connect, build the arguments, call under a deadline, drop the connection, then sort
 * any error into one of three messages: no server, no answer in time, or refused. Nothing is kept
 * between calls.
 */
#include "framework/desktop_notifications.hpp"

#include <cstdlib>

#include "core/gio_deadline.hpp"
#include "core/text.hpp"

namespace framework {

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

Status show_desktop_notification(const std::string& application_name, const std::string& title,
                                 const std::string& body, std::chrono::milliseconds limit) {
  GDBusConnection* bus = gio_deadline::connect_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"), limit);
  if (!bus) return fail("notifications are unavailable: no session bus");
  // D-Bus strings are UTF-8 without NUL.
  std::string app = text::utf8_c_text(application_name), summary = text::utf8_c_text(title),
              message = text::utf8_c_text(body);
  // Even empty arrays need typed builders, since an empty array has no element to take its type
  // from. g_variant_new empties both builders, so neither is cleared here.
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification, and -1 leaves the expiry to the server. The new value
  // is floating: the call below takes it over, so it is not unreferenced here.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), message.c_str(), &actions,
                                 &hints, -1);
  GError* error = nullptr;
  GVariant* reply = gio_deadline::with_deadline(limit, [&](GCancellable* cancellable) {
    return g_dbus_connection_call_sync(bus, kServer, kPath, kServer, "Notify", args, G_VARIANT_TYPE("(u)"),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()),
                                       cancellable, &error);
  });
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  std::string why;
  // Either error means nobody owns the server's name; auto-start is off, so the bus does not
  // launch a server to answer.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    why = "notifications are unavailable: no notification server on the session bus";
  } else if (gio_deadline::no_answer_in_time(error)) {
    why = "the notification server did not answer in time";
  } else {
    // The error's name only: a server's message might repeat what it was sent.
    char* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    // The remote name is null for an error raised on this side, and then the local message is
    // used.
    why = std::string("the notification server refused the notification: ") +
          (name ? name : error ? error->message : "no answer");
    g_free(name);
  }
  if (error) g_error_free(error);
  return fail(why);
}

}  // namespace framework
