/*
 * Runs a short trial session against a spawned server process and reduces its tool list to two
 * name lists. The process goes through initialize, the initialized notification and tools/list in
 * that order, and is stopped before the result goes back. The last answer is judged by
 * tool_inventory, which needs no process and so works on any JSON value. The first failing step
 * ends the session, and its error becomes the result.
 */
#include "brokers/device_local_test.hpp"

#include <set>

#include "brokers/device_local_config.hpp"

namespace mcp_broker {

namespace {

constexpr size_t kMaxTools = 500;
constexpr size_t kMaxToolName = 240;

json::Value initialize_request() {
  return json::obj(
      {{"jsonrpc", "2.0"},
       {"id", "tessivar-initialize"},
       {"method", "initialize"},
       {"params", json::obj({{"protocolVersion", "2024-11-05"},
                             {"capabilities", json::Value::object()},
                             {"clientInfo", json::obj({{"name", "Tessivar Desktop"}, {"version", "1"}})}})}});
}

json::Value initialized_notification() {
  return json::obj({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

json::Value tools_list_request() {
  return json::obj(
      {{"jsonrpc", "2.0"}, {"id", "tessivar-tools-list"}, {"method", "tools/list"}, {"params", json::Value::object()}});
}

// A reply can arrive and still be a refusal, so both calls are checked twice: for a failed call,
// then for an "error" member in the JSON-RPC answer. The notification carries no id and gets no
// answer, so just its sending is checked.
Result<DeviceLocalMcpTestOutput> exchange(DeviceLocalMcpProcess& server) {
  auto initialized = server.call(initialize_request());
  if (!initialized) return fail(initialized.error());
  if (initialized->find("error")) return fail("device-local MCP rejected initialization");
  TRY_STATUS(server.notify(initialized_notification()));
  auto listed = server.call(tools_list_request());
  if (!listed) return fail(listed.error());
  if (listed->find("error")) return fail("device-local MCP rejected tools/list");
  return tool_inventory(*listed);
}

}  // namespace

json::Value to_json(const DeviceLocalMcpTestOutput& output) {
  json::Value names = json::Value::array();
  for (const auto& n : output.tool_names) names.push(n);
  json::Value read_only = json::Value::array();
  for (const auto& n : output.read_only_tool_names) read_only.push(n);
  return json::obj({{"tool_names", std::move(names)}, {"read_only_tool_names", std::move(read_only)}});
}

Result<DeviceLocalMcpTestOutput> tool_inventory(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* tools = result ? result->find("tools") : nullptr;
  if (!tools || !tools->is_array()) return fail("device-local MCP returned no tool inventory");
  if (tools->size() > kMaxTools) return fail("device-local MCP exposed too many tools");
  std::set<std::string> names;
  std::set<std::string> read_only;
  for (const auto& tool : tools->as_array()) {
    const json::Value* name = tool.is_object() ? tool.find("name") : nullptr;
    // One bad name rejects the whole inventory. Length is counted in bytes: 240 passes, 241 fails.
    if (!name || !name->is_string() || name->as_string().empty() || name->as_string().size() > kMaxToolName)
      return fail("device-local MCP returned an invalid tool name");
    names.insert(name->as_string());
    const json::Value* annotations = tool.find("annotations");
    const json::Value* hint = annotations ? annotations->find("readOnlyHint") : nullptr;
    // A missing hint, false or the string "true" leaves the tool out. If a name is listed twice,
    // one entry with a true hint is enough.
    if (hint && hint->is_bool() && hint->as_bool()) read_only.insert(name->as_string());
  }
  return DeviceLocalMcpTestOutput{{names.begin(), names.end()}, {read_only.begin(), read_only.end()}};
}

Result<DeviceLocalMcpTestOutput> test_device_local_mcp_with(const std::string& binding_key,
                                                            const DeviceLocalOptions& options) {
  if (!is_valid_binding_key(binding_key)) return fail("device-local MCP binding key is invalid");
  auto server = spawn_device_local_process(binding_key, std::nullopt, options);
  if (!server) return fail(server.error());
  // The outcome is held in a variable so that stop() also runs after a failed exchange.
  auto outcome = exchange(**server);
  (*server)->stop();
  return outcome;
}

Result<DeviceLocalMcpTestOutput> test_device_local_mcp(const std::string& binding_key) {
  return test_device_local_mcp_with(binding_key, {});
}

}  // namespace mcp_broker
