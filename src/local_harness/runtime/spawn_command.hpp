#pragma once
// The command that starts the agent process of a prepared task: every
// admission check in a fixed order (nothing runs or is written when one
// fails), then the launch on the calling blocking-pool thread: the tool's
// private files, isolation and environment, the argument list, the launch
// gate, the process in its own group in the worktree, and its hand-over to
// supervision.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/spawn_input.hpp"

namespace framework {
class AppHandle;
}
namespace verification_env_broker {
class VerificationEnvBrokerState;
}
namespace device_identity {
class DeviceIdentityStore;
}

namespace local_harness {

struct SpawnInfo {
  std::string task_id;
  std::optional<uint32_t> pid;
  uint16_t port = 0;
};
// {"task_id", "pid", "port"}
json::Value to_json(const SpawnInfo& info);

// 1 to 128 bytes without control characters (C0, DEL, C1); else "model name
// must be a non-empty, single-line value".
Status validate_model(std::string_view model);

// The trimmed model when it is one of the three certified Devin models.
// Errors: "Devin execution requires an explicit swe-2-* model" (absent or
// blank), "Devin model '{}' is not a certified swe-2-* variant".
Result<std::string> devin_model_id(const std::optional<std::string>& model);

// A lead turn's time bound: after `bound`, stops the task's process only
// while `spawn_generation` is still its current spawn, with the line
// "[local-harness] Lead turn {} reached its time bound" on standard error.
void arm_lead_turn_bound(TaskHandle task, uint64_t spawn_generation, std::chrono::milliseconds bound);

// How long a lead turn may run (tests shorten it).
void set_lead_turn_bound_for_tests(std::optional<std::chrono::milliseconds> bound);

// Headless-bridge injections for tests of the whole program:
//   {"inject":"lead-turn-bound","ms":N}   the lead-turn bound of later spawns
//   {"inject":"spawn-hold","path":P}      the next launch, once its process has
//     started and before it is handed to supervision, creates "P.reached" and
//     waits (60 s at most) until P exists
//   {"inject":"walk-process-trees"}       later processes' trees are walked, as
//     where no cgroup folder can be made
void register_spawn_bridge_injections();

Result<SpawnInfo> spawn_command(const framework::AppHandle& app, LocalHarnessState& state,
                                verification_env_broker::VerificationEnvBrokerState& verification_broker,
                                device_identity::DeviceIdentityStore& identity, const SpawnInput& input);

}  // namespace local_harness
