/*
 * Subscribes to the login manager's PrepareForSleep signal on the system bus and calls on_wake for
 * the resume half of it. listen connects, fills an Impl and subscribes with that Impl as callback
 * data; destroying the LogindWakes ends the subscription.
 */
#include "framework/logind_wakes.hpp"

#include "core/gio_deadline.hpp"

namespace framework {

namespace {

constexpr std::chrono::seconds kBusLimit(2);
constexpr const char* kLogind = "org.freedesktop.login1";

}  // namespace

struct LogindWakes::Impl {
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::function<void()> on_wake;

  // The unsubscribe needs the connection, so it goes before the reference is dropped.
  ~Impl() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    // g_variant_get requires a matching type, so a payload other than one boolean is dropped
    // first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = TRUE;
    g_variant_get(params, "(b)", &going_to_sleep);
    if (!going_to_sleep) static_cast<Impl*>(data)->on_wake();
  }
};

LogindWakes::LogindWakes(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogindWakes::~LogindWakes() = default;

Result<std::unique_ptr<LogindWakes>> LogindWakes::listen(std::function<void()> on_wake) {
  const std::string address = gio_deadline::system_bus_address();
  GDBusConnection* bus = gio_deadline::connect_bus(address.c_str(), kBusLimit);
  if (!bus) return fail("wakes from sleep are not heard: no system bus at " + address);
  // on_signal receives the raw Impl pointer, which stays valid because the heap object does not
  // move when its unique_ptr does.
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->on_wake = std::move(on_wake);
  // Only the login manager's own name is heard: no other peer can announce a wake.
  impl->subscription = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, impl.get(), nullptr);
  return std::unique_ptr<LogindWakes>(new LogindWakes(std::move(impl)));
}

}  // namespace framework
