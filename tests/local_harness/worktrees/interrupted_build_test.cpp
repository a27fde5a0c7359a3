// A workspace build of a new task over a large checkout, ended by a kill and
// by SIGTERM at moments spread over it, through the real program: the next
// start undoes what it left, and the task can be prepared again. What may
// hold work is kept and named instead.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/files.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/headless_session.hpp"

namespace interrupted_build_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeadlessSession;
using testing_support::ok_of;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::git_out;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// Enough files that checking them out takes long beside a kill.
constexpr int kFolders = 50;
constexpr int kFilesEach = 100;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool runs(pid_t pid) { return ::kill(pid, 0) == 0; }

json::Value prepare(const std::string& task_id) {
  const std::string digest(64, 'd');
  return json::obj(
      {{"cmd", "prepare_worktree"},
       {"args", json::obj({{"input", json::obj({{"repo_full_name", "o/r"},
                                                {"task_id", task_id},
                                                {"execution_binding", json::arr({1, "attempt-1", "plan-1", digest, 5})},
                                                {"execution_mode", "artifact"}})}})}});
}

// The user's checkout of https://github.com/o/r (sent to a local bare
// remote by an insteadOf rule of the test's HOME) with 5,000 files,
// remembered by the program; and a git first on PATH that, while the file
// `pause` names a word of its arguments, notes its pid in `paused` and
// waits a moment before it runs.
class InterruptedBuild : public testing::Test {
 protected:
  void SetUp() override {
    must_sh("git init -q --bare -b main " + quoted(remote));
    write_text(testing_support::test_home() / ".gitconfig",
               "[url \"" + remote.string() + "\"]\n\tinsteadOf = https://github.com/o/r\n");
    // One commit of them, made in one pack (loose objects would double the
    // files the test writes), then checked out.
    std::string stream;
    std::string tree;
    for (int n = 0; n < kFolders * kFilesEach; ++n) {
      const std::string content = "content " + std::to_string(n) + "\n";
      stream += "blob\nmark :" + std::to_string(n + 1) + "\ndata " + std::to_string(content.size()) + "\n" + content;
      tree += "M 100644 :" + std::to_string(n + 1) + " d" + std::to_string(1000 + n / kFilesEach) + "/f" +
              std::to_string(n % kFilesEach) + "\n";
    }
    stream += "commit refs/heads/main\ncommitter T <t@example.invalid> 1700000000 +0000\ndata 5\nmany\n" + tree;
    write_text(dir / "stream", stream);
    must_sh("git init -q -b main " + quoted(repo) + " && cd " + quoted(repo) +
            " && git config user.email t@example.invalid && git config user.name T && git fast-import --quiet < " +
            quoted(dir / "stream") + " && git reset -q --hard && git remote add origin https://github.com/o/r" +
            " && git push -q origin main && git fetch -q origin");
    base = git_out(repo, "rev-parse HEAD");
    worktree_tests::write_script(wrap / "git",
                                 "p=$(cat " + quoted(pause) +
                                     " 2>/dev/null)\nif [ -n \"$p\" ]; then case \" $* \" in *\" $p \"*) echo $$ > " +
                                     quoted(paused) + "; sleep 2;; esac; fi\nexec /usr/bin/git \"$@\"\n");
    path = std::make_unique<worktree_tests::ScopedEnv>("PATH", worktree_tests::path_with_front(wrap.string()));
    HeadlessSession app;
    ok_of(app.call("remember_repo_root", json::obj({{"repoFullName", "o/r"}, {"localPath", repo.string()}})));
    ASSERT_EQ(app.finish(), 0) << app.stderr_text();
  }

