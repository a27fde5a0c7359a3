/*
 * Plays the org.kde.StatusNotifierWatcher service for a test and lets the test wait for what
 * clients do to it. BusService hands method calls and property reads to on_call and on_get, while
 * on_label gets the signals subscribed to at start. on_call and on_label append to two lists under
 * one mutex and wake a condition variable; the getters copy the lists under that mutex, and the
 * waits sleep until a list is long enough or time runs out.
 */
#include "support/fake_status_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

#include "support/bus_service.hpp"

namespace testing_support {

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

struct FakeStatusWatcher::Impl {
  // Guards items and labels, which the bus callbacks fill while a test's thread reads them.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> items;
  std::vector<std::string> labels;
  guint subscription = 0;
  bool ready = false;
  BusService service;

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service;
      // The & borrows the string from params, so nothing is freed here. A service of "/Item" from
      // sender ":1.7" is recorded as ":1.7/Item"; a plain bus name is kept as sent.
      g_variant_get(params, "(&s)", &service);
      // An item may name itself by object path on its own connection.
      std::string item = service[0] == '/' ? std::string(sender) + service : service;
      {
        // A repeated registration is recorded again and so counts again in wait_for_items.
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      self->changed.notify_all();
      (void)g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    // Other methods, such as RegisterStatusNotifierHost, get the same empty reply. It comes after
    // the item is recorded, so a client whose call has returned is already in items().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex);
    // These pointers lead into items, so the lock must last until g_variant_new_strv has copied
    // the strings. The explicit length replaces a null terminator.
    std::vector<const gchar*> names;
    for (const auto& i : self->items) names.push_back(i.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  static void on_label(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar *label, *guide;
    g_variant_get(params, "(&s&s)", &label, &guide);
    {
      std::lock_guard lock(self->mutex);
      self->labels.emplace_back(label);
    }
    self->changed.notify_all();
  }

  // done runs with the mutex held: it may read the lists directly but must not call items() or
  // labels(), which lock the same mutex. The result is done's own last answer, so a count reached
  // just at the limit still gives true.
  template <class Done>
  bool wait(std::chrono::milliseconds limit, Done done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

FakeStatusWatcher::FakeStatusWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  // There is no setter because all three properties are declared read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  Impl* impl = impl_.get();
  impl->ready = impl->service.start(bus_address, kIntrospection, "/StatusNotifierWatcher", vtable, impl,
                                    "org.kde.StatusNotifierWatcher", [impl](GDBusConnection* bus) {
                                      // The null sender and path let label signals through from
                                      // any connection and any object.
                                      impl->subscription = g_dbus_connection_signal_subscribe(
                                          bus, nullptr, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", nullptr,
                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_label, impl, nullptr);
                                    });
}

// The callbacks hold a bare pointer to Impl, so the service is stopped while Impl still exists.
FakeStatusWatcher::~FakeStatusWatcher() {
  // The subscription is the connection's: it goes with it.
  impl_->service.stop();
}

bool FakeStatusWatcher::ready() const { return impl_->ready; }

std::vector<std::string> FakeStatusWatcher::items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

bool FakeStatusWatcher::wait_for_items(size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->items.size() >= count; });
}

std::vector<std::string> FakeStatusWatcher::labels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->labels;
}

bool FakeStatusWatcher::wait_for_labels(size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->labels.size() >= count; });
}

}  // namespace testing_support
