#pragma once
// The bindings a task's MCP broker serves, the broker's unguessable
// capability and the endpoint URL of each binding on the loopback gateway.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brokers/device_local_process.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "identity/device_identity.hpp"

namespace mcp_broker {

// A binding forwarded to the service's remote tool gateway.
struct RemoteBinding {
  url::Url url;  // https with a host, no credentials, no fragment
  // ("authorization", value) pairs sent with every outbound request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Shares the signing-key slot of the desktop's device identity.
  device_identity::DeviceIdentityStore device_identity;
};

// A binding served by a device-local server; the process carries the
// binding's tool allowlist.
struct DeviceLocalBinding {
  std::shared_ptr<DeviceLocalMcpProcess> process;
};

using BrokerBinding = std::variant<RemoteBinding, DeviceLocalBinding>;

// Built once by a configuration and shared read-only afterwards.
using BindingMap = std::map<std::string, BrokerBinding>;

// 64 lower-case hexadecimal digits of 32 secure random bytes.
std::string random_capability();

// "http://127.0.0.1:{port}/mcp/{capability}/{binding id}"
std::string endpoint_url(uint16_t port, std::string_view capability, std::string_view binding_id);

struct McpBrokerEndpoint {
  std::string id;
  std::string url;
  friend bool operator==(const McpBrokerEndpoint&, const McpBrokerEndpoint&) = default;
};
// {"id", "url"} in this order.
json::Value to_json(const McpBrokerEndpoint& endpoint);

}  // namespace mcp_broker
