#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/gio_deadline.hpp"

namespace testing_support {

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)XML";

}  // namespace

struct FakeLogind::Impl {
  std::string error_name;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  bool ready = false;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::array<std::string, 4>> calls;
  std::vector<int> kept;  // read ends

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back({what, who, why, mode});
    }
    if (!self->error_name.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, self->error_name.c_str(), "refused by the test");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    {
      std::lock_guard lock(self->mutex);
      self->kept.push_back(ends[0]);
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
};

FakeLogind::FakeLogind(const std::string& bus_address, std::string error_name) : impl_(std::make_unique<Impl>()) {
  impl_->error_name = std::move(error_name);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  g_main_context_push_thread_default(impl_->context);
  impl_->bus = gio_deadline::connect_bus(bus_address.c_str(), std::chrono::seconds(20));
  if (impl_->bus) {
    impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(impl_->bus, "/org/freedesktop/login1",
                                                            impl_->node->interfaces[0], &vtable, impl_.get(),
                                                            nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                                  nullptr);
    if (owned) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      impl_->ready = reply == 1;  // primary owner
      g_variant_unref(owned);
    }
  }
  g_main_context_pop_thread_default(impl_->context);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

FakeLogind::~FakeLogind() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->bus) {
    (void)g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  for (int fd : impl_->kept) ::close(fd);
}

bool FakeLogind::ready() const { return impl_->ready; }

std::vector<std::array<std::string, 4>> FakeLogind::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

bool FakeLogind::closed(size_t i, int wait_ms) const {
  int fd;
  {
    std::lock_guard lock(impl_->mutex);
    if (i >= impl_->kept.size()) return false;
    fd = impl_->kept[i];
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLHUP);
}

ino_t FakeLogind::inode(size_t i) const {
  std::lock_guard lock(impl_->mutex);
  struct stat st{};
  if (i >= impl_->kept.size() || ::fstat(impl_->kept[i], &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace testing_support
