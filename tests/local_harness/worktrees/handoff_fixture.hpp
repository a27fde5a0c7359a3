#pragma once
// A task workspace as the harness clones one, ready for host
// finalization: a checkout whose origin is https://github.com/o/r, which an
// insteadOf rule in the test's HOME sends to a local bare repository; the
// workspace cloned from it with shared objects on the task branch; the task
// (binding, artifact
// mode, exit status 0) saved in the task file; and a git wrapper first on
// PATH that logs every call.
#include <functional>
#include <memory>
#include <string>

#include "core/text.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/finalize_records.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "support/task_record.hpp"

namespace worktree_tests {

inline const std::string kBindingDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline local_harness::LocalExecutionBindingV1 sealed_binding() { return {1, "attempt-1", "plan-1", kBindingDigest, 5}; }

inline std::string rev(const fs::path& repo, const std::string& what = "HEAD") {
  return git_out(repo, "rev-parse " + what);
}

// Task `id`'s managed workspace, cloned from `checkout` as the harness
// clones one and checked out on its task branch at `base_sha`, and the
// task's record: a sealed artifact-mode task of a managed repository.
inline local_harness::PersistedTask managed_task(const fs::path& checkout, const std::string& base_sha,
                                                 const std::string& id) {
  const fs::path ws = *local_harness::managed_worktree_dir("o/r", id);
  const std::string branch = "tessivar-local-" + id;
  must_sh("git clone -q --shared --no-checkout " + quoted(checkout) + " " + quoted(ws) + " && git -C " + quoted(ws) +
          " checkout -q -B " + branch + " " + base_sha);
  local_harness::PersistedTask saved = testing_support::task_record(id, checkout, ws, branch, base_sha);
  saved.managed_repository = true;
  saved.execution_mode = local_harness::LocalExecutionMode::Artifact;
  saved.execution_binding = sealed_binding();
  return saved;
}

struct HandoffRig {
  fs::path base = testing_support::make_temp_dir("handoff");
  fs::path served = base / "srv";
  fs::path bare = served / "o" / "r";
  fs::path checkout = base / "checkout";
  fs::path workspace;
  fs::path wrap_dir = testing_support::make_temp_dir("gitwrap");
  fs::path git_log = base / "git-calls.log";
  std::string branch = "tv/wi-1";
  std::string base_sha;
  std::unique_ptr<ScopedEnv> path;

  // `shape`, when given, changes the pushed checkout before the task's base
  // is taken from it and the workspace is cloned.
  explicit HandoffRig(local_harness::LocalExecutionMode mode = local_harness::LocalExecutionMode::Artifact,
                      const std::function<void(HandoffRig&)>& shape = {}) {
    fs::create_directories(bare.parent_path());
    must_sh("git init -q --bare -b main " + quoted(bare));
    testing_support::write_text(testing_support::test_home() / ".gitconfig",
                                "[url \"" + served.string() + "/\"]\n\tinsteadOf = https://github.com/\n");
    make_repo(checkout, "https://github.com/o/r");
    must_sh("cd " + quoted(checkout) + " && git push -q origin main");
    if (shape) shape(*this);
    base_sha = rev(checkout);
    workspace = *local_harness::worktree_dir(checkout, "t1");
    fs::create_directories(workspace.parent_path());
    // As the harness clones it, with origin kept as the address it was
    // written as.
    must_sh("git clone -q --shared --no-checkout " + quoted(checkout) + " " + quoted(workspace) + " && cd " +
            quoted(workspace) + " && git remote set-url origin https://github.com/o/r && git checkout -q -B " + branch +
            " " + base_sha);
    write_script(wrap_dir / "git", "printf '%s\\n' \"$*\" >> " + quoted(git_log) + "\nexec /usr/bin/git \"$@\"\n");
    path = std::make_unique<ScopedEnv>("PATH", path_with_front(wrap_dir.string()));

    local_harness::PersistedTask saved = testing_support::task_record("t1", checkout, workspace, branch, base_sha);
    saved.execution_binding = sealed_binding();
    saved.execution_mode = mode;
    saved.exit_status = 0;
    local_harness::LocalHarnessState seeding;
    testing_support::insert_saved_task(seeding, std::move(saved));
    if (auto st = seeding.persist(); !st) throw std::runtime_error(st.error());
  }

  // The task table as the program finds it at start-up.
  std::unique_ptr<local_harness::LocalHarnessState> restored() const {
    auto state = std::make_unique<local_harness::LocalHarnessState>();
    if (auto st = state->restore(); !st) throw std::runtime_error(st.error());
    return state;
  }

  size_t git_calls() const {
    std::error_code ec;
    if (!fs::exists(git_log, ec)) return 0;
    return text::split(testing_support::read_text(git_log), '\n').size() - 1;
  }

  std::string sh_in_workspace(const std::string& line) const { return must_sh("cd " + quoted(workspace) + " && " + line); }

  // The remote's tip of the task branch; empty when it has none.
  std::string remote_tip() const {
    auto r = testing_support::sh("git -C " + quoted(bare) + " rev-parse --verify -q refs/heads/" + branch);
    return std::string(text::trim(r.out));
  }

  static local_harness::FinalizeWorktreeInput input(local_harness::FinalizeWorktreeAction action) {
    local_harness::FinalizeWorktreeInput in;
    in.task_id = "t1";
    in.execution_mode = local_harness::LocalExecutionMode::Artifact;
    in.execution_binding = sealed_binding();
    in.commit_identity = local_harness::GitHubCommitIdentity{12345, "octo-cat"};
    in.action = action;
    return in;
  }
};

}  // namespace worktree_tests
