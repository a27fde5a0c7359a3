#pragma once
// Local harness tasks for tests: the saved record every test task starts
// from, and its insertion into a task table as a live task.
#include <filesystem>
#include <string>

#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace testing_support {

// A saved task of repository "o/r" with the given id, checkout, workspace,
// branch and base commit; every other field at its default, for the test to
// set on the copy.
local_harness::PersistedTask task_record(std::string id, std::filesystem::path repo_root,
                                         std::filesystem::path worktree, std::string branch = "b",
                                         std::string base_sha = "");

// Inserts the record into the table as a live task and answers that task;
// throws (failing the test) when the table refuses it.
local_harness::TaskHandle insert_saved_task(local_harness::LocalHarnessState& state,
                                            local_harness::PersistedTask saved);

}  // namespace testing_support
