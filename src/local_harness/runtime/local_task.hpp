#pragma once
// One local Mission task: its live record (`LocalTask`), the snapshot the web
// interface reads (`TaskStatus`) and the saved form kept in the task file
// (`PersistedTask`).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/process_tree.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/task_channels.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// One process of a task's tree as the task file keeps it:
// {"pid", "start_time"}.
struct TreeProcess {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  friend bool operator==(const TreeProcess&, const TreeProcess&) = default;
};

// What a stop needs besides the pid to reach the whole process tree of the
// task's agent from a later run of the program (proc::TreeRecord):
// {"cgroup", "mark", "members", "boot_id", "cgroup_inode"}. The texts and the
// inode are null when absent; files of earlier builds have neither of the
// last two.
struct PersistedProcessTree {
  std::optional<std::string> cgroup;
  std::optional<std::string> mark;
  std::vector<TreeProcess> members;
  std::optional<std::string> boot_id;
  std::optional<uint64_t> cgroup_inode;
  friend bool operator==(const PersistedProcessTree&, const PersistedProcessTree&) = default;
};
Result<TreeProcess> read(const json::Value& v, json::Tag<TreeProcess>);
Result<PersistedProcessTree> read(const json::Value& v, json::Tag<PersistedProcessTree>);
json::Value to_json(const PersistedProcessTree& tree);
PersistedProcessTree persisted_tree(const proc::TreeRecord& record);
proc::TreeRecord tree_record_of(const PersistedProcessTree& tree);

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
  // The start time of the process under `pid` (/proc/<pid>/stat field 22),
  // which tells it from a later process under the same number. Written only
  // when known; files of earlier builds have none.
  std::optional<uint64_t> pid_start_time;
  // The process tree of the process under `pid`, as far as a stop needs it
  // after a restart. Written only when known; files of earlier builds have
  // none.
  std::optional<PersistedProcessTree> process_tree;
  friend bool operator==(const PersistedTask&, const PersistedTask&) = default;
};

// Object or positional array; unknown keys skipped, a repeated key refused,
// six keys required ("task_id", "repo_full_name", "repo_root",
// "worktree_path", "branch", "port"), the others defaulted. The last two
// fields, "pid_start_time" and "process_tree", may be left off an array too
// (arrays of earlier builds); a "process_tree" that cannot be read is left
// out, and the task kept.
Result<PersistedTask> read(const json::Value& v, json::Tag<PersistedTask>);
// Fails with "path contains invalid UTF-8 characters" for a path that is not
// UTF-8 text.
Result<json::Value> to_json(const PersistedTask& task);
// Appends the text that to_json(task)->dump(2) answers, laid out as it reads
// `depth` levels deep in a larger document, straight into `out`: no value is
// built, so a task file of many thousands of tasks is written in one pass.
// The same error as to_json, and nothing is appended then.
Status append_persisted_json(std::string& out, const PersistedTask& task, int depth);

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

// What a pid recorded for the task (by an earlier run of the program) names
// now. Only 1 < pid <= INT32_MAX other than our own is ever probed; any other
// number is Gone and nothing is signalled.
enum class RecordedPid : uint8_t {
  // No process, a zombie, or a process whose start time is not the recorded
  // one (the number was given to another process).
  Gone,
  // The task's agent: the start time matches; for a record without one, a
  // live group leader that is not a zombie.
  TasksAgent,
  // A live process that cannot be told to be the task's or not (a record
  // without a start time and a process that does not lead its group, or one
  // whose state cannot be read). Never reported as stopped.
  Unconfirmed,
};
RecordedPid recorded_pid_state(uint64_t pid, std::optional<uint64_t> start_time);

// The start time of a process (field 22 of /proc/<pid>/stat, in clock ticks
// since boot); nullopt when it cannot be read.
std::optional<uint64_t> process_start_time(uint64_t pid);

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
  // except process registration: control, stdin, pid, pid_start_time,
  // process_tree, command, in that order (readers and the other writers of
  // the pid take pid, then pid_start_time, then process_tree).
  core::Guarded<std::optional<LocalExecutionBindingV1>> execution_binding;
  core::Guarded<std::optional<std::string>> command;
  core::Guarded<std::optional<uint32_t>> pid;
  core::Guarded<std::optional<uint64_t>> pid_start_time;
  core::Guarded<std::optional<PersistedProcessTree>> process_tree;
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
  // The process tree of a recorded pid that an earlier run of the program
  // started, followed again since the restore (adopt_recorded_tree); a stop
  // of the task ends it, and host git in its workspace pauses it.
  core::Guarded<std::shared_ptr<proc::TrackedTree>> recovered_tree;
  // Held for the whole of one host finalization of the task: calls take
  // turns, so two of them never both commit or push.
  std::mutex finalize_serial;
  // Shared by host git in the workspace (hold_workspace_for_host_git), taken
  // alone by a spawn from its process's start until its registration: an
  // agent never starts while host git runs there unless it can be paused.
  std::shared_mutex host_git_gate;

  // Reads each lock on its own and never fails: a poisoned lock reads as an
  // empty value. Running while a control channel or a proof batch is present,
  // else while the recorded pid is not Gone (the task's agent, or a live
  // process that cannot be confirmed either way).
  TaskStatus status();
  // The saved form; a poisoned lock is written as absent (false for
  // resources_claimed).
  PersistedTask persisted();

  // The recorded pid and its start time, read together.
  std::pair<std::optional<uint32_t>, std::optional<uint64_t>> recorded_pid();
  // The same with the recorded process tree.
  struct RecordedProcess {
    std::optional<uint32_t> pid;
    std::optional<uint64_t> start_time;
    std::optional<PersistedProcessTree> tree;
  };
  RecordedProcess recorded_process();

  // Follows again the process tree of a recorded pid that an earlier run of
  // the program started (proc::adopt_tree, checked by start time as the pid
  // is): into recovered_tree, unless the pid cannot be confirmed as the
  // task's agent or neither it nor a recorded member runs. A pid recorded in
  // another boot, or one whose process and recorded members have all ended,
  // is forgotten instead (forget_recorded_process); answers whether it was.
  bool adopt_recorded_tree();
  // Forgets the recorded pid, its start time and its tree while they are
  // still `seen` (a process registered meanwhile keeps its own); answers
  // whether it did.
  bool forget_recorded_process(const RecordedProcess& seen);
  // The tree recovered_tree follows for the recorded pid `recorded`, adopted
  // now if the restore has not (a task put in the table otherwise); null
  // when it cannot be followed.
  std::shared_ptr<proc::TrackedTree> recovered_tree_of(uint32_t recorded);
};

// The same text written straight from the live record, each field read under
// its own lock as persisted() reads it, with no snapshot taken.
Status append_persisted_json(std::string& out, LocalTask& task, int depth);

// Ask the processor to start bringing a record, then the text its fixed
// fields hold, into the cache, without waiting for either. A writer of many
// tasks, whose records and strings lie scattered over the heap, asks for the
// next ones while it writes the current one, instead of waiting on each
// string in turn.
void prefetch_record(const LocalTask& task);
void prefetch_fixed_text(const LocalTask& task);

}  // namespace local_harness
