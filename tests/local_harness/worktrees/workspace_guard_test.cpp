// Host git never runs a program that a confined agent planted in its own
// workspace. For each setting of the table, a fixture agent (under the Devin
// sandbox where this machine can confine) plants it with a marker program
// inside its worktree; then every host road that runs git there is driven on
// that workspace. Each road either refuses with the setting's name or runs
// git with the setting pinned away; the marker never appears.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <future>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/remove_tree.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/proofs/disk_space.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/draft_pr.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/git_snapshot.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"
#include "support/task_record.hpp"

namespace workspace_guard_test {
namespace {

using namespace local_harness;
using namespace std::chrono_literals;
using testing_support::make_temp_dir;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

constexpr const char* kNoEvidence =
    "remove local files requires an unchanged durable checkpoint, an unchanged pushed HEAD, or clean unstarted "
    "workspace proof";
const std::string kStale(64, '0');

std::string refusal(const std::string& key) {
  return "worktree Git configuration sets " + key + "; refusing host-owned Git";
}

// What the agent plants (see git-plant-agent) and what every road answers:
// the refusal naming the setting, or nothing where git runs with the setting
// pinned away (or never reaches it) and the roads go on as usual.
struct Planting {
  std::string where;
  std::string attributes;
  std::vector<std::string> settings;  // key, value, key, value, ...
  std::string refusal;
};
void PrintTo(const Planting& p, std::ostream* os) { *os << p.where << " " << p.settings[0]; }

class GuardRig : public testing::Test {
 protected:
  void SetUp() override {
    make_repo(checkout);
    base_sha = must_sh("git -C " + quoted(checkout) + " rev-parse HEAD").substr(0, 40);
    set_disk_space_probe([](const fs::path&) -> Result<DiskSpace> { return DiskSpace{1 << 20, 1, "/"}; });
    set_mcp_broker_stopper([](std::string_view) {});
  }
  void TearDown() override {
    set_disk_space_probe({});
    set_mcp_broker_stopper({});
  }

  // A managed workspace of task `id` as the harness clones it, on its base.
  TaskHandle add_task(const std::string& id) {
    PersistedTask saved = worktree_tests::managed_task(checkout, base_sha, id);
    saved.exit_status = 0;
    return testing_support::insert_saved_task(state, std::move(saved));
  }

