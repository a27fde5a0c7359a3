#pragma once
// Bounded D-Bus work with GIO. Include only from the units that already talk
// to GIO: it brings in the GIO headers.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace gio_deadline {

// Runs `op` with a cancellable that is cancelled once `limit` has passed, so
// that a bus which accepts the connection but never answers cannot hold the
// caller.
template <class Op>
auto with_deadline(std::chrono::milliseconds limit, Op op) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = op(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

// A message-bus connection to `address`, or nothing when it cannot be made
// within `limit`. Never autolaunches a bus.
inline GDBusConnection* connect_bus(const char* address, std::chrono::milliseconds limit) {
  if (!address || !*address) return nullptr;
  return with_deadline(limit, [address](GCancellable* cancellable) {
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, nullptr);
  });
}

// Whether a call's error means that no answer came in time (the deadline's
// cancellation included).
inline bool no_answer_in_time(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
}

// The system bus: DBUS_SYSTEM_BUS_ADDRESS when set, else its usual socket.
inline std::string system_bus_address() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace gio_deadline
