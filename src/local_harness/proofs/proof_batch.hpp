#pragma once
// A Mission's proof batch: its registered commands run one after another in
// the task's worktree, each in its own process group, under a per-command
// and a total budget, after the one-at-a-time admission and the dependency
// step. Nothing of the commands' output is kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/proofs/proof_bootstrap.hpp"
#include "local_harness/proofs/proof_control.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

struct ProofCommandRunInput {
  std::string task_id;
  std::vector<std::string> commands;
  std::optional<uint64_t> per_command_timeout_ms;
  std::optional<uint64_t> total_timeout_ms;
};
Result<ProofCommandRunInput> read(const json::Value& v, json::Tag<ProofCommandRunInput>);

struct ProofCommandOutcome {
  std::string command;
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;
  bool timed_out = false;
  std::optional<std::string> error;
};
json::Value to_json(const ProofCommandOutcome& outcome);

struct ProofRunReport {
  std::vector<ProofCommandOutcome> outcomes;
  ProofRunEnvironment environment;
  ProofDependencyBootstrap dependency_bootstrap;
};
json::Value to_json(const ProofRunReport& report);

inline constexpr size_t kProofCommandCap = 12;

// The budget actually used: at least 1000 ms, the default when none is
// given, and never so large that a deadline computed from it would wrap.
std::chrono::milliseconds effective_proof_budget(std::optional<uint64_t> given, uint64_t fallback_ms);

struct ProofBatch {
  std::vector<std::string> commands;
  std::string proof_path;
  std::chrono::milliseconds per_command_budget{600000};
  std::chrono::milliseconds total_budget{1800000};
  Clock::time_point batch_start;
  TaskHandle task;
  ProofAdmission* admission = nullptr;
  ProofControlRegistration registration;
};

struct ProofBatchResult {
  ProofDependencyBootstrap bootstrap;
  std::vector<ProofCommandOutcome> outcomes;
};

// The batch on a thread of its own; the registration ends with it on every
// path. A panic inside answers "host proof supervisor task failed: {}".
Result<ProofBatchResult> run_registered_proof_batch(ProofBatch batch);

enum class AdmissionOutcome { Admitted, Cancelled, TimedOut };
ProofAdmission::Acquired acquire_proof_admission(ProofAdmission& admission, const ProofCancelReceiver& cancel,
                                                 std::chrono::milliseconds timeout);

ProofCommandOutcome run_one_proof_command_with_cancellation(const std::string& command,
                                                            const std::filesystem::path& worktree,
                                                            const std::string& proof_path,
                                                            std::chrono::milliseconds budget,
                                                            const ProofCancelReceiver& cancel);

ProofCommandOutcome completed_proof_outcome(const std::string& command, Clock::time_point start, int wait_status,
                                            std::chrono::milliseconds budget, const ProofCancelReceiver& cancel);

// The IPC command: the report as JSON, or the error text.
Result<json::Value> run_proof_commands(LocalHarnessState& state, const ProofCommandRunInput& input);

// Where run_proof_commands reads the machine facts; tests point it at their
// own files.
void set_proof_environment_sources(ProofEnvironmentSources sources);

}  // namespace local_harness
