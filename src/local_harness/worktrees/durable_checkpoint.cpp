/*
 * Turns a caller's claim that an uploaded checkpoint holds a task's work into a proof stored on
 * the task, or refuses it. The plain values of the request are checked first, then the pending
 * artifact filed under its digest is copied out and compared, and last the workspace itself is
 * measured with git. The proof is written after those git checks pass; then the pending entry goes
 * and the task table is persisted. The proof and the pending entries are shared task state, each
 * reached through its own short lock.
 */
#include "local_harness/worktrees/durable_checkpoint.hpp"

#include <array>
#include <optional>

#include "core/text.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace {

// The id comes back trimmed with its letter case kept, or as nullopt unless it is exactly 36
// characters of hex digits and dashes.
std::optional<std::string> checkpoint_id_of(std::string_view raw) {
  const std::string_view id = text::trim(raw);
  if (id.size() != 36) return std::nullopt;
  for (char c : id)
    if (!text::is_hex_digit(c) && c != '-') return std::nullopt;
  return std::string(id);
}

// Lowercased because the result is the lookup key for the pending artifacts: the same digest sent
// in capitals must find the same entry.
std::optional<std::string> artifact_digest_of(std::string_view raw) {
  const std::string digest = text::ascii_lower(text::trim(raw));
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest)
    if (!text::is_hex_digit(c)) return std::nullopt;
  return digest;
}

}  // namespace

Result<MarkDurableCheckpointInput> read(const json::Value& v, json::Tag<MarkDurableCheckpointInput>) {
  using M = MarkDurableCheckpointInput;
  // Order counts as well as names, since an array is read by position: its first element is
  // task_id and its sixth covers_all_changes.
  static const std::array<json::Field<M>, 6> fields = {
      json::field("task_id", &M::task_id, json::required),
      json::field("checkpoint_id", &M::checkpoint_id, json::required),
      json::field("artifact_digest", &M::artifact_digest, json::required),
      json::field("head_sha", &M::head_sha, json::required),
      json::field("snapshot_commit_sha", &M::snapshot_commit_sha, json::required),
      json::field("covers_all_changes", &M::covers_all_changes, json::required),
  };
  return json::read_record<M>(v, "MarkDurableCheckpointInput", fields);
}

Status mark_durable_checkpoint(LocalHarnessState& state, const MarkDurableCheckpointInput& input) {
  if (auto id = validate_task_id(input.task_id); !id) return id;
  if (!input.covers_all_changes) return fail("checkpoint excluded local files and cannot authorize workspace removal");
  const auto checkpoint_id = checkpoint_id_of(input.checkpoint_id);
  if (!checkpoint_id) return fail("durable checkpoint id is invalid");
  auto head_sha = validate_full_sha(input.head_sha);
  if (!head_sha) return fail(head_sha.error());
  auto snapshot_sha = validate_full_sha(input.snapshot_commit_sha);
  if (!snapshot_sha) return fail(snapshot_sha.error());
  auto task = state.get_task(input.task_id);
  if (!task) return fail(task.error());
  const auto digest = artifact_digest_of(input.artifact_digest);
  if (!digest) return fail("durable checkpoint artifact digest is invalid");

  // A copy, so that the lock is released before the git work below and the values stay usable
  // after it.
  PendingCheckpointArtifact entry;
  {
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    if (!pending) return fail(pending.error());
    auto found = (**pending).find(*digest);
    if (found == (**pending).end()) return fail("checkpoint is not bound to an artifact built by this Desktop runtime");
    entry = found->second;
  }
  if (!entry.uploaded) return fail("checkpoint artifact has not completed its native upload");
  if (entry.head_sha != *head_sha || entry.snapshot_commit_sha != *snapshot_sha)
    return fail("checkpoint metadata does not match the uploaded native artifact");

  const fs::path worktree = (*task)->worktree_path;
  // The agent stays paused from the check until the digest's git is done.
  auto hold = hold_workspace_for_host_git(**task);
  if (!hold) return fail(hold.error());
  // One listing of its index serves the guard and the digest.
  IndexListing index(worktree, {(*task)->base_sha, (*task)->repo_root});
  // Must come before the rev-parse and the digest, which both run git in this workspace.
  TRY_STATUS(guard_workspace_git(worktree, &index));
  auto head = git_success(worktree, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  if (text::ascii_lower(*head) != *head_sha) return fail("workspace changed before durability proof was recorded");
  // HEAD alone misses uncommitted edits: a file changed after the build leaves HEAD equal, but the
  // digest differs.
  auto now = workspace_state_digest(worktree, index, *head_sha);
  if (!now) return fail(now.error());
  if (entry.workspace_state_digest != *now) return fail("workspace changed after the checkpoint artifact was built");

  {
    auto proof = (*task)->durable_checkpoint.lock();
    if (!proof) return fail(proof.error());
    **proof = DurableCheckpointProof{*checkpoint_id, *snapshot_sha, *now};
  }
  {
    // Once erased, the same digest is refused at the lookup above until an artifact is filed under
    // it again.
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    if (!pending) return fail(pending.error());
    (**pending).erase(*digest);
  }
  return state.persist();
}

}  // namespace local_harness
