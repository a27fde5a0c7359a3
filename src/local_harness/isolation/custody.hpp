#pragma once
// Custody of a task's sealed attempt on this machine. Beside every worktree
// lies its guards folder (managed_hook_dir) holding the custody lease file
// "lease.json" and the pre-push hook. The lease says until when the attempt
// may push (0: revoked); the hook, installed through the worktree's own git
// configuration, lets a push through only to the task's branch while the
// lease is present, unexpired and bound to the hook's own attempt, plan,
// output contract and custody fence.
//
// The task's binding lock is held whenever a revocation sets the stop bit
// and writes the revoked lease, and whenever a refresh checks the stop bit
// and writes a live one, so the two never interleave.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace local_harness {

// Writes "lease.json" in the task's guards folder (made when missing): the
// task id, the expiry, the binding's four identity fields and the time of
// writing, one key per line. After a successful write the task's
// custody_lease_live flag says whether the expiry is not 0. Errors: those of
// managed_hook_dir, "create hooks directory: {}", "write custody lease: {}".
Status write_local_custody_lease_file(LocalTask& task, uint64_t expires_at_unix,
                                      const LocalExecutionBindingV1& binding);

// True only when the lease file can be read, names the task's current
// binding and expires after the current second. Never an error.
bool task_has_live_custody_lease(LocalTask& task);

// The hook's text for a branch, the lease file's path and a binding. The
// branch is matched literally (every character that means something to an
// extended regular expression is escaped).
std::string pre_push_hook_script(std::string_view branch, const std::filesystem::path& lease_file,
                                 const LocalExecutionBindingV1& binding);

// Points the worktree's own configuration at its guards folder and writes
// the hook there (mode 0755). A branch that is not a managed branch exactly
// as given, or that holds a quote, an apostrophe, a backtick or "$", is
// refused (kUnmanagedBranch) before anything is changed. Errors: the git
// errors, "create hooks directory: {}", "write pre-push hook: {}", "inspect
// pre-push hook: {}", "chmod pre-push hook: {}", "worktree hook path is not
// UTF-8".
Status write_pre_push_hook(const std::filesystem::path& worktree, std::string_view branch,
                           const LocalExecutionBindingV1& binding);

// Rewrites the task's lease with expiry 0. Errors: "task {} not found", the
// poisoned-lock text, "local worktree has no sealed execution binding", and
// the lease writer's.
Status revoke_local_custody_lease(LocalHarnessState& state, const std::string& task_id);

// Stops a broker of the task named by its id (nothing when it has none).
using BrokerStop = std::function<void(const std::string& task_id)>;

// Withdraws the authority of a task whose provider process was lost: marks
// the authority stranded, requests a stop and writes the revoked lease
// (both under the binding lock), then stops the task's MCP and verification
// brokers when given. Never stops early; the errors met are collected, and
// the result is complete when the task no longer holds an armed lease.
AuthorityRevocation revoke_stranded_provider_authority(LocalTask& task, const BrokerStop& stop_mcp_broker,
                                                       const BrokerStop& stop_verification_broker);

// The first check of host finalization: the request's binding (validated)
// and execution mode must be the task's own. Errors: the binding's, "host
// finalization requires this worktree's recorded Mission execution mode;
// archive it before retrying", the poisoned-lock text, "host finalization is
// not bound to this worktree's sealed Mission attempt and custody fence".
Status validate_finalization_custody(LocalTask& task, LocalExecutionMode mode,
                                     const std::optional<LocalExecutionBindingV1>& binding);

}  // namespace local_harness
