// The MCP gateway's messages: the request path and JSON-RPC body an agent
// sends (first line: the request target; the rest: the body), the answer
// lines of a device-local server, the receipt challenge of the service's tool
// gateway, and the configuration the web interface sends.
#include "brokers/device_local_process.hpp"
#include "brokers/mcp_gateway.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"

namespace {

// A JSON-RPC message as the gateway checks it and passes it on.
void message(std::string_view body) {
  auto parsed = json::parse_keeping_number_text(body);
  if (!parsed || !parsed->is_object() || mcp_broker::repeats_a_key(*parsed)) return;
  // Passed on unchanged as one line, which reads back as the same message.
  std::string line = parsed->dump();
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto again = json::parse_keeping_number_text(line);
  FUZZ_CHECK(again && again->dump() == line);
  if (const json::Value* id = parsed->find("id")) (void)mcp_broker::request_key(*id);
  static const mcp_broker::ToolAllowlist allowed = std::set<std::string>{"read_file", "search"};
  (void)mcp_broker::filter_tool_list(*parsed, allowed);
  (void)mcp_broker::filter_tool_list(*parsed, std::nullopt);
}

void configuration(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return;
  auto input = json::read_as<mcp_broker::ConfigureMcpBrokerInput>(*doc);
  if (!input) return;
  (void)mcp_broker::is_valid_broker_task_id(input->task_id);
  for (const auto& binding : input->bindings) {
    (void)mcp_broker::is_valid_binding_id(binding.id);
    (void)mcp_broker::validate_allowed_tools(binding.allowed_tools);
    if (binding.url)
      if (auto u = url::parse(*binding.url)) {
        (void)mcp_broker::upstream_url(*u, "a=1");
        (void)mcp_broker::receipt_url(*u);
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  size_t nl = input.find('\n');
  std::string_view target = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::string_view path = target.substr(0, target.find('?'));
  if (auto id = mcp_broker::broker_binding_id(path, "c0ffee0123456789")) FUZZ_CHECK(path.ends_with(*id));
  message(body);
  (void)mcp_broker::device_receipt_payload(body);
  configuration(body);
  return 0;
}
