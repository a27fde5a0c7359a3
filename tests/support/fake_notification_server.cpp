/*
 * Unpacks each Notify call on the bus service's thread, stores it and answers according to the
 * mode chosen at construction. The mode and error name are set before serving starts and stay
 * fixed, while the list of calls is shared with the test's thread under a mutex. Calls meant to
 * stay unanswered are held until serving has stopped, and are then released.
 */
#include "support/fake_notification_server.hpp"

#include <gio/gio.h>

#include <mutex>

#include "support/bus_service.hpp"

namespace testing_support {

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

}  // namespace

struct FakeNotificationServer::Impl {
  Answer answer = Answer::Id;
  std::string error_name;
  mutable std::mutex mutex;
  std::vector<Call> calls;
  std::vector<GDBusMethodInvocation*> unanswered;
  bool ready = false;
  BusService service;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Call call;
    const gchar *app, *icon, *summary, *body;
    GVariantIter* actions;
    GVariant* hints;
    // The "&s" values point into `params` and have to be copied. "as" yields a new iterator and
    // "@a{sv}" a new reference, and both are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &call.expire_timeout);
    call.app_name = app;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
    g_variant_iter_free(actions);
    // Just the number of hints is kept: a dictionary with two entries records 2, whatever they
    // hold.
    call.hints = g_variant_n_children(hints);
    g_variant_unref(hints);
    // Taken once the call is unpacked and held through the answer, so the id and error text below
    // belong to the call just added.
    std::lock_guard lock(self->mutex);
    self->calls.push_back(std::move(call));
    switch (self->answer) {
      case Answer::Id:
        // The id is the call's place in the list: 1 for the first, 2 for the second. `replaces_id`
        // has no say in it, so a second call that replaces 1 still gets 2.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->calls.size())));
        break;
      case Answer::Error:
        // The message carries the notification's body: "hello" gives "refused: hello".
        g_dbus_method_invocation_return_dbus_error(invocation, self->error_name.c_str(),
                                                   ("refused: " + self->calls.back().body).c_str());
        break;
      case Answer::Never:
        // No reply is sent, so the client waits until its own time limit. The reference keeps the
        // invocation alive for the destructor to release.
        self->unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        break;
    }
  }

  ~Impl() {
    // The serving thread has to be gone before the loop, since it may still add to `unanswered`.
    service.stop();
    for (auto* invocation : unanswered) g_object_unref(invocation);
  }
};

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address, Answer answer, std::string error_name)
    : impl_(std::make_unique<Impl>()) {
  // Both are set before start(), because a call can come in as soon as serving begins.
  impl_->answer = answer;
  impl_->error_name = std::move(error_name);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  impl_->ready = impl_->service.start(bus_address, kIntrospection, "/org/freedesktop/Notifications", vtable,
                                      impl_.get(), "org.freedesktop.Notifications");
}

FakeNotificationServer::~FakeNotificationServer() = default;

bool FakeNotificationServer::ready() const { return impl_->ready; }

std::vector<FakeNotificationServer::Call> FakeNotificationServer::calls() const {
  // The whole list is copied under the lock, so the test's copy does not change when later calls
  // arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

}  // namespace testing_support
