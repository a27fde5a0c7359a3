#pragma once
// The arguments of the host finalization commands: finalize_worktree's
// input with the requester's GitHub identity and the step to take, and
// open_host_draft_pr's input and answer. The result record,
// FinalizeWorktreeOutput, lives with the task records (records.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

enum class FinalizeWorktreeAction : uint8_t {
  Prepare,        // make and record the host commit only
  Push,           // push the recorded commit, making it first when none is
  ConfirmRemote,  // mark the recorded commit as pushed without pushing
};
// Exactly "prepare", "push" or "confirm_remote".
Result<FinalizeWorktreeAction> read(const json::Value& v, json::Tag<FinalizeWorktreeAction>);

// The Mission requester's linked GitHub account.
struct GitHubCommitIdentity {
  uint64_t github_user_id = 0;
  std::string github_login;
  friend bool operator==(const GitHubCommitIdentity&, const GitHubCommitIdentity&) = default;
};
Result<GitHubCommitIdentity> read(const json::Value& v, json::Tag<GitHubCommitIdentity>);

struct FinalizeWorktreeInput {
  std::string task_id;
  LocalExecutionMode execution_mode = LocalExecutionMode::Artifact;
  std::optional<LocalExecutionBindingV1> execution_binding;
  bool scope_bounded = false;
  std::vector<std::string> allowed_paths;
  std::optional<ManagedRepositoryAccess> managed_repository_access;
  std::optional<GitHubCommitIdentity> commit_identity;
  std::optional<std::string> commit_subject;
  FinalizeWorktreeAction action = FinalizeWorktreeAction::Push;
};
// "task_id" and "execution_mode" required; null reads as absent only for the
// binding, the access, the identity and the subject; other keys ignored.
Result<FinalizeWorktreeInput> read(const json::Value& v, json::Tag<FinalizeWorktreeInput>);

struct OpenHostDraftPrInput {
  std::string task_id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> base_branch;
};
Result<OpenHostDraftPrInput> read(const json::Value& v, json::Tag<OpenHostDraftPrInput>);

struct OpenHostDraftPrOutput {
  std::string pr_url;
};
json::Value to_json(const OpenHostDraftPrOutput& output);

}  // namespace local_harness
