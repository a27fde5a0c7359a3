#pragma once
// The one shared state object of the local harness: the task table, the
// remembered checkouts, the reserved loopback ports, the probe cache and the
// admission of proof batches. Registered once at start-up and looked up by
// type; every harness command goes through it.
//
// Lock order: the port set before the task table, the task table before any
// lock of one task; the remembered checkouts are always locked alone. The task
// file's lock is taken before any of these.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/ports.hpp"

namespace local_harness {

namespace fs = std::filesystem;

using TaskHandle = std::shared_ptr<LocalTask>;
// Repository full name ("owner/name", compared exactly) to checkout path.
using RepoRoots = core::Guarded<std::map<std::string, fs::path>>;
using HarnessProbeCache = core::Guarded<HarnessProbeMap>;

// What the restore needs of the other harness subsystems. Each may be left
// empty: no git (an empty base commit stays empty), no live custody lease,
// no sweep.
struct RestoreServices {
  // Runs git with the arguments in the folder; the trimmed standard output
  // on success.
  std::function<Result<std::string>(const fs::path& dir, const std::vector<std::string>& args)> git_success{};
  // Whether the task still holds an unexpired custody lease of its binding.
  std::function<bool(LocalTask& task)> has_live_custody_lease{};
  // Starts the managed-worktree sweep; called only after a successful restore.
  std::function<void()> start_sweep{};
};

// The remembered checkouts and the saved tasks of a task file.
struct ParsedHarnessState {
  std::map<std::string, fs::path> repo_roots;
  std::vector<PersistedTask> tasks;  // in file order
  bool refused_any = false;
};

// Reads the document strictly and each saved task on its own: a task this
// build cannot read is left out with the line "[local-harness] refused a
// saved task this build cannot read: {}" on standard error. A document that
// cannot be read: "parse local harness state: {} at line L column C".
Result<ParsedHarnessState> parse_persisted_harness_state(std::string_view bytes);

// "local-harness.json" in the application data folder.
// Error: "resolve app-data directory: {}".
Result<fs::path> state_path();

// The exclusive lock on the task file's lock file ("local-harness.lock"
// beside it), held until the handle goes away. Waits as long as another
// holder keeps it. Errors: "create app-data directory: {}", "open
// local-harness lock: {}", "lock local-harness.json: {}".
Result<files::FileLock> acquire_state_lock(const fs::path& state_file);

class LocalHarnessState {
 public:
  LocalHarnessState() = default;
  LocalHarnessState(const LocalHarnessState&) = delete;
  LocalHarnessState& operator=(const LocalHarnessState&) = delete;

  // --- Task table ---
  // Notes the task's repo_root and worktree_path as checkout roots, and its
  // repo_root as where host git in the workspace takes the user's settings
  // from (note_workspace_settings_source), even when the insertion fails;
  // then stores it, replacing a task of the same id.
  Status insert_task(std::unique_ptr<LocalTask> task);
  // "task {} not found" for an id not in the table (exact comparison).
  Result<TaskHandle> get_task(std::string_view task_id);
  // The port is not released here.
  Result<std::optional<TaskHandle>> remove_task(std::string_view task_id);

  // --- Ports ---
  Result<uint16_t> reserve_port(const PortBinder& binder = bind_ephemeral_loopback_port);
  void release_port(uint16_t port);

  // --- Remembered checkouts ---
  struct UsableRepoRoot {
    std::optional<fs::path> root;  // the checkout's confirmed top level
    bool forgot = false;           // a stale remembered entry was removed
  };
  // The remembered checkout of the repository while it is still a checkout
  // of it. A stale one is forgotten (unless another thread remembered a new
  // path meanwhile) with the line "[local-harness] forgetting remembered
  // checkout for {} at {}: {}" ("folder is gone" or "is no longer a checkout
  // of that repository"). The task file is not written: callers persist.
  Result<UsableRepoRoot> usable_repo_root(std::string_view repo_full_name);

  // --- Resource claims ---
  static Status release_task_resources(LocalTask& task);
  // Clears the claim of every task that neither runs nor holds a live custody
  // lease; answers whether any claim was cleared.
  Result<bool> clear_stale_resource_claims(const std::function<bool(LocalTask&)>& has_live_custody_lease);

  // --- Task file ---
  // Writes the whole task file; the caller holds acquire_state_lock.
  Status write_state_file(const fs::path& state_file);
  // The text write_state_file writes. Error: "serialize local harness state:
  // path contains invalid UTF-8 characters".
  Result<std::string> task_file_text();
  // Takes the lock, writes the task file, lets the lock go.
  Status persist();
  Status persist_at(const fs::path& state_file);
  // At the program's end: waits up to `limit` for a write of the task file
  // under way (by any thread or process) and then keeps the lock until the
  // process is gone, so the end never cuts a write short.
  void hold_task_file_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Rebuilds the remembered checkouts and the task table from the task file
  // at start-up. A document that cannot be read at all is moved aside to
  // "local-harness.json.unreadable-<unix seconds>" (one line on standard
  // error) and the table stays empty.
  Status restore(const RestoreServices& services = {});
  Status restore_at(const fs::path& state_file, const RestoreServices& services = {});

  // The members, each behind its own lock.
  ProofAdmission proof_admission;
  RepoRoots repo_roots;
  core::Guarded<std::map<std::string, TaskHandle>> tasks;
  ReservedPorts ports;
  HarnessProbeCache probe_cache;

 private:
  // Set when an unreadable task file could not be moved aside: no write may
  // replace it then.
  core::Guarded<std::optional<std::string>> unreadable_file_kept_;
  // The task file's text, appended to `doc`; with a file, `doc` is its
  // pending() and each entry is spilled into it as the text goes.
  Status put_task_file_text(std::string& doc, files::AtomicWriter* file);
  // The size of the last text written: the next is sized from it.
  std::atomic<size_t> last_text_size_{0};
};

// The statuses of every task, built while the table is locked, in the
// table's order.
Result<std::vector<TaskStatus>> list_tasks(LocalHarnessState& state);
Result<TaskStatus> task_status(LocalHarnessState& state, std::string_view task_id);

inline constexpr std::chrono::milliseconds kStdinWriteLimit{5000};
// Writes the text unchanged to the task's agent: "Codex session is not
// accepting interactive input" when it has no writable standard input,
// "write harness stdin: {}" (or "write harness stdin: timed out" when the
// agent does not read within the limit). The writer stays in place after a
// failed write.
Status write_command_input(LocalHarnessState& state, std::string_view task_id, std::string_view input,
                           std::chrono::milliseconds limit = kStdinWriteLimit);

}  // namespace local_harness
