// Host git and a FIFO where it reads, through the real program. git opens a
// FIFO and waits until something writes to it; the workspace snapshot runs
// on the thread that answers every call, so a wait there would hold them
// all, and a git that waits must not outlive the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/http_test_server.hpp"
#include "support/task_record.hpp"

namespace host_git_waits_test {
namespace {

using namespace std::chrono_literals;
using testing_support::error_of;
using testing_support::HeadlessSession;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;

json::Value task_t1() { return json::obj({{"taskId", "t1"}}); }

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The processes other than `except` whose environment holds `entry`.
std::vector<int> processes_with_env(const std::string& entry, int except) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
    auto environ = files::read_regular(proc.path() / "environ");
    if (!environ) continue;
    for (std::string_view var : text::split(*environ, '\0'))
      if (var == entry) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(FifoWhereGitReads, AFifoWhereGitReadsHoldsNoCommand) {
  HandoffRig rig;
  const fs::path ws = rig.workspace;
  const fs::path f = ws / "f";
  const fs::path ref = ws / ".git/refs/heads" / rig.branch;
  auto fifo_at = [](const fs::path& path) {
    return [path] {
      fs::rename(path, path.string() + ".kept");
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
  };
  auto file_back = [](const fs::path& path) {
    return [path] {
      fs::remove(path);
      fs::rename(path.string() + ".kept", path);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string refused;
  };
  const std::string waits = ", on which host Git would wait";
  const std::string holds = "task workspace " + ws.string() + " holds ";
  const std::string deletes = " where Git reads" + waits + "; delete it, then retry";
  const Case cases[] = {
      {"an include",
       [&] {
         rig.sh_in_workspace("git config include.path " + quoted(f));
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       [&] {
         fs::remove(f);
         rig.sh_in_workspace("git config --unset include.path");
       },
       "task workspace " + ws.string() + ": .git/config includes " + f.string() + ", a FIFO" + waits + "; delete " +
           f.string() + ", then retry"},
      {"HEAD", fifo_at(ws / ".git/HEAD"), file_back(ws / ".git/HEAD"), holds + ".git/HEAD, a FIFO" + deletes},
      {"the index", fifo_at(ws / ".git/index"), file_back(ws / ".git/index"), holds + ".git/index, a FIFO" + deletes},
      {"the task branch's ref", fifo_at(ref), file_back(ref),
       holds + ".git/refs/heads/" + rig.branch + ", a FIFO" + deletes},
  };
  HeadlessSession app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string& refused = c.refused;
    const int snapshot = app.send(json::obj({{"cmd", "inspect_worktree_git_state"}, {"args", task_t1()}}));
    // Answered meanwhile, on the same thread.
    const json::Value roots = app.call("list_repo_roots");
    EXPECT_TRUE(roots.find("ok")) << roots.dump();
    EXPECT_EQ(error_of(app.answer(snapshot)), refused);
    EXPECT_EQ(error_of(app.call("build_workspace_checkpoint", task_t1())), refused);
    c.undo();
  }
  const json::Value snapshot = app.call("inspect_worktree_git_state", task_t1());
  EXPECT_EQ(testing_support::ok_of(snapshot).find("head_sha")->as_string(), rig.base_sha) << snapshot.dump();
}

// A store that keeps every checkpoint sent to it, and the program trusting
// it.
struct CheckpointStore {
  testing_support::HttpTestServer server{[](const testing_support::RecordedRequest&) {
                                           return testing_support::ScriptedResponse{200, "OK", {}, "stored"};
                                         },
                                         testing_support::HttpTestServer::Tls::On};
  std::string trust = "SSL_CERT_FILE=" + testing_support::test_certificates().ca_cert.string();
};

// Uploads the checkpoint that `built` answered and answers the request that
// marks it durable.
json::Value uploaded_mark(HeadlessSession& app, const CheckpointStore& store, const json::Value& built,
                          const std::string& head_sha) {
  const std::string digest = built.find("artifact_digest")->as_string();
  const json::Value uploaded =
      app.call("upload_workspace_checkpoint",
               json::obj({{"input", json::obj({{"task_id", "t1"},
                                               {"artifact_digest", digest},
                                               {"data_key", text::base64_encode(std::string(32, 'k'))},
                                               {"signed_url", store.server.origin() + "/o/t1.ckpt"},
                                               {"content_type", "application/octet-stream"}})}}));
  EXPECT_TRUE(uploaded.find("ok")) << uploaded.dump();
  return json::obj(
      {{"cmd", "mark_durable_checkpoint"},
       {"args", json::obj({{"input", json::obj({{"task_id", "t1"},
                                                {"checkpoint_id", "00000000-0000-0000-0000-000000000001"},
                                                {"artifact_digest", digest},
                                                {"head_sha", head_sha},
                                                {"snapshot_commit_sha", built.find("snapshot_commit_sha")->as_string()},
                                                {"covers_all_changes", true}})}})}});
}

// Builds a checkpoint of task t1, uploads it and answers the request that
// marks it durable.
json::Value built_mark(HeadlessSession& app, const CheckpointStore& store, const std::string& head_sha) {
  const json::Value built = testing_support::ok_of(app.call("build_workspace_checkpoint", task_t1()));
  if (!built.is_object()) throw std::runtime_error("no checkpoint was built: " + built.dump());
  return uploaded_mark(app, store, built, head_sha);
}

// The request that finalizes task t1 of a HandoffRig.
json::Value finalize_request(const std::string& action) {
  return json::obj(
      {{"cmd", "finalize_worktree"},
       {"args", json::obj({{"input", json::obj({{"task_id", "t1"},
                                                {"execution_mode", "artifact"},
                                                {"execution_binding", to_json(worktree_tests::sealed_binding())},
                                                {"commit_identity",
                                                 json::obj({{"github_login", "octo-cat"}, {"github_user_id", 12345}})},
                                                {"action", action}})}})}});
}

TEST(FifoWhereGitReads, AFifoInTheWorkTreeHoldsNoDurableMark) {
  HandoffRig rig;
  CheckpointStore store;
  HeadlessSession app({store.trust});
  // A checkpoint built and uploaded, ready to be marked durable.
  const json::Value mark = built_mark(app, store, rig.base_sha);
  // git opens every .gitignore of the folders it walks for untracked files.
  const fs::path fifo = rig.workspace / "sub" / ".gitignore";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int marked = app.send(mark);
  // Answered meanwhile, on the same thread.
  const json::Value roots = app.call("list_repo_roots");
  EXPECT_TRUE(roots.find("ok")) << roots.dump();
  EXPECT_EQ(error_of(app.answer(marked)),
            "workspace holds sub/.gitignore, a FIFO where Git reads, on which host Git would wait; delete it, then "
            "retry");
  fs::remove(fifo);
  const json::Value again = app.request(mark);
  EXPECT_TRUE(again.find("ok")) << again.dump();
}

// The workspace's own configuration names a FIFO as each file that git
// opens by a configured path: host git reads the user's own settings
// instead, so no road waits on it and other calls are answered meanwhile.
TEST(FifoWhereGitReads, NoFileTheWorkspacesConfigurationNamesHoldsARoad) {
  HandoffRig rig;
  CheckpointStore store;
  HeadlessSession app({store.trust});
  rig.sh_in_workspace(
      "mkfifo p && git config core.excludesFile \"$PWD/p\" && git config core.attributesFile "
      "\"$PWD/p\" && git config diff.orderFile \"$PWD/p\" && git config mailmap.file \"$PWD/p\"");
  testing_support::write_text(rig.workspace / "new.txt", "new work\n");
  auto answered_meanwhile = [&](const json::Value& request) {
    const int sent = app.send(request);
    const json::Value roots = app.call("list_repo_roots");
    EXPECT_TRUE(roots.find("ok")) << roots.dump();
    return app.answer(sent);
  };

  const json::Value built = testing_support::ok_of(
      answered_meanwhile(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", task_t1()}})));
  ASSERT_TRUE(built.is_object()) << built.dump();
  EXPECT_EQ(built.find("completeness")->as_string(), "complete") << built.dump();
  EXPECT_EQ(built.find("approved_untracked_paths")->dump(), R"(["new.txt"])");
  const json::Value marked = answered_meanwhile(uploaded_mark(app, store, built, rig.base_sha));
  EXPECT_TRUE(marked.find("ok")) << marked.dump();
  const json::Value prepared = testing_support::ok_of(answered_meanwhile(finalize_request("prepare")));
  ASSERT_TRUE(prepared.is_object()) << prepared.dump();
  EXPECT_EQ(prepared.find("changed_paths")->dump(), R"(["new.txt"])") << prepared.dump();
}

TEST(FifoWhereGitReads, TheStartReadsNoHeadThatIsAFifo) {
  HandoffRig rig;
  // A task saved without its base, as older builds did: the start reads the
  // base from the workspace's HEAD.
  {
    local_harness::LocalHarnessState seeding;
    testing_support::insert_saved_task(seeding,
                                       testing_support::task_record("t1", rig.checkout, rig.workspace, rig.branch, ""));
    ASSERT_TRUE(seeding.persist());
  }
  const fs::path head = rig.workspace / ".git/HEAD";
  fs::rename(head, rig.base / "HEAD.kept");
  ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
  HeadlessSession app;
  const json::Value stats = app.call("perf_ipc_stats");
  EXPECT_TRUE(stats.find("ok")) << stats.dump();
  EXPECT_EQ(app.finish(), 0);
  fs::remove(head);
  fs::rename(rig.base / "HEAD.kept", head);
}

// The user's own configuration includes a FIFO: not the workspace's, so
// nothing looks at it before git starts, and every git of the program waits
// on it, as one would on a file an agent swapped in after the look. Answers
// the program's environment entry that names that configuration.
std::string global_config_with_fifo(const HandoffRig& rig) {
  const fs::path fifo = rig.base / "global-fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const fs::path global = rig.base / "global-config";
  testing_support::write_text(global, "[include]\n\tpath = " + fifo.string() + "\n");
  return "GIT_CONFIG_GLOBAL=" + global.string();
}

TEST(FifoWhereGitReads, ASnapshotsGitThatWaitsIsCutShort) {
  HandoffRig rig;
  HeadlessSession app({global_config_with_fifo(rig)});
  const int snapshot = app.send(json::obj({{"cmd", "inspect_worktree_git_state"}, {"args", task_t1()}}));
  const json::Value stats = app.call("perf_ipc_stats");
  EXPECT_TRUE(stats.find("ok")) << stats.dump();
  // The read of the user's settings (in the checkout the workspace was made
  // from) waits first; no git runs without them.
  EXPECT_EQ(error_of(app.answer(snapshot)), "read the user's Git settings in " + rig.checkout.string() +
                                                ": git config --show-scope --show-origin --list -z timed out after 10s");
}

// After a build and an upload, as an agent would: ignore and attribute
// patterns whose wildcards git's matcher tries at every place of a long
// name, and a configuration far larger than any ordinary one. The mark,
// the build and the removal each answer at once, refusing and naming the
// file, and other calls are answered meanwhile; once the file is gone the
// mark of the same artifact passes.
TEST(RunawayGitReads, NoPatternOrConfigurationOfTheWorkspaceHoldsARoad) {
  HandoffRig rig;
  CheckpointStore store;
  HeadlessSession app({store.trust});
  const fs::path ws = rig.workspace;
  const std::string long_name = std::string(60, 'a') + "b2";
  testing_support::write_text(ws / long_name, "new work\n");
  const json::Value mark = built_mark(app, store, rig.base_sha);
  const auto wildcards = [](const std::string& file, int count) {
    return file + " holds at line 1 a pattern with " + std::to_string(count) +
           " '*' wildcards, more than the 6 host Git matches in bounded time; remove that pattern or give it at "
           "most 6 wildcards, then retry";
  };
  const std::string own = "task workspace " + ws.string() + ": ";
  const std::string config = (ws / ".git/config").string();
  const std::string kept_config = testing_support::read_text(config);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"nine runs in .git/info/exclude",
       [&] { testing_support::write_text(ws / ".git/info/exclude", "**/*a*a*a*a*a*a*a*a*a*b1\n"); },
       own + wildcards(".git/info/exclude", 11)},
      {"eight runs in a .gitignore",
       [&] { testing_support::write_text(ws / "deep/down/.gitignore", "**/*a*a*a*a*a*a*a*a*b1\n"); },
       "workspace holds " + wildcards("deep/down/.gitignore, which", 10)},
      {"six runs in .git/info/attributes",
       [&] { testing_support::write_text(ws / ".git/info/attributes", "**/*a*a*a*a*a*a*b1 diff\n"); },
       own + wildcards(".git/info/attributes", 8)},
      {"29 MB of ordinary keys in .git/config",
       [&] {
         std::string keys = "[custom]\n";
         for (int i = 0; keys.size() < (size_t{29} << 20); ++i) keys += "\tkey" + std::to_string(i) + " = value\n";
         testing_support::write_text(config, kept_config + keys);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string refusal =
        c.refusal.empty() ? own + ".git/config is " + std::to_string(fs::file_size(config)) +
                                " bytes, more than the 1048576 bytes host Git reads of such a file; shorten it, then "
                                "retry"
                          : c.refusal;
    const int marked = app.send(mark);
    // Answered meanwhile.
    const json::Value roots = app.call("list_repo_roots");
    EXPECT_TRUE(roots.find("ok")) << roots.dump();
    EXPECT_EQ(error_of(app.answer(marked)), refusal);
    EXPECT_EQ(error_of(app.call("build_workspace_checkpoint", task_t1())), refusal);
    EXPECT_EQ(error_of(app.call("remove_local_worktree", json::obj({{"input", json::obj({{"task_id", "t1"}})}}))),
              refusal);
    fs::remove(ws / ".git/info/exclude");
    fs::remove(ws / ".git/info/attributes");
    fs::remove_all(ws / "deep");
    testing_support::write_text(config, kept_config);
  }
  EXPECT_TRUE(fs::exists(ws / long_name));
  const json::Value again = app.request(mark);
  EXPECT_TRUE(again.find("ok")) << again.dump();
}

// The same with patterns each within every limit on one pattern, as an
// agent would leave them: many, against long untracked names, wherever git
// reads them (the Git directory's exclude file, a .gitignore that names
// itself, a .gitattributes, a submodule's exclude file), or many plain ones
// in nested folders. The mark, the build and the removal each answer
// refusing and naming the file, and other calls are answered meanwhile;
// once the files are gone the mark of the same artifact passes.
TEST(RunawayGitReads, ManyPatternsWithinEveryLimitHoldNoRoad) {
  HandoffRig rig;
  CheckpointStore store;
  HeadlessSession app({store.trust});
  const fs::path ws = rig.workspace;
  testing_support::write_text(ws / "new.txt", "new work\n");
  const json::Value mark = built_mark(app, store, rig.base_sha);
  const auto refused = [](const std::string& start, size_t count, size_t line) {
    return start + " holds " + std::to_string(count) +
           " patterns that host Git would take too long to match against the workspace's paths" +
           (line > 0 ? " (the costliest at line " + std::to_string(line) + ")" : "") +
           "; remove patterns from it, or untracked files they are matched against, then retry";
  };
  const fs::path exclude = ws / ".git/info/exclude";
  const std::string kept_exclude = testing_support::read_text(exclude);
  std::string plain;
  size_t plain_count = 0;
  for (; plain.size() < 1'000'000; ++plain_count) plain += "x" + std::to_string(plain_count) + "\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"the exclude file",
       [&] {
         testing_support::write_text(exclude, worktree_tests::many_wildcard_patterns(200));
         worktree_tests::write_long_names(ws / "long");
       },
       refused("task workspace " + ws.string() + ": .git/info/exclude", 200, 1)},
      {"a .gitignore that names itself",
       [&] {
         testing_support::write_text(ws / "long/.gitignore",
                                     ".gitignore\n" + worktree_tests::many_wildcard_patterns(200));
         worktree_tests::write_long_names(ws / "long");
       },
       refused("workspace holds long/.gitignore, which", 201, 2)},
      {"a .gitattributes",
       [&] {
         testing_support::write_text(ws / "long/.gitattributes", worktree_tests::many_wildcard_patterns(200, " -diff"));
         worktree_tests::write_long_names(ws / "long");
       },
       refused("workspace holds long/.gitattributes, which", 200, 1)},
      {"a submodule's exclude file",
       [&] {
         worktree_tests::make_repo(ws / "sub");
         rig.sh_in_workspace("git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub");
         testing_support::write_text(ws / "sub/.git/info/exclude", worktree_tests::many_wildcard_patterns(200));
         worktree_tests::write_long_names(ws / "sub");
       },
       refused("worktree nested repository sub: " + (fs::canonical(ws) / "sub/.git/info/exclude").string(), 200, 1)},
      {"sixteen nested megabytes of plain patterns",
       [&] {
         fs::path folder = ws / "long";
         for (int i = 0; i < 16; ++i, folder /= "p") testing_support::write_text(folder / ".gitignore", plain);
         for (int i = 0; i < 200; ++i) testing_support::write_text(folder / ("f" + std::to_string(i)), "x\n");
       },
       refused("workspace holds long/.gitignore, which", plain_count, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const int marked = app.send(mark);
    // Answered meanwhile.
    const json::Value roots = app.call("list_repo_roots");
    EXPECT_TRUE(roots.find("ok")) << roots.dump();
    EXPECT_EQ(error_of(app.answer(marked)), c.refusal);
    EXPECT_EQ(error_of(app.call("build_workspace_checkpoint", task_t1())), c.refusal);
    EXPECT_EQ(error_of(app.call("remove_local_worktree", json::obj({{"input", json::obj({{"task_id", "t1"}})}}))),
              c.refusal);
    rig.sh_in_workspace("git rm -qf --cached --ignore-unmatch sub");
    fs::remove_all(ws / "long");
    fs::remove_all(ws / "sub");
    testing_support::write_text(exclude, kept_exclude);
  }
  EXPECT_TRUE(fs::exists(ws / "new.txt"));
  const json::Value again = app.request(mark);
  EXPECT_TRUE(again.find("ok")) << again.dump();
}

// Host git that runs long in a workspace for whatever reason holds no other
// call: the durable mark's git waits here until the test lets it go, and a
// call made meanwhile is answered; the mark then answers as it would have.
TEST(RunawayGitReads, AMarkWhoseGitRunsLongHoldsNoOtherCall) {
  HandoffRig rig;
  CheckpointStore store;
  HeadlessSession app({store.trust});
  testing_support::write_text(rig.workspace / "new.txt", "new work\n");
  const json::Value mark = built_mark(app, store, rig.base_sha);
  const fs::path gate = rig.base / "gate";
  const fs::path waiting = rig.base / "waiting";
  // The mark's digest diffs with --binary; every other git passes.
  const std::string holds_the_diff = "case \" $* \" in *\" diff \"*\" --binary \"*)\n  touch " + quoted(waiting) +
                                     "\n  while [ -e " + quoted(gate) + " ]; do sleep 0.05; done;;\nesac\n";
  worktree_tests::write_script(rig.wrap_dir / "git", holds_the_diff + "exec /usr/bin/git \"$@\"\n");
  testing_support::write_text(gate, "");
  const int marked = app.send(mark);
  ASSERT_TRUE(wait_until([&] { return fs::exists(waiting); })) << app.stderr_text();
  // The mark's git still waits.
  const json::Value roots = app.call("list_repo_roots");
  EXPECT_TRUE(roots.find("ok")) << roots.dump();
  const json::Value status = app.call("task_status", task_t1());
  EXPECT_TRUE(status.find("ok")) << status.dump();
  fs::remove(gate);
  const json::Value answer = app.answer(marked);
  EXPECT_TRUE(answer.find("ok")) << answer.dump();
}

TEST(HostGitChildren, NoGitOutlivesTheProgram) {
  // An orderly end (the exit hooks end it) and a crash (nothing of the
  // program runs any more).
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    HandoffRig rig;
    const std::string marker = global_config_with_fifo(rig);
    HeadlessSession app({marker});
    // An asynchronous road's git waits up to its own limit; the program's end
    // ends it.
    app.send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", task_t1()}}));
    ASSERT_TRUE(wait_until([&] { return !processes_with_env(marker, app.pid()).empty(); })) << app.stderr_text();
    ASSERT_EQ(::kill(app.pid(), sig), 0);
    ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
    EXPECT_TRUE(wait_until([&] { return processes_with_env(marker, -1).empty(); }))
        << processes_with_env(marker, -1).size() << " git left waiting";
    for (int pid : processes_with_env(marker, -1)) ::kill(pid, SIGKILL);  // a failure leaves nothing behind
  }
}

// The program ends, by an orderly quit and by a crash, at two points of the
// host commit, each held there by a FIFO that the user's own configuration
// names: while `git add --all` holds the workspace's index lock (the
// attributes file, which git opens once it holds the lock), and after the
// commit is made but before its record is stored (the mailmap file, which
// the actor check's `git show` opens). Git ends and takes its lock with it,
// and the next start on the same data finishes the handoff: one host commit
// on the base, pushed.
TEST(HostGitChildren, AnEndDuringTheHostCommitLeavesGitUsable) {
  struct Hold {
    std::string name;
    std::string setting;  // "[section]\n\tkey", set to the FIFO
    bool after_commit;
  };
  const Hold holds[] = {{"git add holding the index lock", "[core]\n\tattributesFile", false},
                        {"after the commit, before its record", "[mailmap]\n\tfile", true}};
  for (const Hold& hold : holds)
    for (int sig : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(hold.name + ", " + strsignal(sig));
      HandoffRig rig;
      testing_support::write_text(rig.workspace / "new.txt", "new work\n");
      const fs::path fifo = rig.base / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      const fs::path global = rig.base / "global-config";
      testing_support::write_text(global, testing_support::read_text(testing_support::test_home() / ".gitconfig") +
                                              hold.setting + " = " + fifo.string() + "\n");
      const std::string marker = "GIT_CONFIG_GLOBAL=" + global.string();
      const fs::path lock = rig.workspace / ".git" / "index.lock";
      {
        HeadlessSession app({marker});
        app.send(finalize_request("push"));
        // A writer's open succeeds once git has the FIFO open to read; git
        // then waits in its read. A git that opens it before the point held
        // (the listing of the work before the host commit) reads it empty
        // once the writer closes, and goes on.
        core::UniqueFd writer;
        const auto held = [&] {
          return hold.after_commit ? worktree_tests::rev(rig.workspace) != rig.base_sha : fs::exists(lock);
        };
        ASSERT_TRUE(wait_until([&] {
          writer = core::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          if (writer && !held()) writer.reset();
          return bool(writer);
        })) << app.stderr_text();
        ASSERT_EQ(::kill(app.pid(), sig), 0);
        ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
        EXPECT_TRUE(wait_until([&] { return processes_with_env(marker, -1).empty(); }));
        for (int pid : processes_with_env(marker, -1)) ::kill(pid, SIGKILL);  // a failure leaves nothing behind
      }
      EXPECT_FALSE(fs::exists(lock));
      const std::string head = worktree_tests::rev(rig.workspace);
      ASSERT_EQ(rig.remote_tip(), "");

      HeadlessSession app;
      const json::Value pushed = testing_support::ok_of(app.request(finalize_request("push")));
      ASSERT_TRUE(pushed.is_object()) << pushed.dump();
      EXPECT_EQ(pushed.find("changed_paths")->dump(), R"(["new.txt"])") << pushed.dump();
      EXPECT_EQ(pushed.find("pushed")->dump(), "true") << pushed.dump();
      if (hold.after_commit) {
        EXPECT_EQ(pushed.find("head_sha")->as_string(), head) << "the same commit";
      }
      EXPECT_EQ(worktree_tests::rev(rig.workspace, "HEAD^"), rig.base_sha);
      EXPECT_EQ(rig.remote_tip(), worktree_tests::rev(rig.workspace));
    }
}

// The names in a folder; none when it does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

bool any_name(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& pick) {
  return std::ranges::any_of(names, pick);
}

// The program is killed while it builds a checkpoint, at three moments, each
// held there by a git wrapper first on PATH: while `git update-index` holds
// the build's private index (the wrapper names a FIFO as the attributes
// file, which git opens once it holds the lock), after the temporary
// reference and the bundle are made (the wrapper waits after `bundle
// create`), and after the bundle is sealed under its digest (the wrapper
// waits at the deletion of the reference). The workspace has an entry marked assume-unchanged, so its
// listings go through a private copy of the index. The next start leaves no
// copy of the work behind: no index copy, no temporary reference, nothing in
// the task's staging folder.
TEST(HostGitChildren, AKillDuringACheckpointBuildLeavesNothingAfterTheRestart) {
  // What the wrapper does at the moment, given the FIFO and the file that
  // tells the test it waits.
  using Then = std::function<std::string(const std::string& fifo, const std::string& held)>;
  struct Moment {
    std::string name;
    std::string when;  // a shell `case` pattern over " $* "
    Then then;
    bool made_ref;  // the reference and the temporary bundle are there at the moment
  };
  auto waits = [](const std::string&, const std::string& held) { return ": > " + held + "; exec sleep 120"; };
  const Moment moments[] = {
      {"git update-index holding the private index", "*\" update-index --add \"*",
       [](const std::string& fifo, const std::string&) {
         // The program names the user's attributes file last on the command
         // line: its value is swapped for the FIFO.
         return "for a; do shift; case \"$a\" in core.attributesFile=*) a=core.attributesFile=" + fifo +
                ";; esac; set -- \"$@\" \"$a\"; done; exec /usr/bin/git \"$@\"";
       },
       false},
      {"after the reference and the bundle are made", "*\" bundle create \"*",
       [&](const std::string& fifo, const std::string& held) { return "/usr/bin/git \"$@\"; " + waits(fifo, held); },
       true},
      {"after the bundle is sealed", "*\" update-ref -d refs/tessivar/checkpoints/\"*", waits, false},
  };
  // The program's temporary folder is the test's own.
  const fs::path run_dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = "XDG_RUNTIME_DIR=" + run_dir.string();
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    HandoffRig rig;
    rig.sh_in_workspace("git update-index --assume-unchanged file.txt");
    testing_support::write_text(rig.workspace / "new.txt", "new work\n");
    const fs::path data = *files::app_data_dir();
    const fs::path staging = data / "checkpoint-staging" / "t1";
    const fs::path fifo = rig.base / "fifo";
    const fs::path held = rig.base / "held";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path wrappers = rig.base / "hold";
    fs::create_directories(wrappers);
    worktree_tests::write_script(wrappers / "git", "case \" $* \" in\n  " + moment.when + ") " +
                                                       moment.then(quoted(fifo), quoted(held)) +
                                                       " ;;\nesac\nexec /usr/bin/git \"$@\"\n");
    const std::string marker = "PATH=" + worktree_tests::path_with_front(wrappers.string());
    // The private index copies, in the data folder and in the program's
    // temporary folder.
    auto index_copies = [&] {
      size_t found = 0;
      for (const fs::path& views : {data / "index-views", run_dir / files::kProgramName})
        for (const std::string& name : names_in(views)) found += name.starts_with("index-view-");
      return found;
    };
    {
      HeadlessSession app({marker, runtime});
      app.send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", task_t1()}}));
      core::UniqueFd writer;
      ASSERT_TRUE(wait_until([&] {
        if (fs::exists(held)) return true;
        writer = core::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return bool(writer);
      })) << app.stderr_text();
      const std::vector<std::string> staged = names_in(staging);
      EXPECT_EQ(index_copies(), moment.when.find("update-ref") == std::string::npos ? 1u : 0u);
      if (writer) {
        EXPECT_TRUE(any_name(staged, [](const std::string& n) { return n.ends_with(".index.lock"); }))
            << text::join(staged, " ");
      } else if (moment.made_ref) {
        EXPECT_NE(rig.sh_in_workspace("git for-each-ref refs/tessivar"), "");
        EXPECT_TRUE(any_name(staged, [](const std::string& n) { return n.size() == 24 + 7; }))
            << text::join(staged, " ");
      } else {
        EXPECT_TRUE(any_name(staged, [](const std::string& n) { return n.size() == 64 + 7; }))
            << text::join(staged, " ");
      }
      ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
      ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
      EXPECT_TRUE(wait_until([&] { return processes_with_env(marker, -1).empty(); }));
      for (int pid : processes_with_env(marker, -1)) ::kill(pid, SIGKILL);  // a failure leaves nothing behind
    }
    ASSERT_FALSE(names_in(staging).empty());

    HeadlessSession app({runtime});
    const json::Value stats = app.call("perf_ipc_stats");
    EXPECT_TRUE(stats.find("ok")) << stats.dump();
    EXPECT_EQ(names_in(staging), std::vector<std::string>{});
    EXPECT_EQ(index_copies(), 0u);
    EXPECT_TRUE(wait_until([&] { return rig.sh_in_workspace("git for-each-ref refs/tessivar").empty(); }))
        << rig.sh_in_workspace("git for-each-ref refs/tessivar") << app.stderr_text();
    // Nor anywhere else in the data folder, once the start is done with it.
    EXPECT_TRUE(wait_until([&] {
      return !any_name(names_in(data), [](const std::string& n) { return n.starts_with(".ended-"); });
    })) << text::join(names_in(data), " ");
    EXPECT_EQ(app.finish(), 0);
  }
}

// A bundle's pack is written by git's own child, pack-objects, which runs
// on when only git is ended. Here it writes nothing for as long as the test
// lets it (git's programs come from a folder whose git stands in for it),
// and the program is killed meanwhile: nothing of the build outlives it.
TEST(HostGitChildren, NoChildOfTheBundlesGitOutlivesTheProgram) {
  HandoffRig rig;
  testing_support::write_text(rig.workspace / "new.txt", "new work\n");
  const fs::path programs = rig.base / "git-programs";
  const fs::path packing = rig.base / "packing";
  fs::create_directories(programs);
  worktree_tests::write_script(programs / "git", "case \"$1\" in pack-objects) : > " + quoted(packing) +
                                                     "; exec sleep 600;; esac\nexec /usr/bin/git \"$@\"\n");
  const std::string marker = "GIT_EXEC_PATH=" + programs.string();
  HeadlessSession app({marker});
  app.send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", task_t1()}}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(packing); })) << app.stderr_text();
  ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the kill";
  EXPECT_TRUE(wait_until([&] { return processes_with_env(marker, -1).empty(); }))
      << processes_with_env(marker, -1).size() << " left running";
  for (int pid : processes_with_env(marker, -1)) ::kill(pid, SIGKILL);  // a failure leaves nothing behind
}

}  // namespace
}  // namespace host_git_waits_test
