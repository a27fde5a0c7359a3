/*
 * Reads the JSON arguments of the host finalization commands into records and writes the draft
 * pull request's answer as JSON. Each record reader hands a static table of keys and members to
 * the shared JSON reader, while the action is matched against a table of names. Rules that join
 * several fields are left to finalize_worktree.
 */
#include "local_harness/worktrees/finalize_records.hpp"

#include <array>

namespace local_harness {

namespace {

constexpr std::array<json::EnumName<FinalizeWorktreeAction>, 3> kActions = {{
    {"prepare", FinalizeWorktreeAction::Prepare},
    {"push", FinalizeWorktreeAction::Push},
    {"confirm_remote", FinalizeWorktreeAction::ConfirmRemote},
}};

}  // namespace

Result<FinalizeWorktreeAction> read(const json::Value& v, json::Tag<FinalizeWorktreeAction>) {
  return json::read_enum<FinalizeWorktreeAction>(v, kActions);
}

Result<GitHubCommitIdentity> read(const json::Value& v, json::Tag<GitHubCommitIdentity>) {
  using G = GitHubCommitIdentity;
  // Both keys are required, so the zero that github_user_id starts with never stands in for a
  // missing id.
  static const std::array<json::Field<G>, 2> fields = {
      json::field("github_user_id", &G::github_user_id, json::required),
      json::field("github_login", &G::github_login, json::required),
  };
  return json::read_record<G>(v, "GitHubCommitIdentity", fields);
}

Result<FinalizeWorktreeInput> read(const json::Value& v, json::Tag<FinalizeWorktreeInput>) {
  using F = FinalizeWorktreeInput;
  // A defaulted key left out keeps the struct's initial value: with just task_id and
  // execution_mode given, action is Push and scope_bounded is false. An absent commit_identity
  // passes here, but finalize_worktree refuses it in artifact mode.
  static const std::array<json::Field<F>, 9> fields = {
      json::field("task_id", &F::task_id, json::required),
      json::field("execution_mode", &F::execution_mode, json::required),
      json::field("execution_binding", &F::execution_binding, json::defaulted),
      json::field("scope_bounded", &F::scope_bounded, json::defaulted),
      json::field("allowed_paths", &F::allowed_paths, json::defaulted),
      json::field("managed_repository_access", &F::managed_repository_access, json::defaulted),
      json::field("commit_identity", &F::commit_identity, json::defaulted),
      json::field("commit_subject", &F::commit_subject, json::defaulted),
      json::field("action", &F::action, json::defaulted),
  };
  return json::read_record<F>(v, "FinalizeWorktreeInput", fields);
}

Result<OpenHostDraftPrInput> read(const json::Value& v, json::Tag<OpenHostDraftPrInput>) {
  using O = OpenHostDraftPrInput;
  // Left out, body and base_branch stay unset, which keeps an absent value apart from an empty
  // string.
  static const std::array<json::Field<O>, 4> fields = {
      json::field("task_id", &O::task_id, json::required),
      json::field("title", &O::title, json::required),
      json::field("body", &O::body, json::defaulted),
      json::field("base_branch", &O::base_branch, json::defaulted),
  };
  return json::read_record<O>(v, "OpenHostDraftPrInput", fields);
}

json::Value to_json(const OpenHostDraftPrOutput& output) { return json::obj({{"pr_url", output.pr_url}}); }

}  // namespace local_harness
