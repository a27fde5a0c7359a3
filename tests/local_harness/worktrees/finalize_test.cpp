// Host finalization end to end with real git: the host commit as the
// requester, its push to a local bare remote reached through an insteadOf
// rule, the write scope, resuming a prepared commit, the verifier's fence,
// and the refusal of a workspace whose own configuration names programs.
#include "local_harness/worktrees/finalize.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "handoff_fixture.hpp"
#include "local_harness/worktrees/host_handoff.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/checkpoint_fixture.hpp"

namespace {

using namespace local_harness;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;
using worktree_tests::rev;
using A = FinalizeWorktreeAction;

const std::string kActorLine = std::string("octo-cat") + '\0' + "12345+octo-cat@users.noreply.github.com" + '\0' +
                               "octo-cat" + '\0' + "12345+octo-cat@users.noreply.github.com";

std::optional<FinalizeWorktreeOutput> recorded(LocalHarnessState& state) {
  auto task = state.get_task("t1");
  return **(*task)->finalized.lock();
}

TEST(Finalize, PrepareThenPushMakesOneRequesterCommitOnTheBase) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "changed\n");
  fs::create_directories(rig.workspace / "src");
  write_text(rig.workspace / "src" / "a.ts", "export {}\n");
  auto state = rig.restored();

  auto in = HandoffRig::input(A::Prepare);
  in.commit_subject = "  Add\tthe   thing \nsecond line";
  auto prepared = finalize_worktree(*state, in);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string head = rev(rig.workspace);
  EXPECT_EQ(*prepared, (FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, rig.base_sha, head, rig.branch,
                                               {"file.txt", "src/a.ts"}, false}));
  EXPECT_EQ(rev(rig.workspace, "HEAD^"), rig.base_sha);
  EXPECT_EQ(rig.sh_in_workspace("git rev-list --count " + rig.base_sha + "..HEAD"), "1\n");
  EXPECT_EQ(rig.sh_in_workspace("git log -1 --format=%an%x00%ae%x00%cn%x00%ce"), kActorLine + "\n");
  EXPECT_EQ(rig.sh_in_workspace("git log -1 --format=%s"), "Add the thing\n");
  EXPECT_EQ(rig.remote_tip(), "");
  // The record is in the task file before anything is pushed.
  EXPECT_EQ(recorded(*rig.restored()), *prepared);

  auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(pushed->pushed);
  EXPECT_EQ(pushed->head_sha, head);
  EXPECT_EQ(rig.remote_tip(), head);
  EXPECT_EQ(recorded(*rig.restored()), *pushed);
  EXPECT_EQ(to_json(*pushed).dump(), R"({"task_id":"t1","execution_mode":"artifact","base_sha":")" + rig.base_sha +
                                         R"(","head_sha":")" + head + R"(","branch":"tv/wi-1","changed_paths":)" +
                                         R"(["file.txt","src/a.ts"],"pushed":true})");

  // A finished record is answered again without running git at all, also
  // after a restart.
  auto fresh = rig.restored();
  const size_t calls = rig.git_calls();
  auto again = finalize_worktree(*fresh, HandoffRig::input(A::Push));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *pushed);
  EXPECT_EQ(rig.git_calls(), calls);
}

TEST(Finalize, APushNeverForcesOverAMovedRemoteBranch) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "mine\n");
  auto state = rig.restored();
  ASSERT_TRUE(finalize_worktree(*state, HandoffRig::input(A::Prepare)));

  // Someone else's commit lands on the remote task branch meanwhile.
  const fs::path other = make_temp_dir("other") / "clone";
  must_sh("git clone -q " + quoted(rig.bare) + " " + quoted(other) + " && cd " + quoted(other) +
          " && git -c user.name=X -c user.email=x@e.invalid commit -q --allow-empty -m theirs" +
          " && git push -q origin HEAD:refs/heads/" + rig.branch);
  const std::string theirs = rig.remote_tip();

  auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().starts_with("git push origin HEAD:refs/heads/tv/wi-1 failed: ")) << pushed.error();
  EXPECT_EQ(rig.remote_tip(), theirs);
  EXPECT_FALSE(recorded(*state)->pushed);
  EXPECT_FALSE(recorded(*rig.restored())->pushed);

  // Without a push, confirming marks the record; a second confirm answers it.
  auto confirmed = finalize_worktree(*state, HandoffRig::input(A::ConfirmRemote));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->pushed);
  EXPECT_EQ(rig.remote_tip(), theirs);
}