  fs::path workspace(const std::string& id) const { return fs::canonical(dir) / ".tessivar-worktrees" / "repo" / id; }
  fs::path builds() const { return *files::app_data_dir() / "builds"; }
  bool no_build_records() const {
    std::error_code ec;
    for (fs::directory_iterator it(builds(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") return false;
    return true;
  }
  std::vector<fs::path> locks_in_checkout(const std::string& branch) const {
    std::vector<fs::path> found;
    for (const fs::path& lock : {repo / ".git" / "packed-refs.lock", repo / ".git" / "index.lock",
                                 repo / ".git" / "refs" / "heads" / (branch + ".lock")})
      if (fs::exists(fs::symlink_status(lock))) found.push_back(lock);
    return found;
  }

  // Sends the preparation and ends the program by `sig` once `moment` holds.
  void end_the_build(const std::string& id, int sig, const std::function<bool()>& moment) {
    HeadlessSession app;
    app.send(prepare(id));
    ASSERT_TRUE(wait_until(moment)) << app.stderr_text();
    ASSERT_EQ(::kill(app.pid(), sig), 0);
    ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
    write_text(pause, "");
    // A git the program leaves to run to its end (the branch's) ends too.
    if (fs::exists(paused)) {
      const std::string pid = read_text(paused);
      if (!pid.empty()) {
        EXPECT_TRUE(wait_until([&] { return !runs(std::stoi(pid)); }));
      }
    }
    std::error_code ec;
    fs::remove(paused, ec);
  }

  // The moment the paused git named by `word` waits.
  std::function<bool()> paused_at(const std::string& word) {
    write_text(pause, word);
    return [this] { return fs::exists(paused) && !read_text(paused).empty(); };
  }

  // A moment within the checkout: some of its files written, not all.
  std::function<bool()> within_the_checkout(const std::string& id) {
    const fs::path some = workspace(id) / ("d" + std::to_string(1000 + kFolders / 10));
    return [some] { return fs::exists(some); };
  }

  fs::path dir = testing_support::make_temp_dir("interrupted-build");
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  fs::path wrap = testing_support::make_temp_dir("build-wrap");
  fs::path pause = wrap / "pause";
  fs::path paused = wrap / "paused";
  std::string base;
  std::unique_ptr<worktree_tests::ScopedEnv> path;
};

TEST_F(InterruptedBuild, AnEndAtAnyMomentIsUndoneAndTheTaskPreparedAgain) {
  struct Moment {
    std::string name;
    std::function<std::function<bool()>(const std::string& id)> at;
    bool orderly_end_too = false;
  };
  std::mt19937 randomly(101);
  const Moment moments[] = {
      {"before the branch", [this](const auto& id) { return paused_at("--list tessivar-local-" + id); }},
      {"making the branch", [this](const auto& id) { return paused_at("branch tessivar-local-" + id); }, true},
      {"before the clone", [this](const auto&) { return paused_at("clone"); }},
      {"within the checkout", [this](const auto& id) { return within_the_checkout(id); }, true},
      {"after the checkout", [this](const auto&) { return paused_at("core.hooksPath"); }},
      {"at a moment of the build",
       [&](const auto&) {
         const auto at = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(std::uniform_int_distribution(200'000, 2'000'000)(randomly));
         return std::function<bool()>([at] { return std::chrono::steady_clock::now() >= at; });
       },
       true},
  };
  int round = 0;
  for (const Moment& moment : moments)
    for (const int sig : {SIGKILL, SIGTERM}) {
      // An orderly end takes the program's exit, whose work is the same at
      // every moment: a few of them show it.
      if (sig == SIGTERM && !moment.orderly_end_too) continue;
      const std::string id = "t" + std::to_string(++round);
      const std::string branch = "tessivar-local-" + id;
      SCOPED_TRACE(moment.name + ", " + strsignal(sig));
      end_the_build(id, sig, moment.at(id));
      EXPECT_EQ(locks_in_checkout(branch), std::vector<fs::path>{});

      HeadlessSession app;
      const json::Value made = app.request(prepare(id));
      ASSERT_TRUE(made.find("ok")) << made.dump() << app.stderr_text();
      EXPECT_EQ(ok_of(made).find("worktree_path")->as_string(), workspace(id).string());
      EXPECT_EQ(git_out(workspace(id), "rev-parse HEAD"), base);
      EXPECT_EQ(git_out(workspace(id), "status --porcelain --untracked-files=all"), "");
      EXPECT_EQ(git_out(repo, "rev-parse refs/heads/" + branch), base);
      EXPECT_TRUE(no_build_records());
      EXPECT_EQ(app.finish(), 0) << app.stderr_text();
      EXPECT_EQ(app.stderr_text().find("kept"), std::string::npos) << app.stderr_text();
      EXPECT_EQ(git_out(repo, "status --porcelain"), "");
    }
}

// What the user put in the folder, or a commit on the branch, after the
// end: kept, named at the start and in the preparation's refusal; once
// moved out of the way, the task is prepared.
TEST_F(InterruptedBuild, WhatMayHoldWorkIsKeptAndNamed) {
  end_the_build("t1", SIGKILL, within_the_checkout("t1"));
  write_text(workspace("t1") / "mine.txt", "my work\n");
  const std::string moved = git_out(repo, "commit-tree -p " + base + " -m mine " + base + "^{tree}");
  must_sh("git -C " + quoted(repo) + " update-ref refs/heads/tessivar-local-t1 " + moved);

  {
    HeadlessSession app;
    const std::string refusal = testing_support::error_of(app.request(prepare("t1")));
    EXPECT_EQ(refusal,
              "a workspace build of task t1 that an earlier run cut short left what may hold work: the workspace " +
                  workspace("t1").string() +
                  ", since it holds files the build did not put there: mine.txt; the "
                  "branch tessivar-local-t1 in " +
                  fs::canonical(repo).string() + ", since it has moved to " + moved + " from the commit " + base +
                  " the build made it at; move that folder out of the way and rename "
                  "or delete that branch, once you have kept what you need, then retry");
    // The start names it too.
    EXPECT_TRUE(wait_until([&] {
      return app.stderr_text().find("[local-harness] kept the workspace " + workspace("t1").string()) !=
             std::string::npos;
    })) << app.stderr_text();
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(read_text(workspace("t1") / "mine.txt"), "my work\n");
  EXPECT_EQ(git_out(repo, "rev-parse refs/heads/tessivar-local-t1"), moved);

  // The branch back where the build made it: only the folder is kept.
  must_sh("git -C " + quoted(repo) + " update-ref refs/heads/tessivar-local-t1 " + base);
  fs::rename(workspace("t1"), dir / "kept-t1");
  HeadlessSession app;
  const json::Value made = app.request(prepare("t1"));
  ASSERT_TRUE(made.find("ok")) << made.dump() << app.stderr_text();
  EXPECT_EQ(git_out(workspace("t1"), "status --porcelain --untracked-files=all"), "");
  EXPECT_TRUE(fs::exists(dir / "kept-t1" / "mine.txt"));
  EXPECT_TRUE(no_build_records());
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace interrupted_build_test
