/*
 * Turns plain values into a saved task record and such a record into a live task, so a test can
 * change the record between the two calls.
 */
#include "support/task_record.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace testing_support {

local_harness::PersistedTask task_record(std::string id, std::filesystem::path repo_root,
                                         std::filesystem::path worktree, std::string branch, std::string base_sha) {
  local_harness::PersistedTask saved;
  saved.task_id = std::move(id);
  saved.repo_full_name = "o/r";
  saved.repo_root = std::move(repo_root);
  saved.worktree_path = std::move(worktree);
  saved.branch = std::move(branch);
  saved.base_sha = std::move(base_sha);
  return saved;
}

local_harness::TaskHandle insert_saved_task(local_harness::LocalHarnessState& state,
                                            local_harness::PersistedTask saved) {
  // Copied before the record is moved into the new task: both the error text and the lookup below
  // still need the id.
  const std::string id = saved.task_id;
  if (auto st = state.insert_task(std::make_unique<local_harness::LocalTask>(std::move(saved))); !st)
    throw std::runtime_error("insert task " + id + ": " + st.error());
  auto task = state.get_task(id);
  if (!task) throw std::runtime_error(task.error());
  return *task;
}

}  // namespace testing_support