TEST(Finalize, PlantedWorkspaceConfigurationIsRefusedBeforeAnyGit) {
  struct Row {
    std::string plant;  // run in the workspace; MARKER and OTHER are replaced
    std::string key;
  };
  const std::vector<Row> rows = {
      {"git config filter.x.clean 'touch MARKER; cat' && git config filter.x.smudge 'touch MARKER; cat'"
       " && printf '* filter=x\\n' > .gitattributes",
       "filter.x.clean"},
      {"git config core.sshCommand 'touch MARKER'", "core.sshcommand"},
      {"printf '#!/bin/sh\\ntouch MARKER\\n' > ../sign && chmod +x ../sign && git config gpg.program \"$PWD/../sign\""
       " && git config commit.gpgSign true",
       "gpg.program"},
      {"git config remote.origin.pushurl OTHER", "remote.origin.pushurl"},
      {"git config url.OTHER.pushInsteadOf https://github.com/", "url.OTHER.pushinsteadof"},
      {"git config http.proxy http://127.0.0.1:9", "http.proxy"},
      {"printf '[filter \"y\"]\\n\\tclean = touch MARKER\\n' > ../inc.cfg && git config include.path \"$PWD/../inc.cfg\""
       " && printf '* filter=y\\n' > .gitattributes",
       "include.path"},
  };
  for (const auto& row : rows) {
    HandoffRig rig;
    const fs::path marker = rig.base / "marker";
    const fs::path other = rig.base / "other.git";
    must_sh("git init -q --bare " + quoted(other));
    std::string plant = row.plant;
    for (auto [token, value] : {std::pair{"MARKER", marker.string()}, std::pair{"OTHER", other.string()}})
      for (size_t at = plant.find(token); at != std::string::npos; at = plant.find(token))
        plant.replace(at, std::string(token).size(), value);
    std::string key = row.key;
    if (size_t at = key.find("OTHER"); at != std::string::npos) key.replace(at, 5, other.string());
    rig.sh_in_workspace(plant);
    write_text(rig.workspace / "file.txt", "changed\n");
    auto state = rig.restored();

    auto r = finalize_worktree(*state, HandoffRig::input(A::Push));
    ASSERT_FALSE(r) << row.key;
    EXPECT_EQ(r.error(), "worktree Git configuration sets " + key + "; refusing host-owned Git");
    EXPECT_FALSE(fs::exists(marker)) << row.key;
    EXPECT_EQ(rev(rig.workspace), rig.base_sha) << row.key;
    EXPECT_EQ(rig.remote_tip(), "") << row.key;
    EXPECT_EQ(must_sh("git -C " + quoted(other) + " for-each-ref"), "") << row.key;
    EXPECT_FALSE(recorded(*state)) << row.key;
  }
}

// The host commit would start git's automatic maintenance in the workspace,
// under the workspace's own settings; here it would write a commit graph.
TEST(Finalize, TheHostCommitRunsNoMaintenanceInTheWorkspace) {
  HandoffRig rig;
  rig.sh_in_workspace(
      "git config maintenance.commit-graph.enabled true && git config maintenance.commit-graph.auto -1");
  write_text(rig.workspace / "file.txt", "changed\n");
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_NE(prepared->head_sha, rig.base_sha);
  EXPECT_FALSE(fs::exists(rig.workspace / ".git/objects/info/commit-graphs"));
  EXPECT_FALSE(fs::exists(rig.workspace / ".git/objects/info/commit-graph"));
}

