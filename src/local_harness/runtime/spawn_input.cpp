/*
 * Turns JSON into the spawn request and the planning capability nested in it. Each reader pairs
 * keys with struct members in a static table and leaves the parsing to json::read_record, so the
 * tables set which keys must be present.
 */
#include "local_harness/runtime/spawn_input.hpp"

#include <array>

namespace local_harness {

// All three keys are required, so a capability without "harness" is an error and does not fall
// back to the struct's Codex default.
Result<SealedPlanningCapability> read(const json::Value& v, json::Tag<SealedPlanningCapability>) {
  using C = SealedPlanningCapability;
  static const std::array<json::Field<C>, 3> fields = {
      json::field("route_id", &C::route_id, json::required),
      json::field("harness", &C::harness, json::required),
      json::field("role", &C::role, json::required),
  };
  return json::read_record<C>(v, "SealedPlanningCapability", fields);
}

// Row order is part of the format, because arrays are matched by position: "execution_mode" is the
// 11th row, so 11 values are the minimum and only the last three rows can be dropped. A row
// inserted earlier would shift every later value.
Result<SpawnInput> read(const json::Value& v, json::Tag<SpawnInput>) {
  using S = SpawnInput;
  // Positional form: "model" and "effort" must be there (null allowed), the
  // six fields after them may be left off only with everything up to
  // "execution_mode", which is required.
  static const std::array<json::Field<S>, 14> fields = {
      json::field("task_id", &S::task_id, json::required),
      json::field("prompt", &S::prompt, json::required),
      json::field("model", &S::model, json::optional),
      json::field("effort", &S::effort, json::optional),
      json::field("output_schema", &S::output_schema, json::defaulted),
      json::field("native_output_schema", &S::native_output_schema, json::defaulted),
      json::field("planning_capability", &S::planning_capability, json::defaulted),
      json::field("harness", &S::harness, json::defaulted),
      json::field("account_profile_id", &S::account_profile_id, json::defaulted),
      json::field("provider_account_seal", &S::provider_account_seal, json::defaulted),
      json::field("execution_mode", &S::execution_mode, json::required),
      json::field("env_allowlist", &S::env_allowlist, json::defaulted),
      json::field("grok_secrets_ack", &S::grok_secrets_ack, json::defaulted),
      json::field("mcp_servers", &S::mcp_servers, json::defaulted),
  };
  return json::read_record<S>(v, "SpawnInput", fields);
}

}  // namespace local_harness
