// The agent's JSON-RPC output lines as the ACP driver reads them, one per
// input line, and the small JSON-RPC readers the protocol clients share.
#include <fcntl.h>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "launch/acp_driver.hpp"
#include "launch/json_rpc.hpp"

namespace {

void drive(const std::vector<std::string_view>& lines, acp_driver::AcpDriverInput input) {
  // The driver's requests go nowhere; the agent's lines come from the input.
  acp_driver::AcpDriver driver(core::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::move(input));
  FUZZ_CHECK(driver.start());
  for (std::string_view line : lines) {
    (void)driver.feed_line(line);
    if (driver.phase() == acp_driver::AcpPhase::Finished) FUZZ_CHECK(driver.outcome());
  }
  (void)driver.cancel();
  (void)driver.finish_at_output_end();
  FUZZ_CHECK(driver.outcome());
}

void read_message(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return;
  (void)json_rpc::integer_id(json_rpc::member(&*v, "id"));
  (void)json_rpc::text_at(json_rpc::member(&*v, "params"), "sessionId");
  (void)json_rpc::option_values(json_rpc::member(json_rpc::member(&*v, "params"), "options"));
  if (const json::Value* result = json_rpc::member(&*v, "result")) {
    (void)json_rpc::config_option(*result, "model");
    (void)acp_driver::echoed_config_value(*result, "model");
    (void)acp_driver::resolve_model_selection(*result, "swe-2-medium");
    (void)acp_driver::resolve_model_selection(*result, "gpt-x");
  }
  if (const json::Value* error = json_rpc::member(&*v, "error")) (void)acp_driver::is_auth_error(*error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = fuzz::lines(fuzz::text(data, size));
  for (std::string_view line : lines) read_message(line);
  drive(lines, {.cwd = "/work/task", .prompt = "Fix the test", .mode_id = "bypass", .model = {}, .api_key = {}});
  drive(
      lines,
      {.cwd = "/work/task", .prompt = "Fix the test", .mode_id = "bypass", .model = "swe-2-medium", .api_key = "key"});
  return 0;
}
