/*
 * Turns the JSON of a preparation request into typed records and a finished workspace back into
 * JSON. Each reader is a static table that ties a key to a member and a presence rule, and
 * json::read_record does the walking, so a change of format is a change of one table row. Nothing
 * here looks at whether a value makes sense; that falls to the preparation code.
 */
#include "local_harness/worktrees/prepare_records.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace local_harness {

Result<WorkspaceCheckpointRestoreInput> read(const json::Value& v, json::Tag<WorkspaceCheckpointRestoreInput>) {
  using W = WorkspaceCheckpointRestoreInput;
  // Row order is also the order of the array form. Swapping the base_sha and head_sha rows would
  // still compile and pass the type check, yet exchange the two commits for a caller that sends an
  // array.
  static const std::array<json::Field<W>, 7> fields = {
      json::field("checkpoint_id", &W::checkpoint_id, json::required),
      json::field("base_sha", &W::base_sha, json::required),
      json::field("head_sha", &W::head_sha, json::required),
      json::field("artifact_digest", &W::artifact_digest, json::required),
      json::field("encrypted_size_bytes", &W::encrypted_size_bytes, json::required),
      json::field("data_key", &W::data_key, json::required),
      json::field("signed_url", &W::signed_url, json::required),
  };
  return json::read_record<W>(v, "WorkspaceCheckpointRestoreInput", fields);
}

// An object with just repo_full_name and task_id reads successfully here, although admit later
// refuses it for lacking an execution binding and mode.
Result<PrepareWorktreeInput> read(const json::Value& v, json::Tag<PrepareWorktreeInput>) {
  using P = PrepareWorktreeInput;
  // Optional presence: an absent key holds nothing (the lists: empty), while
  // the positional form must still carry every value.
  static const std::array<json::Field<P>, 13> fields = {
      json::field("repo_full_name", &P::repo_full_name, json::required),
      json::field("task_id", &P::task_id, json::required),
      json::field("base_branch", &P::base_branch, json::optional),
      json::field("base_sha", &P::base_sha, json::optional),
      json::field("authorized_branch", &P::authorized_branch, json::optional),
      json::field("start_from_sha", &P::start_from_sha, json::optional),
      json::field("start_from_branch", &P::start_from_branch, json::optional),
      json::field("execution_binding", &P::execution_binding, json::optional),
      json::field("execution_mode", &P::execution_mode, json::optional),
      json::field("local_config_paths", &P::local_config_paths, json::optional),
      json::field("resource_needs", &P::resource_needs, json::optional),
      json::field("managed_repository_access", &P::managed_repository_access, json::optional),
      json::field("workspace_checkpoint", &P::workspace_checkpoint, json::optional),
  };
  return json::read_record<P>(v, "PrepareWorktreeInput", fields);
}

json::Value to_json(const WorktreeInfo& info) {
  // The two paths are for display: replaced bytes cannot be turned back, so such text may not open
  // the folder it describes.
  return json::obj({{"task_id", info.task_id},
                    {"repo_full_name", info.repo_full_name},
                    {"repo_root", text::lossy_path(info.repo_root)},
                    {"worktree_path", text::lossy_path(info.worktree_path)},
                    {"branch", info.branch},
                    {"base_sha", info.base_sha},
                    {"port", info.port}});
}

}  // namespace local_harness