// The user's own git leaves out what the user's excludes file lists, where
// a conditional include of the user's names that file: the host commit, and
// so the push, leave it out as well.
TEST(Finalize, TheUsersConditionalExcludesKeepASecretOutOfThePush) {
  for (const std::string& condition :
       {std::string("gitdir:BASE/"), std::string("hasconfig:remote.*.url:https://github.com/o/**")}) {
    SCOPED_TRACE(condition);
    HandoffRig rig;
    std::string when = condition;
    if (const size_t at = when.find("BASE"); at != std::string::npos) when.replace(at, 4, rig.base.string());
    const fs::path home_config = testing_support::test_home() / ".gitconfig";
    const std::string rules = read_text(home_config);
    write_text(home_config,
               rules + "[includeIf \"" + when + "\"]\n\tpath = " + (rig.base / "work.cfg").string() + "\n");
    write_text(rig.base / "work.cfg", "[core]\n\texcludesFile = " + (rig.base / "work-ignore").string() + "\n");
    write_text(rig.base / "work-ignore", "secret.env\n");
    write_text(rig.workspace / "secret.env", "TOKEN=hunter2\n");
    write_text(rig.workspace / "main.txt", "work\n");
    ASSERT_EQ(rig.sh_in_workspace("git status --porcelain"), "?? main.txt\n");
    auto state = rig.restored();

    auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->changed_paths, std::vector<std::string>{"main.txt"});
    EXPECT_EQ(rig.remote_tip(), pushed->head_sha);
    EXPECT_EQ(must_sh("git -C " + quoted(rig.bare) + " ls-tree -r --name-only " + pushed->head_sha),
              "file.txt\nmain.txt\n");
    EXPECT_EQ(read_text(rig.workspace / "secret.env"), "TOKEN=hunter2\n");
    write_text(home_config, rules);
  }
}

TEST(Finalize, BoundedScopeCommitsOnlyWhatItAllows) {
  HandoffRig rig;
  fs::create_directories(rig.workspace / "src");
  write_text(rig.workspace / "src" / "a.ts", "in\n");
  write_text(rig.workspace / "file.txt", "out of scope\n");
  write_text(rig.workspace / "junk.txt", "new and out of scope\n");
  auto state = rig.restored();
  auto in = HandoffRig::input(A::Prepare);
  in.scope_bounded = true;
  in.allowed_paths = {"src/**"};

  auto r = finalize_worktree(*state, in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->changed_paths, (std::vector<std::string>{"src/a.ts"}));
  EXPECT_EQ(rig.sh_in_workspace("git show --name-only --format= HEAD"), "src/a.ts\n");
  EXPECT_EQ(read_text(rig.workspace / "file.txt"), "one\n");
  EXPECT_FALSE(fs::exists(rig.workspace / "junk.txt"));
  EXPECT_EQ(rig.sh_in_workspace("git status --porcelain"), "");
}

TEST(Finalize, ScopeWithNothingInsideRefusesWithoutRestoring) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"docs", "local implementation changed file.txt, outside its sealed expected write scope"},
      {"**/generated", "planning sealed an expected write scope with no existing ancestor in the repository"},
  };
  for (const auto& [pattern, message] : rows) {
    HandoffRig rig;
    write_text(rig.workspace / "file.txt", "out\n");
    auto state = rig.restored();
    auto in = HandoffRig::input(A::Prepare);
    in.scope_bounded = true;
    in.allowed_paths = {pattern};
    auto r = finalize_worktree(*state, in);
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(read_text(rig.workspace / "file.txt"), "out\n");
    EXPECT_EQ(rev(rig.workspace), rig.base_sha);
  }
}

