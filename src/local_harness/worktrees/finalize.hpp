#pragma once
// finalize_worktree: turns a finished Mission task's workspace into its
// host-owned result. In "artifact" mode that is one commit on the task
// branch made by the system as the requester's GitHub account, holding only
// the changes the sealed write scope allows, pushed when asked; in "verify"
// mode it is proof that the verifier left the workspace and its commit
// untouched. The result is kept on the task and in the task file, so that a
// prepared commit can be pushed later and a finished one answered again; a
// host commit whose call ended before it stored the result (the program quit
// or died) is taken up by the next call (host_commit_note.hpp). The work
// is listed as a checkpoint build lists it: a repository inside the
// workspace whose work the push would not carry (InnerRepository) refuses
// the host commit and any push, naming it (inner_repository_refusal), as
// it leaves a checkpoint partial.
//
// Calls for one task run one after another. The command blocks while git
// runs: the dispatcher runs it on the blocking pool.
#include <chrono>

#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/finalize_records.hpp"

namespace local_harness {

inline constexpr std::chrono::milliseconds kFinalizeExitWaitLimit{5000};

Result<FinalizeWorktreeOutput> finalize_worktree(LocalHarnessState& state, const FinalizeWorktreeInput& input);

}  // namespace local_harness
