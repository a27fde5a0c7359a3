#pragma once
// The server test of a device-local MCP launch record: start the server,
// run the MCP handshake, list its tools once, stop it on every path.
#include <string>
#include <vector>

#include "brokers/device_local_process.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace mcp_broker {

struct DeviceLocalMcpTestOutput {
  std::vector<std::string> tool_names;            // sorted by bytes, unique
  std::vector<std::string> read_only_tool_names;  // "annotations"."readOnlyHint" is true
  friend bool operator==(const DeviceLocalMcpTestOutput&, const DeviceLocalMcpTestOutput&) = default;
};
// {"tool_names", "read_only_tool_names"} in this order (snake_case keys).
json::Value to_json(const DeviceLocalMcpTestOutput& output);

// Judges the answer to the tool list request: the inventory, or the text of
// what is wrong with it.
Result<DeviceLocalMcpTestOutput> tool_inventory(const json::Value& answer);

Result<DeviceLocalMcpTestOutput> test_device_local_mcp(const std::string& binding_key);
Result<DeviceLocalMcpTestOutput> test_device_local_mcp_with(const std::string& binding_key,
                                                            const DeviceLocalOptions& options);

}  // namespace mcp_broker
