/*
 * Makes the random path segment and joins it with port and binding id into a loopback URL, which
 * is handed out as JSON.
 */
#include "brokers/broker_binding.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace mcp_broker {

std::string random_capability() { return text::hex_lower(crypto::random_bytes(32)); }

std::string endpoint_url(uint16_t port, std::string_view capability, std::string_view binding_id) {
  std::string out = "http://127.0.0.1:" + std::to_string(port) + "/mcp/";
  // Both parts are appended without percent-encoding, so they must already suit a URL path.
  out.append(capability).append("/").append(binding_id);
  return out;
}

json::Value to_json(const McpBrokerEndpoint& endpoint) {
  return json::obj({{"id", endpoint.id}, {"url", endpoint.url}});
}

}  // namespace mcp_broker
