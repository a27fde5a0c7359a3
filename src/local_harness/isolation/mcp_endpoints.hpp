#pragma once
// An agent reaches MCP tools only through its task's loopback MCP gateway:
// every endpoint handed to a spawn must name that one gateway (127.0.0.1, one
// port, one capability) and its own id.
#include <span>
#include <vector>

#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

inline constexpr size_t kMaxLocalMcpEndpoints = 32;

// The endpoints with their urls normalised, sorted by id; or the first
// entry's refusal: "too many local MCP endpoints", "local MCP endpoint
// identity is invalid or duplicated", "local MCP endpoint URL is invalid",
// "harness MCP endpoints must target the attempt loopback broker".
Result<std::vector<LocalMcpEndpoint>> validate_local_mcp_endpoints(std::span<const LocalMcpEndpoint> endpoints);

// One {id, url} per endpoint, in order.
std::vector<execution_spec::McpServerRef> mcp_server_refs(std::span<const LocalMcpEndpoint> endpoints);

}  // namespace local_harness
