#pragma once
// Carrying a task workspace's uncommitted state off the machine. The build
// makes one snapshot commit on top of HEAD through a private, throw-away
// index (the workspace's files, its own index and its branch stay as they
// are), bundles it into the task's private staging folder and remembers the
// bundle on the live task under its digest. The upload encrypts that bundle
// under the key the service hands over with the request and sends it to a
// signed HTTPS address. Files too large, unsafe or that look like secrets
// stay out of the snapshot and are reported, as is each place of the
// workspace git cannot see (unseen_places.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkpoint_candidates.hpp"

namespace local_harness {

// The commit message of every snapshot.
inline constexpr std::string_view kCheckpointSnapshotMessage = "Tessivar encrypted workspace checkpoint";

struct WorkspaceCheckpointDraft {
  std::string task_id;
  std::string base_sha;
  std::string head_sha;
  std::string snapshot_commit_sha;
  std::string artifact_digest;  // lower-case hex SHA-256 of the bundle
  uint64_t artifact_size_bytes = 0;
  uint64_t encrypted_size_bytes = 0;  // the bundle plus the artifact framing
  std::string environment_digest;
  bool tracked_dirty = false;
  std::vector<std::string> approved_untracked_paths;
  // Tracked files first, each list in git's order, then the places git
  // cannot see ("unscannable") in walk order.
  std::vector<CheckpointExclusion> exclusions;

  bool complete() const { return exclusions.empty(); }
  friend bool operator==(const WorkspaceCheckpointDraft&, const WorkspaceCheckpointDraft&) = default;
};
// Keys in order, with "excluded_path_count" and "completeness" ("complete"
// or "partial") taken from the exclusions.
json::Value to_json(const WorkspaceCheckpointDraft& draft);

// Builds the snapshot of the task's workspace and its bundle
// "checkpoint-staging/{task}/{digest}.bundle" (the folders 0700), and records
// the pending artifact on the task (replacing an earlier one of the same
// digest). HEAD must still be the task's base commit. The taken paths reach
// the private index in one literal-pathspec add. The private index, the path
// list, the temporary reference and (on failure) the temporary bundle never
// outlive the call (what a build cut short by the program's end leaves, the
// next start removes: checkpoint_leftovers.hpp); a bundle already sealed
// under the same digest is never overwritten. Errors are the texts the web interface shows; an excluded
// file is never one.
Result<WorkspaceCheckpointDraft> build_workspace_checkpoint(LocalHarnessState& state, std::string_view task_id);

struct UploadWorkspaceCheckpointInput {
  std::string task_id;
  std::string artifact_digest;
  crypto::SecretString data_key;  // never logged, never stored
  crypto::SecretString signed_url;
  std::string content_type;
};
// Five required strings (object, other keys ignored, or positional array).
Result<UploadWorkspaceCheckpointInput> read(const json::Value& v, json::Tag<UploadWorkspaceCheckpointInput>);

struct UploadWorkspaceCheckpointOutput {
  uint64_t uploaded_size_bytes = 0;
};
json::Value to_json(const UploadWorkspaceCheckpointOutput& output);

// Encrypts a bundle this process built for the task and PUTs the artifact to
// the credential-free HTTPS address (Content-Type and "x-upsert: false", no
// redirect followed, 10 s to connect, 120 s in all), then marks the pending
// artifact uploaded. The staged bundle must still hash to its digest. The
// key and the plain bundle are wiped once used; neither they nor the signed
// address appear in a message.
Result<UploadWorkspaceCheckpointOutput> upload_workspace_checkpoint(LocalHarnessState& state,
                                                                    const UploadWorkspaceCheckpointInput& input);

}  // namespace local_harness