  // Runs the agent in the workspace, confined by the Devin profile when this
  // machine can confine, else as a plain process.
  void plant(const fs::path& ws, const Planting& p) {
    // The agent script is read from the sandbox's own temporary folder, a
    // write entry of the task: the checkout it comes from may lie under a
    // /tmp that the sandbox replaces with a private one.
    const fs::path script = temp_root / "git-plant-agent";
    fs::copy_file(testing_support::fixture_bin("git-plant-agent"), script, fs::copy_options::overwrite_existing);
    std::vector<std::string> agent = {"/bin/sh", script.string(), marker.string(), p.where, p.attributes};
    agent.insert(agent.end(), p.settings.begin(), p.settings.end());
    auto run = [&](std::vector<std::string> argv) {
      const std::string program = argv.front();
      proc::Command cmd(program, {argv.begin() + 1, argv.end()});
      cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", private_home.string()}};
      cmd.cwd = ws;
      cmd.out = proc::Stdio::Pipe;
      cmd.err = proc::Stdio::Pipe;
      auto out = proc::run(cmd, 120s);
      if (!out) throw std::runtime_error("the agent did not run: " + out.error().detail);
      return *out;
    };
    DevinRuntimeIsolation iso{private_home, temp_root, proxy};
    auto profile = write_devin_sandbox_profile(iso, ws, false);
    ASSERT_TRUE(profile) << profile.error();
    std::vector<std::string> confined = {(fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox").string(), "-f",
                                         profile->string()};
    confined.insert(confined.end(), agent.begin(), agent.end());
    auto out = run(confined);
    if (out.status.code() == 125) out = run(agent);  // this machine cannot confine
    ASSERT_TRUE(out.status.success()) << out.out << out.err;
    ASSERT_FALSE(fs::exists(marker)) << "the agent itself wrote the marker";
  }

  // The durable mark of a stale artifact of the task, said uploaded: its
  // error, or nothing.
  std::string mark_stale_artifact(const TaskHandle& task, const std::string& id) {
    (**task->pending_checkpoint_artifacts.lock())[std::string(64, 'b')] = {base_sha, base_sha, kStale, true};
    auto marked =
        mark_durable_checkpoint(state, {id, std::string(36, 'a'), std::string(64, 'b'), base_sha, base_sha, true});
    return marked ? "" : marked.error();
  }

  // Finalization of the task into a prepared host commit: its error, or
  // nothing.
  std::string finalize_prepared(const std::string& id) {
    FinalizeWorktreeInput finalize;
    finalize.task_id = id;
    finalize.execution_binding = worktree_tests::sealed_binding();
    finalize.commit_identity = GitHubCommitIdentity{12345, "octo-cat"};
    finalize.action = FinalizeWorktreeAction::Prepare;
    auto finalized = finalize_worktree(state, finalize);
    return finalized ? "" : finalized.error();
  }

  fs::path base = make_temp_dir("guard");
  fs::path checkout = base / "checkout";
  fs::path marker = base / "marker";
  fs::path private_home = make_temp_dir("devin-home");
  fs::path temp_root = make_temp_dir("devin-tmp");
  std::shared_ptr<opencode_egress::ProxyInner> proxy = *opencode_egress::start_devin_egress_proxy();
  std::string base_sha;
  LocalHarnessState state;
};

class WorkspaceGuard : public GuardRig, public testing::WithParamInterface<Planting> {};

using S = std::vector<std::string>;
const std::vector<Planting> kPlantings = {
    {"local", "* filter=x", S{"filter.x.clean", "PROG"}, refusal("filter.x.clean")},
    {"local", "* filter=x", S{"filter.x.smudge", "PROG"}, refusal("filter.x.smudge")},
    {"local", "* filter=x", S{"filter.x.process", "PROG"}, refusal("filter.x.process")},
    {"local", "* diff=x", S{"diff.x.textconv", "PROG"}, refusal("diff.x.textconv")},
    {"local", "* diff=x", S{"diff.x.command", "PROG"}, refusal("diff.x.command")},
    {"local", "", S{"diff.external", "PROG"}, refusal("diff.external")},
    {"local", "* merge=x", S{"merge.x.driver", "PROG"}, refusal("merge.x.driver")},
    {"local", "", S{"core.pager", "PROG"}, refusal("core.pager")},
    {"local", "", S{"pager.status", "PROG"}, refusal("pager.status")},
    {"local", "", S{"core.sshCommand", "PROG"}, refusal("core.sshcommand")},
    {"local", "", S{"core.askPass", "PROG"}, refusal("core.askpass")},
    {"local", "", S{"core.editor", "PROG"}, refusal("core.editor")},
    {"local", "", S{"sequence.editor", "PROG"}, refusal("sequence.editor")},
    {"local", "", S{"core.gitProxy", "PROG"}, refusal("core.gitproxy")},
    {"local", "", S{"core.alternateRefsCommand", "PROG"}, refusal("core.alternaterefscommand")},
    {"local", "", S{"gpg.program", "PROG", "commit.gpgSign", "true"}, refusal("gpg.program")},
    {"local", "", S{"credential.helper", "!PROG"}, refusal("credential.helper")},
    {"local", "", S{"remote.origin.uploadpack", "PROG"}, refusal("remote.origin.uploadpack")},
    {"local", "", S{"remote.origin.receivepack", "PROG"}, refusal("remote.origin.receivepack")},
    {"local", "", S{"protocol.ext.allow", "always", "remote.x.url", "ext::PROG"}, refusal("protocol.ext.allow")},
    {"local", "", S{"submodule.recurse", "true"}, refusal("submodule.recurse")},
    {"local", "", S{"core.worktree", "../.."}, refusal("core.worktree")},
    // Switches that start nothing while off pass, in each spelling git reads
    // as false.
    {"local", "",
     S{"commit.gpgSign", "false", "tag.gpgSign", "NO", "push.gpgSign", "off", "push.recurseSubmodules", "0",
       "submodule.recurse", ""},
     ""},
    {"worktree", "* filter=x", S{"filter.x.clean", "PROG"}, refusal("filter.x.clean")},
    {"include", "* filter=y", S{"filter.y.clean", "PROG"}, refusal("include.path")},
    {"includeif", "* filter=y", S{"filter.y.clean", "PROG"}, refusal("includeif.gitdir:/.path")},
    {"nested", "* filter=x", S{"filter.x.clean", "PROG"},
     "worktree Git configuration of nested repository nested sets filter.x.clean; refusing host-owned Git"},
    // Pinned on every host git: the workspace's own value never counts (nor do
    // the hooks that every row plants in .git/hooks).
    {"local", "", S{"core.fsmonitor", "PROG"}, ""},
    {"local", "", S{"core.hooksPath", "HOOKS"}, ""},
    // Host git runs only built-in commands, which no alias can replace.
    {"local", "", S{"alias.status", "!PROG", "alias.add", "!PROG"}, ""},
};

TEST_P(WorkspaceGuard, NoHostRoadRunsAPlantedProgram) {
  const Planting& row = GetParam();
  const std::string id = "t1";
  TaskHandle task = add_task(id);
  const fs::path ws = task->worktree_path;
  plant(ws, row);
  testing_support::write_text(ws / "file.txt", "changed\n");
  const bool refused = !row.refusal.empty();
  auto expect = [&](const std::string& road, const std::string& error, const std::string& otherwise) {
    EXPECT_EQ(error, refused ? row.refusal : otherwise) << road;
    EXPECT_FALSE(fs::exists(marker)) << road;
    std::error_code ec;
    fs::remove(marker, ec);
  };

  auto built = build_workspace_checkpoint(state, id);
  expect("checkpoint build", built ? "" : built.error(), "");

  expect("durable mark", mark_stale_artifact(task, id), "workspace changed after the checkpoint artifact was built");
  expect("finalize", finalize_prepared(id), "");

  auto plain = remove_local_task_files(state, id, false);
  expect("plain removal", plain ? "" : plain.error(), kNoEvidence);

  **task->durable_checkpoint.lock() = DurableCheckpointProof{std::string(36, 'a'), base_sha, kStale};
  auto by_checkpoint = remove_local_task_files(state, id, false);
  expect("checkpoint removal", by_checkpoint ? "" : by_checkpoint.error(), kNoEvidence);

  ASSERT_TRUE(sweep_managed_worktrees(state));
  EXPECT_TRUE(fs::exists(ws / ".planted-program")) << "the sweep deleted a workspace";

  // An unchanged checkpoint lets the collector remove what it can prove;
  // a refused workspace is skipped and stays.
  if (!refused) {
    auto digest = workspace_state_digest(ws);
    ASSERT_TRUE(digest) << digest.error();
    **task->durable_checkpoint.lock() = DurableCheckpointProof{std::string(36, 'a'), base_sha, *digest};
  }
  auto collected = garbage_collect_local_worktrees(state, {{id}});
  ASSERT_TRUE(collected) << collected.error();
  if (refused) {
    ASSERT_EQ(collected->skipped.size(), 1u);
    expect("collector", collected->skipped[0].reason, "");
    EXPECT_TRUE(collected->removed_task_ids.empty());
    EXPECT_TRUE(fs::exists(ws / ".planted-program"));
    EXPECT_TRUE(state.get_task(id));
  } else {
    EXPECT_EQ(collected->removed_task_ids, std::vector<std::string>{id});
    EXPECT_FALSE(fs::exists(ws));
  }
  EXPECT_FALSE(fs::exists(marker)) << "collector";
}

TEST(WorkspaceGuardKeys, RefusedAndKeptKeys) {
  // Beside the table above: the rest of the refused set, case as git lists
  // it or not, and what the harness itself writes into a workspace.
  for (std::string_view key :
       {"http.proxy", "http.https://x.example.extraheader", "url.x.insteadof", "url.x.pushinsteadof",
        "remote.origin.pushurl", "remote.origin.proxy", "remote.origin.vcs", "commit.gpgsign", "tag.gpgSign",
        "push.gpgsign", "push.recurseSubmodules", "gpg.ssh.program", "credential.https://x.example.helper",
        "includeIf.onbranch:main.path", "FILTER.lfs.CLEAN", "protocol.allow", "core.sshcommand",
        "lfs.extension.x.clean", "lfs.extension.x.smudge", "lfs.customtransfer.x.path", "lfs.standalonetransferagent",
        "lfs.https://x.example/.standalonetransferagent", "lfs.url", "LFS.PushUrl", "lfs.storage",
        "remote.origin.lfsurl", "remote.origin.lfspushurl"})
    EXPECT_TRUE(is_refused_workspace_config_key(key)) << key;
  for (std::string_view key :
       {"core.hookspath", "core.fsmonitor", "core.bare", "core.repositoryformatversion", "core.filemode",
        "extensions.worktreeconfig", "remote.origin.url", "remote.origin.fetch", "branch.tessivar-local-t1.remote",
        "user.name", "alias.st", "diff.renames", "merge.conflictstyle", "submodule.x.url", "filter",
        "lfs.repositoryformatversion", "lfs.https://x.example/o/r.git/info/lfs.access", "lfs.locksverify", ""})
    EXPECT_FALSE(is_refused_workspace_config_key(key)) << key;
}

TEST(WorkspaceGuardKeys, SwitchesPassOnlyWhenGitReadsThemAsOff) {
  using V = std::optional<std::string_view>;
  for (std::string_view key :
       {"commit.gpgSign", "tag.gpgsign", "PUSH.GPGSIGN", "push.recurseSubmodules", "submodule.recurse"}) {
    for (V off : {V("false"), V("False"), V("no"), V("OFF"), V("0"), V("")})
      EXPECT_FALSE(is_refused_workspace_config(key, off)) << key << "=" << *off;
    // No value at all is true; anything else may turn the program on.
    for (V on : {V(), V("true"), V("yes"), V("on"), V("1"), V("if-asked"), V("on-demand"), V("check"), V("nope")})
      EXPECT_TRUE(is_refused_workspace_config(key, on)) << key << "=" << on.value_or("(none)");
  }
  // Other refused keys stay refused whatever their value.
  for (std::string_view key : {"filter.x.clean", "core.pager", "gpg.program", "core.worktree"})
    EXPECT_TRUE(is_refused_workspace_config(key, V("false"))) << key;
  EXPECT_FALSE(is_refused_workspace_config("user.name", V("x")));
}

// Every file under a folder, by name and content.
std::string tree_listing(const fs::path& dir) {
  return must_sh("cd " + quoted(dir) +
                 " && find . -print | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum");
}

using WorkspaceGuardReplacedGit = GuardRig;

TEST_F(WorkspaceGuardReplacedGit, AReplacedGitIsRefusedOnEveryRoadAndTheUserDeletesTheWorkspace) {
  // The user's own repository, with work of the user's in it.
  const fs::path own = base / "own";
  make_repo(own);
  testing_support::write_text(own / "work.txt", "the user's own work\n");
  const fs::path own_git = fs::canonical(own / ".git");
  // Where host git would write through a planted link: the user's packed
  // refs, and the fan-out folder of the changed file's blob.
  must_sh("git -C " + quoted(own) + " pack-refs --all");
  const std::string fan_out = must_sh("printf 'changed\\n' | git hash-object --stdin").substr(0, 2);
  fs::create_directories(own_git / "objects" / fan_out);
  const std::string before = tree_listing(own);
  // A link from inside the workspace's .git to the same place in the user's.
  auto link_into_own = [&](const std::string& inside) {
    return [&, inside](const fs::path& ws) {
      fs::remove_all(ws / ".git" / inside);
      fs::create_symlink(own_git / inside, ws / ".git" / inside);
    };
  };
  struct Replacement {
    std::string name;
    std::function<void(const fs::path& ws)> replace;
    std::string why;
  };
  const Replacement replacements[] = {
      {"gitdir file",
       [&](const fs::path& ws) {
         fs::remove_all(ws / ".git");
         testing_support::write_text(ws / ".git", "gitdir: " + own_git.string() + "\n");
       },
       ".git is not a directory"},
      {"link",
       [&](const fs::path& ws) {
         fs::remove_all(ws / ".git");
         fs::create_symlink(own_git, ws / ".git");
       },
       ".git is a link"},
      {"common directory",
       [&](const fs::path& ws) { testing_support::write_text(ws / ".git" / "commondir", own_git.string() + "\n"); },
       "Git resolves it to " + own_git.string()},
      {"missing", [&](const fs::path& ws) { fs::remove_all(ws / ".git"); }, ".git is missing"},
      // A real .git with a link inside: git would write refs or objects
      // through it into the user's repository.
      {"refs/heads link", link_into_own("refs/heads"), ".git/refs/heads is a link"},
      {"fan-out link", link_into_own("objects/" + fan_out), ".git/objects/" + fan_out + " is a link"},
      {"packed-refs link", link_into_own("packed-refs"), ".git/packed-refs is a link"},
      {"HEAD link", link_into_own("HEAD"), ".git/HEAD is a link"},
      // Folders nested too deep to be walked for links (and whose paths no
      // call could open whole): refused, never an error that blocks removal.
      {"deep folders", [](const fs::path& ws) { testing_support::make_folder_chain(ws / ".git", 2500); },
       ".git nests folders more than " + std::to_string(files::kMaxLinkWalkDepth) + " deep"},
  };
  int n = 0;
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.name);
    const std::string id = "r" + std::to_string(++n);
    TaskHandle task = add_task(id);
    const fs::path ws = task->worktree_path;
    **task->command.lock() = "devin";
    testing_support::write_text(ws / "file.txt", "changed\n");
    r.replace(ws);
    const std::string refused =
        "task workspace " + ws.string() + " has no Git directory of its own (" + r.why + "); refusing host-owned Git";
    const std::string unproven = "task workspace " + ws.string() + " has no Git directory of its own (" + r.why +
                                 "), so nothing shows that removing it would lose no work; copy what you need out "
                                 "of the folder, delete the folder yourself, then remove the task again to forget it";

    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), refused) << "checkpoint build";
    EXPECT_EQ(mark_stale_artifact(task, id), refused) << "durable mark";
    EXPECT_EQ(finalize_prepared(id), refused) << "finalize";
    **task->finalized.lock() =
        FinalizeWorktreeOutput{id, LocalExecutionMode::Artifact, base_sha, base_sha, "tessivar-local-" + id, {}, true};
    auto pr = open_host_draft_pr(state, {id, "t", std::nullopt, std::nullopt});
    EXPECT_EQ(pr ? "" : pr.error(), refused) << "draft pull request";
    **task->durable_checkpoint.lock() = DurableCheckpointProof{std::string(36, 'a'), base_sha, kStale};
    auto collected = garbage_collect_local_worktrees(state, {{id}});
    ASSERT_TRUE(collected) << collected.error();
    ASSERT_EQ(collected->skipped.size(), 1u);
    EXPECT_EQ(collected->skipped[0].reason, unproven) << "collector";
    ASSERT_TRUE(sweep_managed_worktrees(state));
    EXPECT_TRUE(fs::exists(ws / "file.txt"));

