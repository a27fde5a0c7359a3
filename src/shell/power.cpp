/*
 * Ties one logind idle inhibitor to a set of named leases. set_local_custody_power_assertion
 * validates the lease, locks the shared state and calls the platform only when the set gains its
 * first member or loses its last. The platform half asks logind over D-Bus for a file descriptor
 * and keeps it under a numeric identifier; closing that descriptor gives the inhibitor back.
 */
#include "shell/power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/diag.hpp"
#include "core/gio_deadline.hpp"

namespace power {

namespace {

// Passed to the connection attempt and to the call separately, so create() can wait on each in
// turn.
constexpr std::chrono::seconds kBusLimit(2);
constexpr int kCallLimitMs = 2000;
constexpr const char* kWho = "Tessivar";
constexpr const char* kWhy = "Tessivar Coding Mission local custody";
constexpr size_t kMaxLeaseBytes = 128;

// A failure for a reason of this system names what was missing; a refusal
// by the login manager is answered with the code alone.
std::string cannot_take(std::string_view missing) {
  std::string text = "could not take the local-custody power assertion: ";
  text += missing;
  return text;
}

// Accepts 1 to 128 bytes of ASCII letters, digits, '-' and '_'. Bytes of multi-byte UTF-8
// characters fail, since they lie outside these ranges.
bool valid_lease_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxLeaseBytes) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Holds one inhibitor descriptor per identifier; the login manager keeps the
// machine awake until every copy of a descriptor is closed.
class LogindKeepAwake final : public KeepAwake {
 public:
  explicit LogindKeepAwake(std::function<int(int)> close_fd) : close_fd_(std::move(close_fd)) {
    if (!close_fd_) close_fd_ = [](int fd) { return ::close(fd); };
  }
  ~LogindKeepAwake() override {
    for (auto& [id, fd] : held_) (void)close_fd_(fd);
  }

  int create(uint32_t& id, std::string& why) override {
    const std::string address = gio_deadline::system_bus_address();
    GDBusConnection* bus = gio_deadline::connect_bus(address.c_str(), kBusLimit);
    if (!bus) {
      why = cannot_take("no system bus at " + address);
      return kReturnUnsupported;
    }
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = gio_deadline::with_deadline(kBusLimit, [&](GCancellable* cancellable) {
      return g_dbus_connection_call_with_unix_fd_list_sync(
          bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
          g_variant_new("(ssss)", "idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
          kCallLimitMs, nullptr, &fds, cancellable, &error);
    });
    // Stays the answer when a reply carries no usable descriptor; `why` is then left empty and the
    // caller reports the code.
    int code = kReturnError;
    int fd = -1;
    if (reply) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The reply holds an index into the descriptor list, not a descriptor. g_unix_fd_list_get
      // returns a duplicate that this object must close, so dropping the list below closes only
      // the list's own copy.
      if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
      g_variant_unref(reply);
    } else if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))) {
      code = kReturnUnsupported;
      why = cannot_take("no login manager (logind) on the system bus");
    } else if (gio_deadline::no_answer_in_time(error)) {
      why = cannot_take("the login manager (logind) did not answer in time");
    }
    if (error) g_error_free(error);
    if (fds) g_object_unref(fds);
    g_object_unref(bus);
    if (fd < 0) return code;
    // Agents started later must never inherit the lock.
    (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Zero is skipped when the counter wraps (4294967295 is followed by 1), because the caller
    // treats identifier 0 as a failure.
    if (++next_id_ == 0) ++next_id_;
    id = next_id_;
    held_[id] = fd;
    return kReturnSuccess;
  }

  int release(uint32_t id) override {
    auto it = held_.find(id);
    if (it == held_.end()) return kReturnError;
    int fd = it->second;
    // Forgotten before closing, so that a failed close is never repeated on a number the system
    // may have given to another file.
    held_.erase(it);
    return close_fd_(fd) == 0 ? kReturnSuccess : kReturnError;
  }

 private:
  std::function<int(int)> close_fd_;
  std::map<uint32_t, int> held_;
  uint32_t next_id_ = 0;
};

// A failed release is only logged: the callers have already cleared the identifier and do not try
// again.
void release_logged(KeepAwake& platform, uint32_t id) {
  int code = platform.release(id);
  if (code != kReturnSuccess)
    diag::raw_line("[ExecutionRuntime] Failed to release power assertion " + std::to_string(id) + " (IOReturn " +
                   std::to_string(code) + ")");
}

}  // namespace

std::unique_ptr<KeepAwake> logind_keep_awake(std::function<int(int)> close_fd) {
  return std::make_unique<LogindKeepAwake>(std::move(close_fd));
}

LocalCustodyPowerState::LocalCustodyPowerState() : platform_(logind_keep_awake()) {}
LocalCustodyPowerState::LocalCustodyPowerState(std::unique_ptr<KeepAwake> platform) : platform_(std::move(platform)) {}

LocalCustodyPowerState::~LocalCustodyPowerState() {
  auto inner_lock = inner.lock();
  // Without the state lock nothing is released here, but the logind platform still closes its
  // remaining descriptors when it is destroyed.
  if (!inner_lock) return;
  auto& state = **inner_lock;
  if (auto id = std::exchange(state.assertion_id, std::nullopt)) release_logged(*platform_, *id);
}

Status set_local_custody_power_assertion(LocalCustodyPowerState& state, const std::string& lease_id, bool active) {
  if (!valid_lease_id(lease_id)) return fail("execution lease identity is invalid");
  // Held across create() and release(), so two first leases arriving together cannot each take an
  // inhibitor.
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  PowerCustodyInner& inner = **lock;
  if (active) {
    if (inner.active_leases.contains(lease_id)) return {};
    // Leases A and B share one inhibitor: A creates identifier 1, B only joins the set, ending A
    // changes nothing on the platform, and ending B releases 1.
    if (!inner.assertion_id) {
      uint32_t id = 0;
      std::string why;
      int code = state.platform().create(id, why);
      // Returning before the insert keeps the set and the identifier both empty, so a later
      // activation tries again.
      if (code != kReturnSuccess || id == 0)
        return fail(why.empty()
                        ? "macOS refused the local-custody power assertion (IOReturn " + std::to_string(code) + ")"
                        : why);
      inner.assertion_id = id;
    }
    inner.active_leases.insert(lease_id);
    return {};
  }
  // Ending an unknown lease erases nothing, and with no identifier held the exchange below yields
  // nothing to release.
  inner.active_leases.erase(lease_id);
  if (inner.active_leases.empty())
    if (auto id = std::exchange(inner.assertion_id, std::nullopt)) release_logged(state.platform(), *id);
  return {};
}

}  // namespace power
