#pragma once
// The per-task MCP gateway: a loopback HTTP/1.1 broker through which a
// task's agent reaches the tool servers the web interface chose for it.
// Remote bindings are forwarded to the service's tool gateway with the
// binding's credential added on the way out (and device-signed receipts when
// the answer demands one); device-local bindings become JSON-RPC messages to
// a server process started from its launch record.
//
// A stop revokes the broker at once: the listener closes, every open
// connection is closed and the forwards, receipts and calls under way end.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/broker_binding.hpp"
#include "brokers/broker_states.hpp"
#include "brokers/device_local_process.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "identity/device_identity.hpp"

namespace loopback {
class Listener;
}

namespace mcp_broker {

inline constexpr size_t kMaxBrokerBindings = 32;
inline constexpr size_t kMaxAllowedTools = 500;
inline constexpr size_t kMaxToolNameBytes = 240;
inline constexpr size_t kMaxCredentialBytes = 4096;
// The largest request body, inclusive, for both kinds of binding.
inline constexpr size_t kMaxGatewayBody = 10485760;

inline constexpr std::string_view kInvalidTaskId = "MCP broker task id is invalid";
inline constexpr std::string_view kUnknownEndpoint = "Unknown MCP endpoint";
inline constexpr std::string_view kUnsupportedMethod = "Unsupported MCP method";
inline constexpr std::string_view kLocalPostOnly = "Device-local MCP supports JSON-RPC POST only";
inline constexpr std::string_view kUnreadableRequest = "Could not read MCP request";
inline constexpr std::string_view kInvalidJsonRpc = "Invalid MCP JSON-RPC request";
inline constexpr std::string_view kClientUnavailable = "Could not initialize the Tessivar MCP broker";
inline constexpr std::string_view kGatewayUnavailable = "Tessivar MCP gateway is unavailable";
inline constexpr std::string_view kReceiptWithheld =
    "Tessivar could not persist the device-signed capability receipt; the provider result was withheld to prevent an "
    "unsafe retry";
inline constexpr std::string_view kInvalidResponse = "Invalid MCP response";
inline constexpr std::string_view kReceiptChallengeHeader = "x-tessivar-device-receipt-challenge";
inline constexpr std::string_view kReceiptPath = "/tessivar-tools/device-receipts";

struct McpBrokerBindingInput {
  std::string id;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> device_binding_key;
  std::vector<std::string> allowed_tools;
};
Result<McpBrokerBindingInput> read(const json::Value& v, json::Tag<McpBrokerBindingInput>);

struct ConfigureMcpBrokerInput {
  std::string task_id;
  std::vector<McpBrokerBindingInput> bindings;
};
Result<ConfigureMcpBrokerInput> read(const json::Value& v, json::Tag<ConfigureMcpBrokerInput>);

struct ConfigureMcpBrokerOutput {
  uint16_t port = 0;
  std::vector<McpBrokerEndpoint> servers;
};
// {"port", "servers"} in this order.
json::Value to_json(const ConfigureMcpBrokerOutput& output);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_broker_task_id(std::string_view task_id);
// 1 to 80 bytes of a-z, 0-9, "-" and "_".
bool is_valid_binding_id(std::string_view id);

// At most 500 names of 1 to 240 bytes without NUL, LF or CR; duplicates merge.
Result<std::set<std::string>> validate_allowed_tools(const std::vector<std::string>& names);
// A credential-free https URL (trimmed) with at most authorization headers.
Result<RemoteBinding> validate_remote_binding(const McpBrokerBindingInput& binding,
                                              device_identity::DeviceIdentityStore identity);

// The binding id of a gateway path "/mcp/{capability}/{id}"; none for any
// other form. The capability is compared in constant time.
std::optional<std::string_view> broker_binding_id(std::string_view path, std::string_view capability);

// The binding's URL with its query replaced by `query` when one is given
// (empty included).
std::string upstream_url(const url::Url& binding_url, std::optional<std::string_view> query);
// The binding's origin followed by the receipt path.
std::string receipt_url(const url::Url& binding_url);

// Whether a JSON value holds an object that repeats a key, at any depth.
bool repeats_a_key(const json::Value& value);

// The signing payload of a receipt challenge token: the decoded
// "receiptPayload" of its second piece.
Result<std::string> device_receipt_payload(std::string_view token);
// Signs the challenge's payload with the binding's device identity and posts
// {"challenge","signature"} to the receipt endpoint; only 204 is success.
// `cancelled` (optional) abandons the post.
Status attest_device_receipt(const RemoteBinding& binding, std::string_view token,
                             const std::function<bool()>& cancelled = {});

class Gateway;

// One running broker, owned by the state's table.
struct BrokerRuntime {
  BrokerRuntime() = default;
  BrokerRuntime(BrokerRuntime&&) = default;
  BrokerRuntime& operator=(BrokerRuntime&&) = default;
  // Closes the listener, revokes every connection and stops the servers.
  ~BrokerRuntime();
  void shut_down();

  std::shared_ptr<loopback::Listener> listener;
  std::shared_ptr<Gateway> gateway;
  std::vector<std::shared_ptr<DeviceLocalMcpProcess>> processes;
  uint16_t port = 0;
};

// Options of a configuration (tests pass their own launch-record store).
struct ConfigureOptions {
  DeviceLocalOptions local{};
};

Result<ConfigureMcpBrokerOutput> configure_mcp_broker(McpBrokerState& state,
                                                      const device_identity::DeviceIdentityStore& identity,
                                                      const ConfigureMcpBrokerInput& input,
                                                      const ConfigureOptions& options = {});
Status stop_mcp_broker(McpBrokerState& state, const std::string& task_id);

}  // namespace mcp_broker
