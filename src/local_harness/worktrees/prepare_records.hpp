#pragma once
// The records of worktree preparation: what the web interface asks for
// (`PrepareWorktreeInput`, with an optional checkpoint to restore) and what
// it is answered (`WorktreeInfo`). Keys are snake_case; each record reads
// from an object (unknown keys skipped) or from an array of its values in
// declaration order. The records check JSON types and required keys only;
// the operations that use the fields check their forms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "local_harness/records.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

// An encrypted workspace checkpoint to restore the new workspace from. All
// seven fields are required. The key and the signed URL are secrets: they
// are zeroed when a record goes away (moved-from records included).
struct WorkspaceCheckpointRestoreInput {
  std::string checkpoint_id;
  std::string base_sha;
  std::string head_sha;
  std::string artifact_digest;  // SHA-256 of the plaintext bundle, hexadecimal
  uint64_t encrypted_size_bytes = 0;
  crypto::SecretString data_key;  // standard Base64 of the 32-byte AES-256-GCM key
  crypto::SecretString signed_url;
};
Result<WorkspaceCheckpointRestoreInput> read(const json::Value& v, json::Tag<WorkspaceCheckpointRestoreInput>);

struct PrepareWorktreeInput {
  std::string repo_full_name;
  std::string task_id;
  std::optional<std::string> base_branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> authorized_branch;
  std::optional<std::string> start_from_sha;
  std::optional<std::string> start_from_branch;
  std::optional<LocalExecutionBindingV1> execution_binding;
  std::optional<LocalExecutionMode> execution_mode;
  // Absent: empty; null is refused.
  std::vector<std::string> local_config_paths;
  std::vector<std::string> resource_needs;
  // Its presence selects managed mode.
  std::optional<ManagedRepositoryAccess> managed_repository_access;
  std::optional<WorkspaceCheckpointRestoreInput> workspace_checkpoint;
};
// Fields 1 and 2 required, the rest optional (null reads as absent, except
// for the two lists). The positional form needs all thirteen values.
Result<PrepareWorktreeInput> read(const json::Value& v, json::Tag<PrepareWorktreeInput>);

// The answer of a successful preparation.
struct WorktreeInfo {
  std::string task_id;
  std::string repo_full_name;
  std::filesystem::path repo_root;
  std::filesystem::path worktree_path;
  std::string branch;
  std::string base_sha;
  uint16_t port = 0;
};
// Keys in field order; paths as text with U+FFFD for bytes that are not UTF-8.
json::Value to_json(const WorktreeInfo& info);

}  // namespace local_harness