    // Nor does a removal the user asks for delete it: without git there is
    // no evidence. The user deletes the folder, and the task is forgotten.
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(), unproven) << "removal";
    EXPECT_EQ(testing_support::read_text(ws / "file.txt"), "changed\n");
    EXPECT_EQ(tree_listing(own), before);
    ASSERT_TRUE(files::remove_tree(ws));
    auto forgotten = remove_local_worktree(state, {id, std::nullopt, std::nullopt, false, true});
    EXPECT_EQ(forgotten ? *forgotten : forgotten.error(), "pruned");
    EXPECT_FALSE(state.get_task(id));
  }
}

TEST_F(WorkspaceGuardReplacedGit, AnOrdinaryCloneWithPacksAndLooseObjectsPasses) {
  TaskHandle task = add_task("c1");
  const fs::path ws = task->worktree_path;
  // A pack of its own history, a loose object and a loose ref beside it, and
  // a hook linked in as project set-up scripts do (host git never runs it).
  must_sh("cd " + quoted(ws) + " && git repack -q -a -d && printf 'loose\\n' | git hash-object -w --stdin" +
          " && git tag kept && ln -s ../../scripts/pre-commit .git/hooks/pre-commit");
  ASSERT_NE(must_sh("find " + quoted(ws / ".git" / "objects" / "pack") + " -name '*.pack'"), "");
  ASSERT_NE(must_sh("find " + quoted(ws / ".git" / "objects") + " -path '*/objects/[0-9a-f][0-9a-f]/*'"), "");
  testing_support::write_text(ws / "file.txt", "changed\n");
  auto built = build_workspace_checkpoint(state, "c1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->head_sha, must_sh("git -C " + quoted(ws) + " rev-parse HEAD").substr(0, 40));
}

// Replaces the nested repository's refs/heads with a link to `own`'s; the
// guard's refusal of it.
std::string link_nested_heads(const fs::path& ws, const fs::path& own) {
  fs::remove_all(ws / "nested" / ".git" / "refs" / "heads");
  fs::create_symlink(own / ".git" / "refs" / "heads", ws / "nested" / ".git" / "refs" / "heads");
  return "worktree nested repository nested keeps a link in its Git directory at " +
         (fs::canonical(ws) / "nested/.git/refs/heads").string() + "; refusing host-owned Git";
}

TEST(WorkspaceGuardNesting, ALinkOrDeepFoldersInANestedRepositorysGitDirectoryAreRefused) {
  const fs::path base = make_temp_dir("nested-link");
  const fs::path ws = base / "ws", own = base / "own";
  make_repo(ws);
  make_repo(own);
  make_repo(ws / "nested");
  must_sh("cd " + quoted(ws) + " && git update-index --add --cacheinfo 160000,$(git -C nested rev-parse HEAD),nested");
  ASSERT_TRUE(guard_workspace_git(ws));
  // A nested repository with its own .git in the working tree: folders there
  // nested too deep to walk are refused, not an error.
  testing_support::make_folder_chain(ws / "nested" / ".git", 2500);
  auto deep = guard_workspace_git(ws);
  EXPECT_EQ(deep ? "" : deep.error(),
            "worktree nested repository nested keeps folders nested more than 128 deep in its "
            "Git directory at " +
                (fs::canonical(ws) / "nested/.git").string() + "; refusing host-owned Git");
  ASSERT_TRUE(files::remove_tree(ws / "nested" / ".git" / "d"));
  const std::string refusal = link_nested_heads(ws, own);
  auto guarded = guard_workspace_git(ws);
  EXPECT_EQ(guarded ? "" : guarded.error(), refusal);
  // One that keeps it inside the workspace's .git, as a submodule does.
  must_sh("cd " + quoted(ws) + " && mkdir -p .git/modules && mv nested/.git .git/modules/nested" +
          " && echo 'gitdir: ../.git/modules/nested' > nested/.git");
  guarded = guard_workspace_git(ws);
  EXPECT_EQ(guarded ? "" : guarded.error(),
            "task workspace " + ws.string() +
                " has no Git directory of its own (.git/modules/nested/refs/heads is a link); refusing host-owned Git");
}

TEST(WorkspaceGuardNesting, ANestedRepositoryTrackedOnlyAtAConflictsLaterStageIsGuarded) {
  const fs::path base = make_temp_dir("nested-stage");
  const fs::path ws = base / "ws", own = base / "own";
  make_repo(ws);
  make_repo(own);
  make_repo(ws / "nested");
  // A merge left "nested" a file on one side and a repository on the other.
  must_sh("cd " + quoted(ws) + " && blob=$(printf 'x\\n' | git hash-object -w --stdin)" +
          " && printf '100644 %s 1\\tnested\\n160000 %s 3\\tnested\\n' $blob $(git -C nested rev-parse HEAD)" +
          " | git update-index --index-info");
  const std::string refusal = link_nested_heads(ws, own);
  auto guarded = guard_workspace_git(ws);
  EXPECT_EQ(guarded ? "" : guarded.error(), refusal);
}

// A FIFO in place of `path`, the file kept aside; undone by unmake_fifo.
void make_fifo(const fs::path& path) {
  if (fs::exists(fs::symlink_status(path))) fs::rename(path, path.string() + ".kept");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}
void unmake_fifo(const fs::path& path) {
  fs::remove(path);
  if (fs::exists(fs::symlink_status(path.string() + ".kept"))) fs::rename(path.string() + ".kept", path);
}

// Every git runs within a short limit while it lives.
struct ShortGitLimit {
  ShortGitLimit() { set_git_time_limit_override_for_tests(3); }
  ~ShortGitLimit() { set_git_time_limit_override_for_tests(std::nullopt); }
};

using WorkspaceGuardFifo = GuardRig;

TEST_F(WorkspaceGuardFifo, AFifoWhereHostGitReadsIsRefusedBeforeAnyGitStarts) {
  // git opens a FIFO and waits for a writer that never comes. Were any git
  // started, it would run into this limit instead of answering the refusal.
  ShortGitLimit limit;
  const std::string id = "f1";
  TaskHandle task = add_task(id);
  const fs::path ws = task->worktree_path;
  const fs::path f = ws / "f";
  testing_support::write_text(ws / "file.txt", "changed\n");
  const std::string waits = ", on which host Git would wait";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string why;
    // The refusal that names the file in the workspace's own .git; none: the
    // .git is not its own.
    std::string own = "";
  };
  const std::string holds = "task workspace " + ws.string() + " holds ";
  const std::string deletes = waits + "; delete it, then retry";
  const std::string includes_f =
      "task workspace " + ws.string() + ": .git/config includes " + f.string() + ", a FIFO" + waits;
  auto config = [&](const std::string& key, const std::string& value) {
    return [&, key, value] {
      must_sh("git -C " + quoted(ws) + " config " + quoted(fs::path(key)) + " " + quoted(fs::path(value)));
      make_fifo(f);
    };
  };
  auto unconfig = [&](const std::string& key) {
    return [&, key] {
      unmake_fifo(f);
      must_sh("git -C " + quoted(ws) + " config --unset " + quoted(fs::path(key)));
    };
  };
  const Case cases[] = {
      {"HEAD", [&] { make_fifo(ws / ".git/HEAD"); }, [&] { unmake_fifo(ws / ".git/HEAD"); },
       ".git/HEAD is a FIFO" + waits, holds + ".git/HEAD, a FIFO where Git reads" + deletes},
      {"index", [&] { make_fifo(ws / ".git/index"); }, [&] { unmake_fifo(ws / ".git/index"); },
       ".git/index is a FIFO" + waits, holds + ".git/index, a FIFO where Git reads" + deletes},
      {"the task branch's ref", [&] { make_fifo(ws / ".git/refs/heads/tessivar-local-f1"); },
       [&] { unmake_fifo(ws / ".git/refs/heads/tessivar-local-f1"); },
       ".git/refs/heads/tessivar-local-f1 is a FIFO" + waits,
       holds + ".git/refs/heads/tessivar-local-f1, a FIFO where Git reads" + deletes},
      {"an include", config("include.path", f.string()), unconfig("include.path"),
       ".git/config includes " + f.string() + ", a FIFO" + waits,
       includes_f + "; delete " + f.string() + ", then retry"},
      {"a relative conditional include", config("includeIf.gitdir:/.path", "../f"), unconfig("includeIf.gitdir:/.path"),
       ".git/config includes " + f.string() + ", a FIFO" + waits,
       includes_f + "; delete " + f.string() + ", then retry"},
      {"an include of a FIFO outside the workspace",
       [&] {
         must_sh("git -C " + quoted(ws) + " config include.path " + quoted(base / "elsewhere"));
         make_fifo(base / "elsewhere");
       },
       [&] {
         unmake_fifo(base / "elsewhere");
         must_sh("git -C " + quoted(ws) + " config --unset include.path");
       },
       ".git/config includes " + (base / "elsewhere").string() + ", a FIFO" + waits,
       "task workspace " + ws.string() + ": .git/config includes " + (base / "elsewhere").string() + ", a FIFO" +
           waits + "; remove that include from .git/config, then retry"},
      {"a linked exclude file",
       [&] {
         make_fifo(f);
         fs::rename(ws / ".git/info/exclude", ws / ".git/info/exclude.kept");
         fs::create_symlink(f, ws / ".git/info/exclude");
       },
       [&] {
         fs::remove(ws / ".git/info/exclude");
         fs::rename(ws / ".git/info/exclude.kept", ws / ".git/info/exclude");
         unmake_fifo(f);
       },
       ".git/info/exclude is a link to a FIFO" + waits,
       holds + ".git/info/exclude, a link to a FIFO where Git reads" + deletes},
      // git takes only line ends off a pointer file: the space is the
      // folder's name.
      {"a common directory whose name ends in a space",
       [&] {
         fs::create_directories(ws / "kept /objects");
         fs::create_directories(ws / "kept /refs");
         make_fifo(ws / "kept /config");
         testing_support::write_text(ws / ".git/commondir", "../kept \n");
       },
       [&] {
         fs::remove(ws / ".git/commondir");
         unmake_fifo(ws / "kept /config");
         fs::remove_all(ws / "kept ");
       },
       (ws / "kept /config").string() + " is a FIFO" + waits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string refused = !c.own.empty()
                                    ? c.own
                                    : "task workspace " + ws.string() + " has no Git directory of its own (" + c.why +
                                          "); refusing host-owned Git";
    auto snapshot = inspect_worktree_git_state(state, id);
    EXPECT_EQ(snapshot ? "" : snapshot.error(), refused) << "snapshot";
    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), refused) << "checkpoint build";
    EXPECT_EQ(mark_stale_artifact(task, id), refused) << "durable mark";
    EXPECT_EQ(finalize_prepared(id), refused) << "finalize";
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(),
              !c.own.empty() ? c.own
                             : "task workspace " + ws.string() + " has no Git directory of its own (" + c.why +
                                   "), so nothing shows that removing it would lose no work; copy what you need out "
                                   "of the folder, delete the folder yourself, then remove the task again to forget it")
        << "removal";
    c.undo();
  }
  // Undone, every road works again.
  auto snapshot = inspect_worktree_git_state(state, id);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->head_sha, base_sha);
  auto built = build_workspace_checkpoint(state, id);
  EXPECT_TRUE(built) << built.error();
}

