/*
 * Assembles preflight results and writes them as JSON. The disk variant builds its failure and
 * passes it to held_preflight_result, which stamps the elapsed time and attaches the hold; to_json
 * later turns the finished result into one object.
 */
#include "local_harness/proofs/preflight_result.hpp"

namespace local_harness {

json::Value to_json(const LocalPreflightResult& r) {
  json::Value claimed = json::Value::array();
  for (const auto& c : r.claimed_resources) claimed.push(json::Value(c));
  json::Value out = json::Value::object();
  out.append("ready", json::Value(r.ready));
  out.append("duration_ms", json::Value(r.duration_ms));
  out.append("node_version", json::Value(r.node_version));
  out.append("package_manager_version", json::Value(r.package_manager_version));
  out.append("dependencies", json::Value(r.dependencies));
  out.append("claimed_resources", std::move(claimed));
  // Without a setup or hold a default json::Value is written, so both keys are present in each
  // result.
  out.append("repository_setup", r.repository_setup ? to_json(*r.repository_setup) : json::Value());
  out.append("hold", r.hold ? to_json(*r.hold) : json::Value());
  return out;
}

uint64_t preflight_duration_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A start later than now counts as 0; casting the negative count would give a huge duration.
  return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

LocalPreflightResult held_preflight_result(std::chrono::steady_clock::time_point start, LocalPreflightHoldKind kind,
                                           const PreflightFailure& failure) {
  LocalPreflightResult out;
  out.duration_ms = preflight_duration_ms(start);
  // The kind comes from its own argument, and the failure's hold_kind is ignored, which lets
  // callers pair its texts with a different kind.
  out.hold = LocalPreflightHold{"held", std::move(kind), failure.reason, failure.remediation};
  return out;
}

LocalPreflightResult disk_capacity_held_result(std::chrono::steady_clock::time_point start, const DiskSpace& space,
                                               uint64_t required_bytes) {
  PreflightFailure failure = PreflightFailure::new_(founder_disk_capacity_reason(space.available_bytes),
                                                    "Free disk space on this Mac, then retry.");
  return held_preflight_result(
      start, DiskCapacityHold{space.available_bytes, space.available_percent, required_bytes, space.volume}, failure);
}

}  // namespace local_harness
