#pragma once
// The egress proxy of a sealed agent process: a CONNECT-only HTTP/1.1 proxy
// on an ephemeral loopback port that tunnels TCP to a fixed set of
// (host, port) pairs and answers everything else with a fixed raw reply. It
// never looks inside a tunnel. One proxy per agent process, on a thread of
// its own (and one more for name lookups, from the first host name it
// resolves; numeric hosts need none); it runs for as long as some holder
// keeps its handle.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/guarded.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace opencode_egress {

struct EgressTarget {
  std::string host;  // lower case
  uint16_t port = 0;
  auto operator<=>(const EgressTarget&) const = default;
};
using EgressAllowlist = std::set<EgressTarget>;

struct ShutdownSignal;

// The handle of one running proxy, shared by its holders. Dropping the last
// one stops the proxy and waits for its thread: when that returns, the port
// is closed and every tunnel of the proxy is gone. Never drop it on the
// proxy's own thread.
struct ProxyInner {
  ProxyInner(uint16_t port, std::shared_ptr<ShutdownSignal> shutdown, std::thread thread);
  ~ProxyInner();
  ProxyInner(const ProxyInner&) = delete;
  ProxyInner& operator=(const ProxyInner&) = delete;

  // The loopback port (address 127.0.0.1) the proxy listens on.
  const uint16_t port;

 private:
  std::shared_ptr<ShutdownSignal> shutdown_;
  core::Guarded<std::optional<std::thread>> thread_;
};

// The provider must be exactly "anthropic"; any other fails with "sealed
// OpenCode provider '{}' has no certified API egress host".
Result<EgressAllowlist> opencode_egress_allowlist(std::string_view provider);
EgressAllowlist devin_egress_allowlist();

// Binds, starts the proxy thread and answers the handle once the listener is
// bound, so a child given the proxy's environment can connect at once.
Result<std::shared_ptr<ProxyInner>> start_opencode_egress_proxy(EgressAllowlist allowlist);
Result<std::shared_ptr<ProxyInner>> start_devin_egress_proxy();

// HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy, ALL_PROXY and all_proxy
// set to "http://127.0.0.1:{port}/", then NO_PROXY and no_proxy set empty.
proc::Env opencode_egress_proxy_env(uint16_t port);

// --- Internals, open to tests ------------------------------------------------

// The (host, port) of a CONNECT request head, or nothing.
std::optional<EgressTarget> parse_connect_authority(std::string_view head);

struct ProxyLimits {
  size_t connections = 64;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds connect_timeout{10000};
};
Result<std::shared_ptr<ProxyInner>> start_proxy_with_limits(EgressAllowlist allowlist, ProxyLimits limits);

}  // namespace opencode_egress