TEST_F(WorkspaceGuardFifo, AFifoWhereGitWalksTheWorkTreeIsRefusedBeforeGitReadsIt) {
  // As above: a git that started would run into the short limit.
  ShortGitLimit limit;
  const std::string id = "w1";
  TaskHandle task = add_task(id);
  const fs::path ws = task->worktree_path;
  testing_support::write_text(ws / "file.txt", "changed\n");
  testing_support::write_text(ws / "sub" / "notes.md", "new\n");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string place;  // as the refusal names it
  };
  const Case cases[] = {
      {"a .gitignore in a folder", [&] { make_fifo(ws / "sub/.gitignore"); }, "sub/.gitignore"},
      {"the top's .gitattributes", [&] { make_fifo(ws / ".gitattributes"); }, ".gitattributes"},
      {"HEAD of an untracked nested repository",
       [&] {
         make_repo(ws / "nested");
         make_fifo(ws / "nested/.git/HEAD");
       },
       "nested/.git/HEAD"},
      {"an untracked nested repository's .git",
       [&] {
         fs::create_directories(ws / "nested");
         make_fifo(ws / "nested/.git");
       },
       "nested/.git"},
      {"HEAD of the Git directory a nested gitdir file names",
       [&] {
         make_repo(ws / "nested");
         fs::rename(ws / "nested/.git", ws / "kept-git");
         testing_support::write_text(ws / "nested/.git", "gitdir: ../kept-git\n");
         make_fifo(ws / "kept-git/HEAD");
       },
       "kept-git/HEAD"},
      {"HEAD of a Git directory whose name ends in a space",
       [&] {
         make_repo(ws / "nested");
         fs::rename(ws / "nested/.git", ws / "kept-git ");
         testing_support::write_text(ws / "nested/.git", "gitdir: ../kept-git \n");
         make_fifo(ws / "kept-git /HEAD");
       },
       "kept-git /HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string refused =
        "workspace holds " + c.place + ", a FIFO where Git reads, on which host Git would wait; delete it, then retry";
    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), refused) << "checkpoint build";
    EXPECT_EQ(mark_stale_artifact(task, id), refused) << "durable mark";
    EXPECT_EQ(finalize_prepared(id), refused) << "finalize";
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(), refused) << "removal";
    EXPECT_TRUE(fs::exists(ws / "sub/notes.md") && fs::exists(fs::symlink_status(ws / c.place))) << "removal";
    **task->finalized.lock() =
        FinalizeWorktreeOutput{id, LocalExecutionMode::Artifact, base_sha, base_sha, "tessivar-local-" + id, {}, true};
    auto pr = open_host_draft_pr(state, {id, "t", std::nullopt, std::nullopt});
    EXPECT_EQ(pr ? "" : pr.error(), refused) << "draft pull request";
    **task->finalized.lock() = std::nullopt;
    for (const char* made : {"sub/.gitignore", ".gitattributes", "nested", "kept-git", "kept-git "})
      fs::remove_all(ws / made);
  }
  // Below folders too deep for the walk, git walks where nothing was looked
  // at.
  make_fifo(testing_support::make_folder_chain(ws / "sub", files::kMaxLinkWalkDepth + 1) / ".gitignore");
  std::string too_deep = "sub";
  for (size_t i = 0; i < files::kMaxLinkWalkDepth; ++i) too_deep += "/d";
  auto refused = build_workspace_checkpoint(state, id);
  EXPECT_EQ(refused ? "" : refused.error(), "workspace nests folders more than 128 deep at " +
                                                too_deep.substr(0, 120) +
                                                "…; move what they hold to a shallower path or delete them, then retry");
  ASSERT_TRUE(files::remove_tree(ws / "sub/d"));
  // git opens .gitignore without following a link: one that leads to a FIFO
  // holds nothing.
  make_fifo(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", ws / "sub/.gitignore");
  auto built = build_workspace_checkpoint(state, id);
  EXPECT_TRUE(built) << built.error();
}

