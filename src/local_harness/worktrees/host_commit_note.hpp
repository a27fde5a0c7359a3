#pragma once
// What the host commit of a finalization is about to be, noted in a private
// file of the program before `git commit` runs. An end of the program after
// the commit and before its record reaches the task file (a quit, a crash, a
// kill -9) would otherwise leave a commit that the next finalization cannot
// tell from one the agent made, and so refuses for good. With the note, the
// next finalization takes HEAD as the host commit when, and only when, it is
// exactly the commit noted: the one commit on the base, of the staged tree,
// with the requester as author and committer and the subject as its whole
// message. Any other commit is still refused as history the agent changed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_harness/worktrees/host_handoff.hpp"

namespace local_harness {

struct HostCommitNote {
  std::string task_id;
  std::filesystem::path worktree;
  std::string base_sha;
  std::string branch;
  std::string tree;  // the staged tree, as `git write-tree` names it
  CanonicalGitCommitActor actor;
  std::string subject;                     // as handoff_commit_subject made it
  std::vector<std::string> changed_paths;  // as staging answered them
};

// Writes the note durably (fsynced, replacing the task's earlier one) to
// "host-commits/<SHA-256 of the task id>.json" in the application data
// folder, beside the task file. Error: "note the host commit before making
// it: {}".
Status note_host_commit(const HostCommitNote& note);

// Removes the task's note, if there is one.
void forget_host_commit(std::string_view task_id);

// The noted changed paths when `head` (not the base) is the commit that the
// task's note describes for this worktree, base, branch and actor: its only
// parent the base, its tree the noted one, author and committer the actor,
// its message the subject. Nothing when there is no note, the note cannot be
// read or is another's, or the commit differs in any of these. Errors: git's.
Result<std::optional<std::vector<std::string>>> noted_host_commit(const std::filesystem::path& worktree,
                                                                  std::string_view task_id, std::string_view base_sha,
                                                                  std::string_view branch, std::string_view head_sha,
                                                                  const CanonicalGitCommitActor& actor);

}  // namespace local_harness
