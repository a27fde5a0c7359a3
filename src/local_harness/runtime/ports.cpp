/*
 * Picks loopback TCP ports by letting the system choose a number and recording it in a shared set,
 * which is what keeps two callers in this process apart.
 */
#include "local_harness/runtime/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/os.hpp"

namespace local_harness {

Result<uint16_t> bind_ephemeral_loopback_port() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("bind port: " + core::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("bind port: " + core::last_os_error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // bind leaves addr at port 0, so the chosen number has to be read back from the socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(core::last_os_error());
  return ntohs(bound.sin_port);
}

Result<uint16_t> reserve_port(ReservedPorts& ports, const PortBinder& binder) {
  constexpr int kAttempts = 32;
  for (int attempt = 1;; ++attempt) {
    auto port = binder();
    if (!port) return fail(port.error());
    {
      auto set = ports.lock();
      if (!set) return fail(set.error());
      // insert yields false for a number already reserved; that draw counts towards the 32, and
      // the lock is dropped before the binder runs again.
      if ((*set)->insert(*port).second) return *port;
    }
    if (attempt >= kAttempts) return fail("could not allocate a unique local dev-server port");
  }
}

void release_port(ReservedPorts& ports, uint16_t port) {
  if (auto set = ports.lock()) (*set)->erase(port);
}

}  // namespace local_harness