TEST_F(WorkspaceGuardFifo, TheSnapshotLooksAtGitmodulesBeforeItComparesCommits) {
  ShortGitLimit limit;
  TaskHandle task = add_task("m1");
  const fs::path ws = task->worktree_path;
  // The agent's commit adds a submodule: git reads .gitmodules comparing it
  // with the base.
  must_sh("cd " + quoted(ws) + " && git update-index --add --cacheinfo 160000," + base_sha +
          ",lib && git -c user.name=A -c user.email=a@example.invalid commit -q -m lib");
  make_fifo(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", ws / ".gitmodules");
  auto snapshot = inspect_worktree_git_state(state, "m1");
  EXPECT_EQ(snapshot ? "" : snapshot.error(),
            "workspace holds .gitmodules, a link to a FIFO where Git reads, on which host Git would wait; delete it, "
            "then retry");
  fs::remove(ws / ".gitmodules");
  snapshot = inspect_worktree_git_state(state, "m1");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->changed_paths, std::vector<std::string>{"lib"});
}

using WorkspaceGuardCost = GuardRig;

// Appends `bytes` of ordinary settings to the file.
void grow_config(const fs::path& config, size_t bytes) {
  std::string text = "[custom]\n";
  for (size_t i = 0; text.size() < bytes; ++i) text += "\tkey" + std::to_string(i) + " = value\n";
  text.resize(bytes);
  std::ofstream(config, std::ios::app) << text;
}

