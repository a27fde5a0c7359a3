#include "shell/dock.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/gio_deadline.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace dock::platform {

namespace {

constexpr int kInformationalRequest = 10;
constexpr const char* kAppUri = "application://tessivar-desktop.desktop";
// How long the main thread may wait for the session bus.
constexpr std::chrono::seconds kBusLimit(2);

// The session bus, or nothing when the session has none or it does not answer
// in time. Never autolaunches a bus.
GDBusConnection* session_bus() {
  static std::once_flag once;
  static GDBusConnection* bus = nullptr;
  std::call_once(once, [] { bus = gio_deadline::connect_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kBusLimit); });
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
  (void)gio_deadline::with_deadline(kBusLimit, [bus](GCancellable* cancellable) {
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