TEST(Finalize, AFileGitCannotSeeRefusesTheHostCommit) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "changed\n");
  const testing_support::DeepFile deep(rig.workspace, "precious\n");
  auto state = rig.restored();
  auto r = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "workspace holds " + std::string(120, 'd') +
                           "…, a path too long for Git to reach; move what it holds to a shorter path or delete it, "
                           "then retry");
  EXPECT_EQ(rev(rig.workspace), rig.base_sha);
  EXPECT_EQ(rig.sh_in_workspace("git diff --cached --name-only"), "");
  EXPECT_EQ(recorded(*state), std::nullopt);
  EXPECT_EQ(deep.read(), "precious\n");
}

TEST(Finalize, NothingChangedOrAnAgentCommitIsRefused) {
  {
    HandoffRig rig;
    auto r = finalize_worktree(*rig.restored(), HandoffRig::input(A::Prepare));
    EXPECT_EQ(r.error(), "local implementation produced no source changes to hand off");
  }
  {
    HandoffRig rig;
    rig.sh_in_workspace("git -c user.name=A -c user.email=a@e.invalid commit -q --allow-empty -m agent");
    auto r = finalize_worktree(*rig.restored(), HandoffRig::input(A::Prepare));
    EXPECT_EQ(r.error(), "local executor changed Git history before host finalization; refusing an unscoped handoff");
  }
}

// A call that ends after its commit and before its record (here its `git
// status` fails, as a quit or a crash would cut it short) leaves the commit
// to the next call, which takes it up and pushes it. What an agent could
// put in its place, even as the requester, is refused as history the agent
// changed: another tree, another parent, a merge, another message or author.
TEST(Finalize, OnlyTheNotedHostCommitIsTakenUp) {
  const std::string requester =
      "GIT_AUTHOR_NAME=octo-cat GIT_AUTHOR_EMAIL=12345+octo-cat@users.noreply.github.com "
      "GIT_COMMITTER_NAME=octo-cat GIT_COMMITTER_EMAIL=12345+octo-cat@users.noreply.github.com ";
  const std::string subject = " -m '" + std::string(kDefaultHandoffSubject) + "'";
  struct Case {
    std::string name;
    std::string agent;  // what the agent does in the workspace meanwhile
  };
  const std::vector<Case> cases = {
      {"the host commit", ""},
      {"another tree", "echo more > more.txt && git add more.txt && " + requester + "git commit -q --amend" + subject},
      {"another parent", requester + "git commit -q --allow-empty" + subject},
      {"a merge",
       "git reset -q --soft $(" + requester + "git commit-tree 'HEAD^{tree}' -p HEAD^ -p HEAD" + subject + ")"},
      {"another message", requester + "git commit -q --amend -m 'agent work'"},
      {"another author",
       "git -c user.name=agent -c user.email=agent@e.invalid commit -q --amend --reset-author" + subject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig;
    write_text(rig.workspace / "file.txt", "changed\n");
    const fs::path cut = rig.base / "cut";
    const std::string cut_status = "[ -e " + quoted(cut) + " ] && { echo cut short >&2; exit 1; }";
    worktree_tests::write_script(rig.wrap_dir / "git", "case \" $* \" in *' status --porcelain '*) " + cut_status +
                                                           ";; esac\nexec /usr/bin/git \"$@\"\n");
    write_text(cut, "");
    EXPECT_EQ(finalize_worktree(*rig.restored(), HandoffRig::input(A::Push)).error(),
              "git status --porcelain failed: cut short");
    const std::string host_commit = rev(rig.workspace);
    ASSERT_EQ(rev(rig.workspace, "HEAD^"), rig.base_sha);
    fs::remove(cut);
    if (!c.agent.empty()) rig.sh_in_workspace(c.agent);

    auto r = finalize_worktree(*rig.restored(), HandoffRig::input(A::Push));
    if (c.agent.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r,
                (FinalizeWorktreeOutput{
                    "t1", LocalExecutionMode::Artifact, rig.base_sha, host_commit, rig.branch, {"file.txt"}, true}));
      EXPECT_EQ(rig.remote_tip(), host_commit);
    } else {
      EXPECT_EQ(r.error(), "local executor changed Git history before host finalization; refusing an unscoped handoff");
      EXPECT_EQ(rig.remote_tip(), "");
    }
  }
}

