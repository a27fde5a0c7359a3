#pragma once
// Loopback listeners for the brokers. They bind 127.0.0.1 only, serve only
// connections whose peer socket belongs to this process's user, and keep
// accepting through transient accept failures. Connections are handed over
// as descriptors, so users of a listener need no networking headers here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace boost::asio {
class io_context;
}

namespace loopback {

// A request or answer head larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// How long the accept loop rests when the process or system is out of
// descriptors.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// A TCP endpoint as the kernel's socket tables show it: IPv4 addresses in
// their IPv4-mapped IPv6 form.
struct Endpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address);

// A socket as the kernel's tables show it: its owner, and its inode, which
// is 0 once no process holds the socket any more (it was closed while its
// connection still ends).
struct SocketRow {
  uid_t owner = 0;
  uint64_t inode = 0;
};

// The row of the socket whose local end is `local` and remote end is
// `remote`, looked up in the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<SocketRow> socket_row_in_table(std::string_view table, const Endpoint& local, const Endpoint& remote);
// The owner of that socket in this network namespace: asked of the kernel's
// socket diagnostics, or read from those tables where that is unavailable.
std::optional<uid_t> socket_owner(const Endpoint& local, const Endpoint& remote);

// For an accepted connection: whether the socket at the other end belongs to
// this process's effective user. Unknown owners count as foreign.
bool peer_is_own_user(int connected_fd);
// For an accepted connection: whether a process still holds the socket at
// the other end. A peer that only shut its sending side (a half-close)
// still does; one that closed its socket or whose connection was reset does
// not. None when the kernel's tables cannot be read.
std::optional<bool> peer_holds_socket(int connected_fd);

// For a socket whose other end is on this machine, set before it connects
// (a listener's connections inherit it): a congestion control that does not
// pace. A loopback connection has no bottleneck to probe, while pacing, which
// the kernel does itself on the loopback device, costs a timer per burst:
// with BBR, where that is the system's default, a proxy spent about twice
// its CPU time per relayed byte. Reno is open to every user; where it cannot
// be set, the default stays.
void send_unpaced(int fd);

// What the accept loop does after a failed accept: skip that connection,
// rest for kAcceptPause (out of descriptors or memory), or stop (the
// listening socket itself is gone).
enum class AcceptStep { Skip, Pause, Stop };
AcceptStep after_accept_error(int error_value);

// An event loop for a proxy's listener and all its connections. Each loop
// runs on one thread of its own, so a connection's reads, writes and upstream
// work happen on the thread that accepted it, with no hand-off between
// threads on the way; proxies are spread over a few such loops, so that one
// busy proxy does not hold up the others. Created on first use, never ended.
boost::asio::io_context& proxy_loop();

// The completion of a connection's task on the event loop: a task that
// failed on an exception is reported like a panic, and the loop runs on.
void task_ended(std::exception_ptr failure);

// A listening socket on 127.0.0.1 with its accept loop on the runtime's
// event loop.
class Listener {
 public:
  // Binds 127.0.0.1 on a port the system chooses. Errors name the listener:
  // "bind {what}: {}" and "read {what} address: {}".
  static Result<std::shared_ptr<Listener>> bind(boost::asio::io_context& io, std::string_view what);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const;
  // Starts accepting. Each connection whose peer is this user is handed to
  // `serve` as a descriptor the callee owns; any other is closed unanswered.
  void start(std::function<void(int fd)> serve);
  // Ends the accept loop and closes the listening socket; called outside the
  // event loop's threads, it returns once the port refuses connections.
  // Connections already handed over are not touched. Safe from any thread,
  // more than once.
  void close();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace loopback