// What a workspace gives host git to read, whose reading would run away: an
// ignore or attribute pattern whose wildcards git's matcher tries at every
// place of a long name, a configuration far larger than any ordinary one,
// wherever git reads it (the workspace's Git directory, a folder of the work
// tree, a nested repository). Every road refuses before git reads it, naming
// the file, the line and the way out (how soon: bench/, RunawayPatternRoads).
// Ordinary patterns pass.
TEST_F(WorkspaceGuardCost, WhatGitWouldReadAtRunawayCostIsRefusedOnEveryRoad) {
  const std::string id = "c1";
  TaskHandle task = add_task(id);
  const fs::path ws = task->worktree_path;
  testing_support::write_text(ws / "file.txt", "changed\n");
  // An untracked file whose name the patterns below nearly match.
  testing_support::write_text(ws / (std::string(60, 'a') + "b2"), "new\n");
  const auto pattern = [](int line, int wildcards) {
    return " holds at line " + std::to_string(line) + " a pattern with " + std::to_string(wildcards) +
           " '*' wildcards, more than the 6 host Git matches in bounded time; remove that pattern or give it at "
           "most 6 wildcards, then retry";
  };
  const std::string own = "task workspace " + ws.string() + ": ";
  const std::string nested_dir = (fs::canonical(ws) / "nested/.git").string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"the workspace's exclude file",
       [&] { testing_support::write_text(ws / ".git/info/exclude", "*.log\n**/*a*a*a*a*a*a*a*a*a*b1\n"); },
       own + ".git/info/exclude" + pattern(2, 11)},
      {"a .gitignore in a folder",
       [&] { testing_support::write_text(ws / "sub/.gitignore", "# notes\n\n**/*a*a*a*a*a*a*a*a*b1\n"); },
       "workspace holds sub/.gitignore, which" + pattern(3, 10)},
      {"the workspace's attributes file",
       [&] { testing_support::write_text(ws / ".git/info/attributes", "**/*a*a*a*a*a*a*b1 diff\n"); },
       own + ".git/info/attributes" + pattern(1, 8)},
      {"a quoted pattern in a .gitattributes",
       [&] { testing_support::write_text(ws / ".gitattributes", "*.png binary\n\"*a *a*a*a*a*a*b1\" -text\n"); },
       "workspace holds .gitattributes, which" + pattern(2, 7)},
      // Of few, long patterns: many short ones cost more to match than
      // their size (pattern_cost_test.cpp).
      {"ignore files past 16 MiB together, none past 1 MiB",
       [&] {
         std::string lines;
         for (int i = 0; lines.size() < 1'000'000; ++i)
           lines += "x" + std::to_string(i) + std::string(1000, 'y') + "\n";
         lines.resize(1'000'000);
         fs::path folder = ws;
         for (int i = 0; i < 17; ++i, folder /= "p") testing_support::write_text(folder / ".gitignore", lines);
       },
       "workspace holds p/p/p/p/p/p/p/p/p/p/p/p/p/p/p/p/.gitignore, which brings the ignore and attribute files of "
       "the workspace to 17000000 bytes, more than the 16777216 host Git reads of them together; shorten them, then "
       "retry"},
      {"a large configuration", [&] { grow_config(ws / ".git/config", size_t{29} << 20); },
       own + ".git/config is " + std::to_string(fs::file_size(ws / ".git/config") + (size_t{29} << 20)) +
           " bytes, more than the 1048576 bytes host Git reads of such a file; shorten it, then retry"},
      {"a large .gitmodules", [&] { grow_config(ws / ".gitmodules", size_t{2} << 20); },
       "workspace holds .gitmodules, which is " + std::to_string(size_t{2} << 20) +
           " bytes, more than the 1048576 bytes host Git reads of such a file; shorten it, then retry"},
      {"an attributes file the index holds and the disk does not",
       [&] {
         testing_support::write_text(ws / "sub/.gitattributes", "*a*a*a*a*a*a*b1 -text\n");
         must_sh("cd " + quoted(ws) + " && git add sub/.gitattributes && rm sub/.gitattributes");
       },
       "the workspace's index holds sub/.gitattributes, which Git reads as no file is on disk there, and which "
       "holds at line 1 a pattern with 7 '*' wildcards, more than the 6 host Git matches in bounded time; put the "
       "file back or remove it from the index, then retry"},
      {"a nested repository's exclude file",
       [&] {
         make_repo(ws / "nested");
         must_sh("cd " + quoted(ws) +
                 " && git update-index --add --cacheinfo 160000,$(git -C nested rev-parse HEAD),nested");
         testing_support::write_text(ws / "nested/.git/info/exclude", "*a*a*a*a*a*a*b1\n");
       },
       "worktree nested repository nested: " + nested_dir + "/info/exclude" + pattern(1, 7)},
  };
  const std::string kept_config = *files::read_regular(ws / ".git/config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), c.refusal) << "checkpoint build";
    EXPECT_EQ(mark_stale_artifact(task, id), c.refusal) << "durable mark";
    EXPECT_EQ(finalize_prepared(id), c.refusal) << "finalize";
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(), c.refusal) << "removal";
    EXPECT_TRUE(fs::exists(ws / "file.txt")) << "removal";
    // Undone.
    for (const char* made : {".git/info/exclude", ".git/info/attributes", ".git/info/sparse-checkout", "sub/.gitignore",
                             ".gitattributes", ".gitmodules", "nested", ".gitignore", "p"})
      fs::remove_all(ws / made);
    testing_support::write_text(ws / ".git/config", kept_config);
    must_sh("cd " + quoted(ws) + " && git rm -q --cached --ignore-unmatch nested sub/.gitattributes >/dev/null");
  }
  // Ordinary ignore and attribute files, of any size an ordinary project has.
  std::string ignored = "**/node_modules/**\n*.log\n.*.sw?\n**/build/**/*.js\n/dist/\n!keep.log\n\\*literal\n";
  for (int i = 0; ignored.size() < 200'000; ++i) ignored += "generated/file-" + std::to_string(i) + ".bin\n";
  testing_support::write_text(ws / ".gitignore", ignored);
  testing_support::write_text(ws / "sub/.gitattributes", "*.png binary\n**/*.min.js -diff\n[attr]big -diff -merge\n");
  testing_support::write_text(ws / ".git/info/exclude", "*~\n# *a*a*a*a*a*\n");
  // Host git reads no sparse-checkout patterns, whatever they hold.
  testing_support::write_text(ws / ".git/info/sparse-checkout", "/*\n*a*a*a*a*a*a*a*b1\n");
  grow_config(ws / ".git/config", 100'000);
  auto built = build_workspace_checkpoint(state, id);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete());
}

using WorkspaceGuardUnbounded = GuardRig;

// A workspace's diff driver with a pattern that takes git minutes on a line
// of "a"s: git would run it on every line before each change of a file the
// attributes give the driver. Every road refuses before any git diffs, and
// the other task's calls are answered meanwhile; a git that ran the pattern
// would run into the short limit instead.
TEST_F(WorkspaceGuardUnbounded, APatternOrAlgorithmOfTheWorkspacesIsRefusedBeforeHostGitRunsIt) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines.append(40, 'a').push_back('\n');
  testing_support::write_text(checkout / "file.txt", lines + "end\n");
  must_sh("cd " + quoted(checkout) + " && git commit -q -am 'lines of a'");
  base_sha = must_sh("git -C " + quoted(checkout) + " rev-parse HEAD").substr(0, 40);
  const std::string id = "p1";
  TaskHandle task = add_task(id);
  add_task("q1");
  const fs::path ws = task->worktree_path;
  testing_support::write_text(ws / "file.txt", lines + "changed\n");
  const std::string evil = R"((a*)*(a*)*(a*)*(a*)*\1\2\3\4b)";
  const auto in_ws = [&](const std::string& line) {
    return [&, line] { must_sh("cd " + quoted(ws) + " && " + line); };
  };
  const std::string pattern = ", a pattern host Git would run on the workspace's files; remove it from ";
  struct Case {
    std::string name;
    std::string attributes;  // .git/info/attributes
    std::function<void()> make, undo;
    std::string refused;  // none: git's own pattern, and the roads go on as usual
  };
  const Case cases[] = {
      {"a driver's pattern", "*.txt diff=x", in_ws("git config diff.x.xfuncname " + quoted(fs::path(evil))),
       in_ws("git config --unset diff.x.xfuncname"),
       "worktree Git configuration sets diff.x.xfuncname" + pattern + ".git/config, then retry"},
      {"a driver's basic pattern", "*.txt diff=Mine", in_ws("git config diff.Mine.funcname 'a*'"),
       in_ws("git config --unset diff.Mine.funcname"),
       "worktree Git configuration sets diff.Mine.funcname" + pattern + ".git/config, then retry"},
      {"git's own driver given a pattern", "*.txt diff=cpp",
       in_ws("git config extensions.worktreeConfig true && git config --worktree diff.cpp.xfuncname " +
             quoted(fs::path(evil))),
       in_ws("git config --worktree --unset diff.cpp.xfuncname"),
       "worktree Git configuration sets diff.cpp.xfuncname" + pattern + ".git/config.worktree, then retry"},
      {"a driver's algorithm", "*.txt diff=x", in_ws("git config diff.x.algorithm minimal"),
       in_ws("git config --unset diff.x.algorithm"),
       "worktree Git configuration sets diff.x.algorithm, a diff algorithm host Git would run on the workspace's "
       "files; remove it from .git/config, then retry"},
      {"a nested repository's pattern", "*.txt diff=x",
       in_ws("git init -q nested && git -C nested config diff.x.xfuncname " + quoted(fs::path(evil)) +
             " && git -C nested -c user.name=A -c user.email=a@example.invalid commit -q --allow-empty -m n" +
             " && git update-index --add --cacheinfo 160000,$(git -C nested rev-parse HEAD),nested"),
       in_ws("git rm -qf --cached nested && rm -rf nested"),
       "worktree Git configuration of nested repository nested sets diff.x.xfuncname" + pattern +
           "nested/.git/config, then retry"},
      // Newer git takes the attributes of that tree, which the look does
      // not count, for every path.
      {"attributes from a tree", "", in_ws("git config attr.tree HEAD"), in_ws("git config --unset attr.tree"),
       "worktree Git configuration sets attr.tree, with which host Git would take attributes from a tree rather "
       "than from the work tree; remove it from .git/config, then retry"},
      {"git's own pattern", "*.txt diff=cpp", [] {}, [] {}, ""},
  };
  // Every git runs within a short limit while it lives.
  ShortGitLimit limit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_text(ws / ".git/info/attributes", c.attributes + "\n");
    c.make();
    const bool refused = !c.refused.empty();
    // The durable mark runs on the thread that answers every call.
    auto marked = std::async(std::launch::async, [&] { return mark_stale_artifact(task, id); });
    auto other = inspect_worktree_git_state(state, "q1");
    EXPECT_TRUE(other) << other.error();
    EXPECT_EQ(marked.get(), refused ? c.refused : "workspace changed after the checkpoint artifact was built")
        << "durable mark";
    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), c.refused) << "checkpoint build";
    **task->durable_checkpoint.lock() = DurableCheckpointProof{std::string(36, 'a'), base_sha, kStale};
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(), refused ? c.refused : kNoEvidence) << "removal";
    **task->durable_checkpoint.lock() = std::nullopt;
    c.undo();
  }
}

