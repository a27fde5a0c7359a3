/*
 * Wraps a ready-made binding in a saved task record, turns that record into a LocalTask the caller
 * owns, and separately throws a panic while a guard is locked.
 */
#pragma once
// Tasks for the isolation tests: a live task carrying a valid binding, and a
// way to poison one of its locks.
#include <memory>
#include <string>

#include "core/panic.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "support/task_record.hpp"

namespace isolation_tests {

inline const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline local_harness::LocalExecutionBindingV1 binding(uint64_t fence = 5, std::string plan = "plan-1") {
  return {1, "attempt-1", std::move(plan), kDigest, fence};
}

// An empty optional gives a task without a binding. The record must be complete before it is moved
// into the LocalTask.
inline std::unique_ptr<local_harness::LocalTask> task_with(std::optional<local_harness::LocalExecutionBindingV1> b,
                                                           std::filesystem::path worktree = "/srv/wt/t1",
                                                           std::string id = "t1") {
  local_harness::PersistedTask saved = testing_support::task_record(std::move(id), "/srv/repo", std::move(worktree),
                                                                    "tessivar-local-t1", std::string(40, 'a'));
  saved.execution_binding = std::move(b);
  saved.execution_mode = local_harness::LocalExecutionMode::Artifact;
  return std::make_unique<local_harness::LocalTask>(std::move(saved));
}

template <class G>
void poison(G& guarded) {
  try {
    // The lock is still held at the throw, so unwinding releases it; the catch keeps the panic
    // from reaching the test.
    auto lock = guarded.lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
}

}  // namespace isolation_tests
