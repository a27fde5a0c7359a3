/*
 * Answers Inhibit calls on the bus service's thread, recording the arguments and handing out the
 * write end of a fresh pipe while keeping the read end. Since nothing here writes to the pipe, a
 * hang-up on the read end tells that the last copy of the write end is closed. The test's thread
 * looks at the recorded calls and kept descriptors under the mutex shared with the call handler,
 * and can emit the sleep signal over the same connection.
 */
#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "support/bus_service.hpp"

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
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)XML";

}  // namespace

// `calls` and `kept` are shared between the serving thread and the test and need the mutex.
// `error_name` is set before serving starts and not changed later, so the handler reads it without
// the lock.
struct FakeLogind::Impl {
  std::string error_name;
  mutable std::mutex mutex;
  std::vector<std::array<std::string, 4>> calls;
  std::vector<int> kept;  // read ends
  bool ready = false;
  BusService service;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar *what, *who, *why, *mode;
    // The "&s" strings point into `params` and are not freed here; the record keeps copies.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back({what, who, why, mode});
    }
    // A refused call is recorded but gets no pipe. The indexes of calls() and of closed() and
    // inode() match as long as each call got its pipe.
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
      // Stored before the reply goes out, so a client that has its answer can be checked with
      // closed() at once.
      self->kept.push_back(ends[0]);
    }
    // The list owns the write end from here on, so dropping the list also drops this side's copy;
    // one left open would keep the hang-up from ever coming. The 0 in the reply is the
    // descriptor's index in the list, not its number.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  ~Impl() {
    // Serving stops first: once the thread is joined no call can add to `kept`, and it can be
    // walked without the lock.
    service.stop();
    for (int fd : kept) ::close(fd);
  }
};

FakeLogind::FakeLogind(const std::string& bus_address, std::string error_name) : impl_(std::make_unique<Impl>()) {
  impl_->error_name = std::move(error_name);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  // The handler gets the address of the heap-allocated Impl, so calls may arrive before this
  // constructor has returned.
  impl_->ready = impl_->service.start(bus_address, kIntrospection, "/org/freedesktop/login1", vtable, impl_.get(),
                                      "org.freedesktop.login1");
}

FakeLogind::~FakeLogind() = default;

bool FakeLogind::ready() const { return impl_->ready; }

std::vector<std::array<std::string, 4>> FakeLogind::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// The descriptor is copied out and the lock released before the wait, so new Inhibit calls are not
// held up for `wait_ms`. A call index without a pipe answers false at once.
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

// Both ends of a pipe share one inode, so this number identifies the write end in another process
// too. An index without a pipe gives 0.
ino_t FakeLogind::inode(size_t i) const {
  std::lock_guard lock(impl_->mutex);
  struct stat st{};
  if (i >= impl_->kept.size() || ::fstat(impl_->kept[i], &st) != 0) return 0;
  return st.st_ino;
}

bool FakeLogind::announce_sleep(bool going_to_sleep) const {
  if (!impl_->ready) return false;
  GDBusConnection* bus = impl_->service.bus();
  bool sent = g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
  // The flush waits until the signal has been written to the connection, so true means more than
  // queued.
  return sent && g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace testing_support
