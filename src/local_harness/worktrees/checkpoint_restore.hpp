#pragma once
// Restoring an encrypted workspace checkpoint before a new task workspace is
// made: the artifact is downloaded, proved against its immutable record,
// decrypted, and its git bundle imported into the repository root under a
// private restore reference. Nothing of the checkpoint is trusted before it
// is checked, and nothing of it outlives the preparation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/worktrees/prepare_records.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

// An imported checkpoint: the decrypted bundle in the private staging folder
// and the restore reference in the repository root. It has one owner;
// releasing it (or its end) deletes the reference and the bundle file,
// ignoring both outcomes.
class StagedCheckpointRestore {
 public:
  StagedCheckpointRestore(std::filesystem::path repo_root, std::filesystem::path bundle_path,
                          std::string restore_ref, std::string snapshot_commit, std::string head_commit);
  StagedCheckpointRestore(StagedCheckpointRestore&& o) noexcept;
  StagedCheckpointRestore& operator=(StagedCheckpointRestore&& o) noexcept;
  StagedCheckpointRestore(const StagedCheckpointRestore&) = delete;
  StagedCheckpointRestore& operator=(const StagedCheckpointRestore&) = delete;
  ~StagedCheckpointRestore();

  void release();

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const std::filesystem::path& bundle_path() const { return bundle_path_; }
  const std::string& restore_ref() const { return restore_ref_; }
  const std::string& snapshot_commit() const { return snapshot_commit_; }
  const std::string& head_commit() const { return head_commit_; }

 private:
  std::filesystem::path repo_root_;
  std::filesystem::path bundle_path_;
  std::string restore_ref_;
  std::string snapshot_commit_;
  std::string head_commit_;
  bool owned_ = false;
};

// Limits of the artifact download.
struct CheckpointDownloadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{120'000};
  // The most bytes taken from the wire, checked per received chunk (tests
  // lower it; the record's announced size is always held to the full cap).
  uint64_t received_cap = 524'288'033;
};

// Checks the record, makes the base commit available (fetching it from
// origin once, through the access when one is given), downloads the
// artifact over HTTPS (no redirect followed, the size cap enforced per
// received chunk), authenticates and decrypts it, checks the bundle's digest,
// writes the bundle 0600 into the private (0700) folder
// "checkpoint-staging/{task id}" of the application data folder, and
// imports its one "refs/tessivar/checkpoints/" reference as
// "refs/tessivar/restores/{task id}/{24 hex digits}", whose commit must sit
// directly on the recorded head, itself a descendant of the recorded base.
// The key, the artifact and the plaintext are wiped as soon as they are no
// longer needed, and on every failure; the signed URL and the key never
// appear in a message. The bundle file is deleted on every failure after it
// is written. The task id must have been checked already.
Result<StagedCheckpointRestore> stage_workspace_checkpoint_restore(
    const std::filesystem::path& repo_root, std::string_view task_id,
    const std::optional<ManagedRepositoryAccess>& access, const WorkspaceCheckpointRestoreInput& checkpoint,
    const CheckpointDownloadLimits& limits = {});

}  // namespace local_harness