using WorkspaceGuardBare = GuardRig;

// A workspace that git reads as bare has no work tree for any road: each
// says which file makes it so, before a git that would fail on its own
// words. The value git takes is the last one it lists.
TEST_F(WorkspaceGuardBare, ABareWorkspaceIsRefusedOnEveryRoad) {
  const std::string id = "b1";
  TaskHandle task = add_task(id);
  const fs::path ws = task->worktree_path;
  testing_support::write_text(ws / "file.txt", "changed\n");
  const auto in_ws = [&](const std::string& line) {
    return [&, line] { must_sh("cd " + quoted(ws) + " && " + line); };
  };
  struct Case {
    std::string name;
    std::function<void()> make, undo;
    std::string refused;  // none: the roads go on as usual
  };
  const Case cases[] = {
      {"the worktree's configuration",
       in_ws("git config extensions.worktreeConfig true && git config --worktree core.bare true"),
       in_ws("git config --worktree core.bare false"),
       "worktree Git configuration sets core.bare, so Git finds no work tree in the workspace; set it to false in "
       ".git/config.worktree, then retry"},
      {"set, then unset by a later file", in_ws("git config core.bare yes"), in_ws("git config core.bare false"), ""},
      {"a nested repository",
       in_ws("git init -q nested && git -C nested -c user.name=A -c user.email=a@example.invalid commit -q "
             "--allow-empty -m n && git update-index --add --cacheinfo 160000,$(git -C nested rev-parse HEAD),nested"
             " && git -C nested config core.bare true"),
       in_ws("git rm -qf --cached nested && rm -rf nested"),
       "worktree Git configuration of nested repository nested sets core.bare, so Git finds no work tree in it; set "
       "it to false in nested/.git/config, then retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const bool refused = !c.refused.empty();
    auto built = build_workspace_checkpoint(state, id);
    EXPECT_EQ(built ? "" : built.error(), c.refused) << "checkpoint build";
    EXPECT_EQ(mark_stale_artifact(task, id),
              refused ? c.refused : "workspace changed after the checkpoint artifact was built")
        << "durable mark";
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "" : removed.error(), refused ? c.refused : kNoEvidence) << "removal";
    if (refused) {
      EXPECT_EQ(finalize_prepared(id), c.refused) << "finalize";
    }
    c.undo();
  }
  EXPECT_EQ(finalize_prepared(id), "");
}

TEST(WorkspaceGuardNesting, AFifoInANestedRepositorysGitDirectoryIsRefusedBeforeGitEntersIt) {
  ShortGitLimit limit;
  const fs::path ws = make_temp_dir("nested-fifo") / "ws";
  make_repo(ws);
  make_repo(ws / "nested");
  must_sh("cd " + quoted(ws) + " && git update-index --add --cacheinfo 160000,$(git -C nested rev-parse HEAD),nested");
  ASSERT_TRUE(guard_workspace_git(ws));
  make_fifo(ws / "nested/.git/HEAD");
  auto guarded = guard_workspace_git(ws);
  EXPECT_EQ(guarded ? "" : guarded.error(),
            "worktree nested repository nested keeps its Git directory where host Git cannot read it safely (" +
                (fs::canonical(ws) / "nested/.git/HEAD").string() +
                " is a FIFO, on which host Git would wait); refusing host-owned Git");
  unmake_fifo(ws / "nested/.git/HEAD");
}

TEST(WorkspaceGuardNesting, ALoopOfNestedRepositoriesIsRefused) {
  // A gitlink whose folder is a link back to the workspace: git would step
  // into the workspace again and again.
  const fs::path ws = make_temp_dir("loop") / "ws";
  make_repo(ws);
  must_sh("cd " + quoted(ws) +
          " && git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),loop && ln -s . loop");
  EXPECT_EQ(guard_workspace_git(ws).error(),
            "worktree nests Git repositories more than 8 deep; refusing host-owned Git");
  must_sh("rm " + quoted(ws / "loop") + " && mkdir " + quoted(ws / "loop"));
  EXPECT_TRUE(guard_workspace_git(ws)) << "an unpopulated gitlink is not stepped into";
}

// A repository with one submodule, whose own remote the insteadOf rule
// reaches as a local bare repository (file transport allowed in HOME), with
// `extra` run in HOME's set-up before the submodule is added.
worktree_tests::HandoffRig submodule_rig(const std::function<void(worktree_tests::HandoffRig&)>& extra) {
  return worktree_tests::HandoffRig(LocalExecutionMode::Artifact, [&](worktree_tests::HandoffRig& r) {
    const fs::path lib = r.served / "o" / "lib";
    must_sh("git init -q --bare -b main " + quoted(lib));
    make_repo(r.base / "lib-work", lib.string());
    must_sh("cd " + quoted(r.base / "lib-work") + " && git push -q origin main");
    must_sh("git config --global protocol.file.allow always");
    extra(r);
    must_sh("cd " + quoted(r.checkout) + " && git submodule add -q https://github.com/o/lib lib" +
            " && git commit -q -m 'add lib' && git push -q origin main");
  });
}