TEST(Finalize, ResumeAcceptsThePathsInAnyOrderAndRefusesAnExtraCommit) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "changed\n");
  write_text(rig.workspace / "b.txt", "b\n");
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->changed_paths, (std::vector<std::string>{"b.txt", "file.txt"}));

  {
    auto task = *state->get_task("t1");
    auto slot = task->finalized.lock();
    (**slot)->changed_paths = {"file.txt", "b.txt"};
  }
  auto again = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->changed_paths, (std::vector<std::string>{"file.txt", "b.txt"}));

  {
    auto task = *state->get_task("t1");
    auto slot = task->finalized.lock();
    (**slot)->changed_paths = {"file.txt"};
  }
  EXPECT_EQ(finalize_worktree(*state, HandoffRig::input(A::Push)).error(),
            "pending host finalization changed-path evidence no longer matches its commit");

  rig.sh_in_workspace("git -c user.name=A -c user.email=a@e.invalid commit -q --allow-empty -m extra");
  EXPECT_EQ(finalize_worktree(*state, HandoffRig::input(A::Push)).error(),
            "pending host finalization no longer matches the sealed worktree identity");
  EXPECT_EQ(rig.remote_tip(), "");
}

TEST(Finalize, ConcurrentCallsForOneTaskMakeOneCommit) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "changed\n");
  auto state = rig.restored();
  std::optional<Result<FinalizeWorktreeOutput>> a, b;
  std::thread t1([&] { a = finalize_worktree(*state, HandoffRig::input(A::Prepare)); });
  std::thread t2([&] { b = finalize_worktree(*state, HandoffRig::input(A::Prepare)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a) << a->error();
  ASSERT_TRUE(*b) << b->error();
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(rev(rig.workspace, "HEAD^"), rig.base_sha);
}

TEST(Finalize, RefusalsBeforeAnyGit) {
  HandoffRig rig;
  write_text(rig.workspace / "file.txt", "changed\n");
  auto state = rig.restored();
  struct Row {
    std::function<void(FinalizeWorktreeInput&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {[](auto& in) { in.commit_identity.reset(); },
       "Mission artifact finalization requires a requester-linked GitHub commit identity"},
      {[](auto& in) { in.commit_identity->github_login = "-octo"; },
       "Mission requester GitHub commit identity is malformed; refusing to create a commit"},
      {[](auto& in) { in.execution_mode = LocalExecutionMode::Verify; },
       "host finalization is not bound to this worktree's sealed Mission attempt and custody fence"},
      {[](auto& in) {
         in.managed_repository_access = ManagedRepositoryAccess{"https://github.com/o/r", "x-access-token", "t", "x"};
       },
       "attached checkout finalization cannot receive a managed repository credential"},
  };
  const size_t calls = rig.git_calls();
  for (const auto& row : rows) {
    auto in = HandoffRig::input(A::Push);
    row.change(in);
    EXPECT_EQ(finalize_worktree(*state, in).error(), row.message);
  }
  EXPECT_EQ(rig.git_calls(), calls);

  {
    auto task = *state->get_task("t1");
    **task->exit_status.lock() = 1;
  }
  EXPECT_EQ(finalize_worktree(*state, HandoffRig::input(A::Push)).error(),
            "local executor exited with status 1; refusing to finalize its work");
  {
    auto task = *state->get_task("t1");
    **task->exit_status.lock() = std::nullopt;
  }
  EXPECT_EQ(finalize_worktree(*state, HandoffRig::input(A::Push)).error(), "local executor exit status is unavailable");
}

TEST(Finalize, VerifierResultIsFencedOrRecorded) {
  auto verify_input = [] {
    auto in = HandoffRig::input(A::Push);
    in.execution_mode = LocalExecutionMode::Verify;
    in.commit_identity.reset();
    return in;
  };
  {
    HandoffRig rig(LocalExecutionMode::Verify);
    auto state = rig.restored();
    auto with_identity = verify_input();
    with_identity.commit_identity = GitHubCommitIdentity{1, "a"};
    EXPECT_EQ(finalize_worktree(*state, with_identity).error(),
              "GitHub commit identity is valid only for Mission artifact finalization");
    write_text(rig.workspace / "untracked.txt", "x\n");
    EXPECT_EQ(finalize_worktree(*state, verify_input()).error(),
              "read-only verifier modified the worktree; its result is fenced");
  }
  {
    HandoffRig rig(LocalExecutionMode::Verify);
    rig.sh_in_workspace("git -c user.name=A -c user.email=a@e.invalid commit -q --allow-empty -m moved");
    EXPECT_EQ(finalize_worktree(*rig.restored(), verify_input()).error(),
              "read-only verifier changed the checked-out commit; its result is fenced");
  }
  {
    HandoffRig rig(LocalExecutionMode::Verify);
    auto state = rig.restored();
    auto r = finalize_worktree(*state, verify_input());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (FinalizeWorktreeOutput{"t1", LocalExecutionMode::Verify, rig.base_sha, rig.base_sha, rig.branch,
                                          {}, false}));
    EXPECT_EQ(recorded(*rig.restored()), *r);
    EXPECT_EQ(rig.remote_tip(), "");
  }
  // What the workspace's own settings hide from git's plain status, and a
  // place git cannot see at all, are changes of the verifier's too.
  for (const char* hiding : {"git config status.showUntrackedFiles no && printf 'x\\n' > new.txt",
                             "git update-index --assume-unchanged file.txt && printf 'edited\\n' > file.txt",
                             "mkdir -p docs/.git && printf 'x\\n' > docs/.git/notes.txt"}) {
    SCOPED_TRACE(hiding);
    HandoffRig rig(LocalExecutionMode::Verify);
    rig.sh_in_workspace(hiding);
    EXPECT_EQ(finalize_worktree(*rig.restored(), verify_input()).error(),
              "read-only verifier modified the worktree; its result is fenced");
  }
}

// Runs `work` as beside the user's other programs keeping the CPU busy: on
// a thread that runs, with every process it starts, on one CPU alone at
// the lowest priority, beside a busy loop there, so that it gets a small
// share of that CPU.
template <class Work>
auto on_a_busy_cpu(Work work) -> decltype(work()) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu + 1 < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::atomic<bool> done{false};
  std::thread busy([&] {
    (void)::sched_setaffinity(0, sizeof one, &one);
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  std::optional<decltype(work())> result;
  std::thread worker([&] {
    (void)::sched_setaffinity(0, sizeof one, &one);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    result.emplace(work());
  });
  worker.join();
  done = true;
  busy.join();
  return std::move(*result);
}

// An ordinary tree of new work, finalized and pushed while the program and
// its gits get a small share of one CPU: the road's budget is git's own CPU
// time (shortened here to 5 s; these gits use about a third of a second
// alone and up to four times that where the machine's other CPUs are busy
// too, as each step then costs more), never the time the busy CPU keeps
// them waiting (half a minute or more here).
TEST(Finalize, ABusyCpuRefusesNoOrdinaryFinalization) {
  HandoffRig rig;
  for (int folder = 0; folder < 10; ++folder)
    for (int file = 0; file < 20; ++file)
      write_text(rig.workspace / "src" / ("module" + std::to_string(folder)) / ("part" + std::to_string(file) + ".ts"),
                 "export const part = " + std::to_string(file) + ";\n");
  write_text(rig.workspace / "file.txt", "changed\n");
  set_host_git_road_limit_for_tests(5);
  struct Restore {
    ~Restore() { set_host_git_road_limit_for_tests(std::nullopt); }
  } restore;
  auto state = rig.restored();
  auto finalized = on_a_busy_cpu([&] { return finalize_worktree(*state, HandoffRig::input(A::Push)); });
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(finalized->changed_paths.size(), 201u);
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
}

}  // namespace
