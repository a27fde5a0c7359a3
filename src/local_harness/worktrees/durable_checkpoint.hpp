#pragma once
// Recording that an uploaded checkpoint holds a task's whole uncommitted
// state: the proof that later lets the workspace be removed.
#include <string>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

struct MarkDurableCheckpointInput {
  std::string task_id;
  std::string checkpoint_id;
  std::string artifact_digest;
  std::string head_sha;
  std::string snapshot_commit_sha;
  bool covers_all_changes = false;
};
// All six keys required; object or positional array.
Result<MarkDurableCheckpointInput> read(const json::Value& v, json::Tag<MarkDurableCheckpointInput>);

// Checks the claim against the pending artifact this process built and
// uploaded, HEAD and the workspace-state digest now, then stores the proof
// on the task, drops the pending entry and persists the task table. The
// first failing check answers; every refusal changes nothing.
Status mark_durable_checkpoint(LocalHarnessState& state, const MarkDurableCheckpointInput& input);

}  // namespace local_harness