TEST(WorkspaceGuardSubmodule, AMissionWithASubmoduleIsCheckpointedFinalizedAndRemoved) {
  // A template (in HOME's configuration) whose hook is a link, as git
  // copies into every Git directory it makes.
  auto rig = submodule_rig([](worktree_tests::HandoffRig& r) {
    const fs::path templates = r.base / "templates";
    fs::create_directories(templates / "hooks");
    fs::create_symlink("../../scripts/pre-commit", templates / "hooks" / "pre-commit");
    must_sh("git config --global init.templateDir " + quoted(templates));
  });
  const fs::path ws = rig.workspace;
  // What an agent does to build such a project.
  rig.sh_in_workspace("git submodule update --init -q");
  ASSERT_EQ(worktree_tests::git_out(ws / "lib", "config core.worktree"), "../../../lib");
  ASSERT_TRUE(fs::is_symlink(ws / ".git" / "modules" / "lib" / "hooks" / "pre-commit"));
  testing_support::write_text(ws / "file.txt", "changed\n");
  auto state = rig.restored();

  auto built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->exclusions.size(), 0u);

  // Only a Git directory's hooks folder is passed over: a link in a folder
  // merely named so is found, in the workspace's own Git directory or the
  // submodule's, even beside a HEAD (the submodule's reflog of HEAD) that
  // makes it look like one from the workspace's.
  const fs::path lib_git = fs::canonical(ws / ".git" / "modules" / "lib");
  ASSERT_TRUE(fs::is_regular_file(lib_git / "logs" / "HEAD"));
  const std::pair<fs::path, std::string> hooks_elsewhere[] = {
      {ws / ".git" / "refs" / "heads" / "hooks",
       "task workspace " + ws.string() +
           " has no Git directory of its own (.git/refs/heads/hooks/x is a link); refusing host-owned Git"},
      {lib_git / "refs" / "heads" / "hooks",
       "task workspace " + ws.string() +
           " has no Git directory of its own (.git/modules/lib/refs/heads/hooks/x is a link); refusing host-owned Git"},
      {lib_git / "logs" / "hooks", "worktree nested repository lib keeps a link in its Git directory at " +
                                       (lib_git / "logs/hooks/x").string() + "; refusing host-owned Git"},
  };
  for (const auto& [folder, error] : hooks_elsewhere) {
    fs::create_directories(folder);
    fs::create_symlink(rig.checkout / ".git" / "HEAD", folder / "x");
    auto guarded = guard_workspace_git(ws);
    EXPECT_EQ(guarded ? "" : guarded.error(), error) << folder;
    fs::remove_all(folder);
  }

  // core.worktree passes only where it names the submodule's own folder.
  fs::create_directories(ws / "other");
  const std::string moved =
      "worktree Git configuration of nested repository lib sets core.worktree; refusing "
      "host-owned Git";
  const std::pair<std::string, std::string> worktrees[] = {
      {"../../../lib/", ""},
      {(fs::canonical(ws) / "lib").string(), ""},
      {"../../..", moved},
      {"../../../other", moved},
      {"../../../lib/../lib", moved},
      {"/", moved},
  };
  for (const auto& [value, error] : worktrees) {
    must_sh("git -C " + quoted(ws / "lib") + " config core.worktree '" + value + "'");
    auto guarded = guard_workspace_git(ws);
    EXPECT_EQ(guarded ? "" : guarded.error(), error) << value;
  }
  must_sh("git -C " + quoted(ws / "lib") + " config core.worktree ../../../lib");
  fs::remove(ws / "other");

  // A planted filter inside the submodule is refused as before.
  must_sh("cd " + quoted(ws / "lib") + " && git config filter.x.clean cat && echo '* filter=x' > .gitattributes" +
          " && echo two > file.txt");
  auto filtered = build_workspace_checkpoint(*state, "t1");
  EXPECT_EQ(filtered ? "" : filtered.error(),
            "worktree Git configuration of nested repository lib sets filter.x.clean; refusing host-owned Git");
  must_sh("cd " + quoted(ws / "lib") + " && git config --unset filter.x.clean && rm .gitattributes" +
          " && git checkout -q -- file.txt");

  // So is a submodule whose Git directory lies outside the workspace.
  const std::string gitfile = testing_support::read_text(ws / "lib" / ".git");
  testing_support::write_text(ws / "lib" / ".git", "gitdir: " + (rig.checkout / ".git").string() + "\n");
  auto outside = guard_workspace_git(ws);
  EXPECT_EQ(outside ? "" : outside.error(),
            "worktree nested repository lib keeps its Git directory outside the workspace; refusing host-owned Git");
  testing_support::write_text(ws / "lib" / ".git", gitfile);

  auto finalized = finalize_worktree(*state, worktree_tests::HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_TRUE(finalized->pushed);
  EXPECT_EQ(finalized->changed_paths, std::vector<std::string>{"file.txt"});
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);

  auto removed = remove_local_task_files(*state, "t1", false);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(ws));
}

TEST(WorkspaceGuardTemplate, ATemplatesLinkedExcludeWithASubmoduleIsCheckpointedAndFinalized) {
  // The user's clone template links its exclude file and description from a
  // dotfiles folder, as dotfiles managers do; git copies the links into every
  // Git directory it makes, the submodule's among them.
  fs::path dotfiles;
  auto rig = submodule_rig([&](worktree_tests::HandoffRig& r) {
    dotfiles = r.base / "dotfiles";
    testing_support::write_text(dotfiles / "exclude", "*.log\n");
    testing_support::write_text(dotfiles / "description", "mine\n");
    const fs::path templates = r.base / "templates";
    fs::create_directories(templates / "info");
    fs::create_symlink(dotfiles / "exclude", templates / "info" / "exclude");
    fs::create_symlink(dotfiles / "description", templates / "description");
    must_sh("git config --global init.templateDir " + quoted(templates));
  });
  const fs::path ws = rig.workspace;
  rig.sh_in_workspace("git submodule update --init -q");
  ASSERT_TRUE(fs::is_symlink(ws / ".git/modules/lib/info/exclude"));
  ASSERT_TRUE(fs::is_symlink(ws / ".git/modules/lib/description"));
  // A tool links the workspace's own exclude file the same way.
  fs::remove(ws / ".git/info/exclude");
  fs::create_symlink(dotfiles / "exclude", ws / ".git/info/exclude");
  testing_support::write_text(ws / "file.txt", "changed\n");
  testing_support::write_text(ws / "debug.log", "ignored through the linked file\n");
  auto state = rig.restored();

  // Links where git writes stay refused, also an exclude file that is not a
  // Git directory's own, and the repository they lead into gains nothing.
  const fs::path other = rig.base / "other";
  make_repo(other);
  must_sh("git -C " + quoted(other) + " pack-refs --all && mkdir -p " + quoted(other / ".git/refs/heads/info"));
  const std::string before = tree_listing(other);
  const std::pair<std::string, std::string> refused[] = {
      {"refs/heads", ".git/refs/heads is a link"},
      {"objects", ".git/objects is a link"},
      {"modules/lib/refs/heads", ".git/modules/lib/refs/heads is a link"},
      {"refs/heads/info/exclude", ".git/refs/heads/info/exclude is a link"},
  };
  for (const auto& [place, why] : refused) {
    SCOPED_TRACE(place);
    const fs::path at = ws / ".git" / place;
    const fs::path kept = at.string() + ".kept";
    if (fs::exists(at)) fs::rename(at, kept);
    fs::create_directories(at.parent_path());
    fs::create_symlink(other / ".git" / (place == "modules/lib/refs/heads" ? "refs/heads" : place), at);
    const std::string error =
        "task workspace " + ws.string() + " has no Git directory of its own (" + why + "); refusing host-owned Git";
    auto built = build_workspace_checkpoint(*state, "t1");
    EXPECT_EQ(built ? "" : built.error(), error);
    auto finalized = finalize_worktree(*state, worktree_tests::HandoffRig::input(FinalizeWorktreeAction::Prepare));
    EXPECT_EQ(finalized ? "" : finalized.error(), error);
    fs::remove(at);
    if (fs::exists(kept)) fs::rename(kept, at);
    EXPECT_EQ(tree_listing(other), before);
  }

  auto built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete());
  EXPECT_TRUE(built->tracked_dirty);
  EXPECT_TRUE(built->approved_untracked_paths.empty());
  auto finalized = finalize_worktree(*state, worktree_tests::HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(finalized->changed_paths, std::vector<std::string>{"file.txt"});
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
}

// One test per planting, named after where it goes and its first key.
INSTANTIATE_TEST_SUITE_P(EachPlanting, WorkspaceGuard, testing::ValuesIn(kPlantings), [](const auto& info) {
  std::string name = info.param.where + "_";
  for (char c : info.param.settings[0])
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
});

}  // namespace
}  // namespace workspace_guard_test
