#pragma once
// The one answer of both preflights: admitted with what was observed, or
// held with the reason the user sees.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "local_harness/proofs/disk_space.hpp"
#include "local_harness/proofs/preflight_failure.hpp"
#include "local_harness/proofs/repository_setup.hpp"

namespace local_harness {

struct LocalPreflightResult {
  bool ready = false;
  uint64_t duration_ms = 0;
  std::optional<std::string> node_version;
  std::optional<std::string> package_manager_version;
  std::string dependencies = "unverified";
  std::vector<std::string> claimed_resources;
  std::optional<ObservedRepositorySetupRequirementsV1> repository_setup;
  std::optional<LocalPreflightHold> hold;
};
// Compact order of the fields above; absent values are written as null.
json::Value to_json(const LocalPreflightResult& result);

// Whole milliseconds on the monotonic clock since `start`.
uint64_t preflight_duration_ms(std::chrono::steady_clock::time_point start);

// A held result: the given kind (which may differ from the failure's own),
// the failure's texts, and nothing observed.
LocalPreflightResult held_preflight_result(std::chrono::steady_clock::time_point start,
                                           LocalPreflightHoldKind kind, const PreflightFailure& failure);

// The hold of a disk that a rule refused: the founder reason, and a
// "disk_capacity" kind with the measured figures and `required_bytes`.
LocalPreflightResult disk_capacity_held_result(std::chrono::steady_clock::time_point start, const DiskSpace& space,
                                               uint64_t required_bytes);

}  // namespace local_harness
