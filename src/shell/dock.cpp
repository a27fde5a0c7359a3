#include "shell/dock.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace dock::platform {

namespace {

constexpr int kInformationalRequest = 10;
constexpr const char* kAppUri = "application://tessivar-desktop.desktop";
// How long the main thread may wait for the session bus.
constexpr std::chrono::seconds kBusLimit(2);

// Runs `op` with a cancellable that is cancelled once `limit` has passed, so
// that a bus which accepts the connection but never answers cannot hold the
// main thread.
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

// The session bus, or nothing when the session has none or it does not answer
// in time. Never autolaunches a bus.
GDBusConnection* session_bus() {
  static std::once_flag once;
  static GDBusConnection* bus = nullptr;
  std::call_once(once, [] {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    bus = with_deadline(kBusLimit, [address](GCancellable* cancellable) {
      return g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, nullptr);
    });
  });
  return bus;
}

void signal_launcher_entry(uint32_t count) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count != 0));
  (void)g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/tessivar_desktop",
                                      "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", kAppUri, &props), nullptr);
  (void)with_deadline(kBusLimit, [bus](GCancellable* cancellable) {
    return g_dbus_connection_flush_sync(bus, cancellable, nullptr);
  });
}

}  // namespace

void set_dock_badge(const framework::AppHandle& app, uint32_t count) {
  app.backend().set_badge(count == 0 ? std::nullopt : std::optional<std::string>(std::to_string(count)));
  signal_launcher_entry(count);
}

void bounce_dock(const framework::AppHandle& app) { app.backend().request_attention(kInformationalRequest); }

}  // namespace dock::platform
