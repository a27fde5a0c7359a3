// The spawn command's argument as the web interface sends it: the request
// record read from the command's "input" argument, then the admission checks
// that look at its values alone (prompt, model, effort, MCP endpoints,
// environment keys).
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/isolation/mcp_endpoints.hpp"
#include "local_harness/isolation/spawn_env.hpp"
#include "local_harness/runtime/spawn_command.hpp"
#include "local_harness/runtime/spawn_input.hpp"

namespace {

void admit(const local_harness::SpawnInput& input) {
  if (input.model) {
    (void)local_harness::validate_model(*input.model);
    (void)local_harness::devin_model_id(input.model);
  }
  (void)execution_spec::refuse_option_like(input.prompt, input.model);
  if (auto endpoints = local_harness::validate_local_mcp_endpoints(input.mcp_servers))
    FUZZ_CHECK(endpoints->size() <= input.mcp_servers.size());
  (void)local_harness::validate_spawn_env_allowlist(input.env_allowlist);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = json::parse(fuzz::text(data, size));
  if (!args) return 0;
  const json::Value* input = args->is_object() ? args->find("input") : nullptr;
  if (auto read = json::read_as<local_harness::SpawnInput>(input ? *input : *args)) admit(*read);
  return 0;
}
