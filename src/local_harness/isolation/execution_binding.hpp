#pragma once
// The sealed identity of one Mission attempt on a live task: validating the
// binding a request brings, advancing a recovered task to a newer custody
// fence, and re-arming a recovered task for execution. The stop word makes a
// recovered preparation all or nothing: a stop requested between the
// preparation's snapshot of the word and its re-arm keeps the task stopped.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace local_harness {

inline constexpr const char* kInvalidExecutionBinding =
    "local execution binding must identify one sealed attempt, plan, output contract, and custody fence";

// Same version, attempt, plan and output contract (the fence aside).
bool same_mission_identity(const LocalExecutionBindingV1& a, const LocalExecutionBindingV1& b);

// The normalised copy: the three texts trimmed of white space, the digest in
// lower case. Version 1; ids of 1 to 128 bytes of [A-Za-z0-9_-]; a digest of
// 64 lower-case hexadecimal digits; a fence above 0. Every refusal is
// kInvalidExecutionBinding.
Result<LocalExecutionBindingV1> validate_execution_binding(const LocalExecutionBindingV1& binding);

// Under the task's binding lock: nothing when the binding is unchanged (or
// both are absent); the previous binding when the given one, of the same
// Mission identity with a higher fence, replaced it while the task's process
// is not running. The task file is not written here: the caller persists.
Result<std::optional<LocalExecutionBindingV1>> update_recovered_execution_binding(
    LocalTask& task, const std::optional<LocalExecutionBindingV1>& binding);

// Refuses while a provider process is still registered for a task that was
// told to stop (in the snapshot or now) or whose authority is stranded.
Status ensure_task_can_be_rearmed(LocalTask& task, uint64_t stop_word_snapshot);

// The guard again, then clears the stop bit in one compare-and-swap that
// holds only while the word still equals the snapshot; a stop requested
// since the snapshot fails the re-arm and stays in force.
Status rearm_task_after_authorized_prepare(LocalTask& task, uint64_t stop_word_snapshot);

}  // namespace local_harness
