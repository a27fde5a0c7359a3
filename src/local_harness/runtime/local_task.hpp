#pragma once
// One local Mission task: its live record (`LocalTask`), the snapshot the web
// interface reads (`TaskStatus`) and the saved form kept in the task file
// (`PersistedTask`).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/task_channels.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// The saved form of one task; keys in this order in the task file.
struct PersistedTask {
  std::string task_id;
  std::string repo_full_name;
  fs::path repo_root;
  fs::path worktree_path;
  std::string branch;
  std::string base_sha;
  bool preserve_source_branch = false;
  std::optional<LocalExecutionBindingV1> execution_binding;
  std::optional<LocalExecutionMode> execution_mode;
  uint16_t port = 0;
  std::optional<std::string> command;
  std::optional<uint32_t> pid;
  std::optional<int32_t> exit_status;
  std::optional<FinalizeWorktreeOutput> finalized;
  std::vector<std::string> resource_needs;
  bool resources_claimed = false;
  bool managed_repository = false;
  std::optional<DurableCheckpointProof> durable_checkpoint;
  friend bool operator==(const PersistedTask&, const PersistedTask&) = default;
};

// Object or positional array; unknown keys skipped, a repeated key refused,
// six keys required ("task_id", "repo_full_name", "repo_root",
// "worktree_path", "branch", "port"), the others defaulted.
Result<PersistedTask> read(const json::Value& v, json::Tag<PersistedTask>);
// Fails with "path contains invalid UTF-8 characters" for a path that is not
// UTF-8 text.
Result<json::Value> to_json(const PersistedTask& task);

// What the web interface reads about a task.
struct TaskStatus {
  std::string task_id;
  std::string repo_full_name;
  std::string repo_root;      // U+FFFD for bytes that are not UTF-8
  std::string worktree_path;  // likewise
  std::string branch;
  std::string base_sha;
  uint16_t port = 0;
  std::optional<std::string> command;
  bool running = false;
  std::optional<int32_t> exit_status;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};
json::Value to_json(const TaskStatus& status);

// Whether a pid recorded for the task (by an earlier run of the program)
// still names the task's agent: only 1 < pid <= INT32_MAX other than our
// own is ever probed (kill(2) with signal 0), and the process must lead its
// own process group, not be a zombie, and work inside the task's worktree.
// Anything else answers false and nothing is signalled.
bool is_process_running(uint64_t pid, const fs::path& worktree);

// Stop word: bit 0 set means a stop was requested; each request adds 2.
inline constexpr uint64_t kStopRequested = 1;
// Advances the word as one stop request does: (word | 1) + 2. Answers the new
// value.
uint64_t advance_stop_word(std::atomic<uint64_t>& word);

class LocalTask {
 public:
  // Builds the live record from its saved form. The fields that are never
  // saved start empty; custody_lease_live starts true exactly when the record
  // carries an execution binding.
  explicit LocalTask(PersistedTask saved);
  LocalTask(const LocalTask&) = delete;
  LocalTask& operator=(const LocalTask&) = delete;

  // Fixed when the record is built.
  const std::string task_id;
  const std::string repo_full_name;
  const fs::path repo_root;
  const fs::path worktree_path;
  const std::string branch;
  const std::string base_sha;
  const std::vector<std::string> resource_needs;
  const uint16_t port;
  const bool preserve_source_branch;
  const bool managed_repository;
  const std::optional<LocalExecutionMode> execution_mode;

  // Each later field has its own lock or is atomic; take one at a time,
  // except process registration: control, stdin, pid, command, in that order.
  core::Guarded<std::optional<LocalExecutionBindingV1>> execution_binding;
  core::Guarded<std::optional<std::string>> command;
  core::Guarded<std::optional<uint32_t>> pid;
  core::Guarded<std::optional<int32_t>> exit_status;
  core::Guarded<std::optional<FinalizeWorktreeOutput>> finalized;
  core::Guarded<bool> resources_claimed;
  core::Guarded<std::optional<DurableCheckpointProof>> durable_checkpoint;
  core::Guarded<std::map<std::string, PendingCheckpointArtifact>> pending_checkpoint_artifacts;
  core::Guarded<std::optional<fs::path>> selected_node_toolchain;
  core::Guarded<std::optional<ChildControlSender>> control;
  std::atomic<uint64_t> stop_word{0};
  std::atomic<uint64_t> spawn_generation{0};
  core::Guarded<std::optional<ProofCancelSender>> proof_cancel;
  core::Guarded<std::optional<StdinWriter>> stdin;
  std::atomic<bool> suppress_exit_event{false};
  std::atomic<bool> custody_lease_live{false};
  std::atomic<bool> provider_stranded{false};

  // Reads each lock on its own and never fails: a poisoned lock reads as an
  // empty value. Running while a control channel or a proof batch is present,
  // else while the recorded pid is still the task's live agent.
  TaskStatus status();
  // The saved form; a poisoned lock is written as absent (false for
  // resources_claimed).
  PersistedTask persisted();
};

}  // namespace local_harness
