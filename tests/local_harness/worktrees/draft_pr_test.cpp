// The draft pull request command against a stand-in gh steered by its
// arguments, and the reading of pull-request addresses.
#include "local_harness/worktrees/draft_pr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/task_record.hpp"

namespace {

using namespace local_harness;
using testing_support::make_temp_dir;
using testing_support::read_text;
using worktree_tests::ScopedEnv;

TEST(PullRequestUrl, Extraction) {
  // An address ends after the number, so "/files", "#discussion" or ")." is dropped. A number that
  // runs into a letter spoils its address, but the search goes on: "12a" is passed over and 13 is
  // found. Scheme and host must match in lower case, and neither owner nor repository may be
  // empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://github.com/o/r/pull/12", "https://github.com/o/r/pull/12"},
      {"done:\nhttps://github.com/o/r/pull/12\n/files", "https://github.com/o/r/pull/12"},
      {"https://github.com/o/r/pull/12/files", "https://github.com/o/r/pull/12"},
      {"https://github.com/o/r/pull/12#discussion", "https://github.com/o/r/pull/12"},
      {"(https://github.com/o/r/pull/12).", "https://github.com/o/r/pull/12"},
      {"https://github.com/o/r/pull/12a https://github.com/o/r/pull/13", "https://github.com/o/r/pull/13"},
      {"https://github.com/o/r/pull/", std::nullopt},
      {"https://github.com/o/r/issues/12", std::nullopt},
      {"https://github.com/o/r/compare/main...x", std::nullopt},
      {"http://github.com/o/r/pull/12", std::nullopt},
      {"HTTPS://GITHUB.COM/o/r/pull/12", std::nullopt},
      {"https://github.com//r/pull/12", std::nullopt},
      {"https://github.com/o//pull/12", std::nullopt},
      {"https://github.com/o/r/pulls/12", std::nullopt},
      {"no address here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_github_pr_url(in), out) << in;
}

// A stand-in gh first on PATH.
struct FakeGh {
  fs::path dir = make_temp_dir("ghbin");
  // The fake gh writes its arguments here, beside itself; the file does not exist until its first
  // run.
  fs::path runs = dir / "gh.runs";
  // A pointer, because PATH may change only in the constructor body, once gh has been copied, and
  // the change has to last as long as this object.
  std::unique_ptr<ScopedEnv> path;
  FakeGh() {
    fs::copy_file(testing_support::fixture_bin("fake-gh"), dir / "gh");
    path = std::make_unique<ScopedEnv>("PATH", worktree_tests::path_with_front(dir.string()));
  }
  // The argument lists of every run, in order.
  std::vector<std::vector<std::string>> calls() const {
    // The log holds one argument per line and "--end--" after each run. The list starts with one
    // open run and every marker opens another: "pr", "view", "--end--" gives {pr, view} and an
    // empty run, which is removed at the end. Blank lines are skipped, so an empty argument would
    // not show up.
    std::vector<std::vector<std::string>> out(1);
    // No log means that gh never ran, which is what the refusal tests look for.
    if (!fs::exists(runs)) return {};
    const std::string logged = read_text(runs);
    // The text is held in a local, so that views split from it stay valid through the loop.
    for (std::string_view line : text::split(logged, '\n')) {
      if (line == "--end--") out.emplace_back();
      else if (!line.empty()) out.back().emplace_back(line);
    }
    out.pop_back();
    return out;
  }
};

TEST(PullRequestUrl, LookupOfAnExistingPullRequest) {
  FakeGh gh;
  const fs::path dir = make_temp_dir("lookup");
  struct Row {
    std::string branch;
    std::string answer;
    bool ok;
  };
  // The branch name tells the fake gh what to print, and the answer column holds either the
  // address or the error. The example.com row shows that the lookup does not insist on github.com,
  // and the last row that gh's own words are passed on.
  const std::vector<Row> rows = {
      {"tv/wi-1", "https://github.com/o/r/pull/9", true},
      {"json-other-host", "https://example.com/x/pull/1", true},
      {"text", "https://github.com/o/r/pull/5", true},
      {"url-not-text", "https://github.com/o/r/pull/6", true},
      {"empty", "Existing PR for empty has no parseable URL", false},
      {"missing", "Could not resolve existing PR for missing: no pull requests found for branch \"missing\"", false},
  };
  for (const auto& row : rows) {
    auto r = resolve_existing_pr_url(dir, "o/r", row.branch);
    // Must be fatal: the next line reads the value or the error according to row.ok, and reading
    // the wrong one is not allowed.
    ASSERT_EQ(r.has_value(), row.ok) << row.branch;
    EXPECT_EQ(row.ok ? *r : r.error(), row.answer);
  }
  EXPECT_EQ(gh.calls().front(), (std::vector<std::string>{"pr", "view", "tv/wi-1", "--repo", "o/r", "--json", "url"}));
}

class DraftPr : public testing::Test {
 protected:
  void SetUp() override {
    // The workspace has to be a real repository, because its Git configuration is examined before
    // gh is started.
    worktree_tests::must_sh("git init -q " + worktree_tests::quoted(worktree));
    add_task(true);
  }

  // Stores t1 as already finalized, which opening a pull request requires. Only the pushed flag
  // varies, as an unpushed branch is refused.
  void add_task(bool pushed) {
    PersistedTask saved = testing_support::task_record("t1", worktree, worktree, "tv/wi-1");
    saved.finalized =
        FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, std::string(40, 'a'), std::string(40, 'b'),
                               "tv/wi-1", {"a.txt"}, pushed};
    testing_support::insert_saved_task(state, std::move(saved));
  }

  Result<OpenHostDraftPrOutput> open(std::string title, std::optional<std::string> body = std::nullopt,
                                     std::optional<std::string> base = std::nullopt) {
    return open_host_draft_pr(state, {"t1", std::move(title), std::move(body), std::move(base)});
  }

  FakeGh gh;
  fs::path worktree = make_temp_dir("prwt");
  LocalHarnessState state;
};

TEST_F(DraftPr, CreatesWithThirteenArgumentsAndDefaults) {
  // A blank title and a blank base count as not given, just like the absent body, so all three
  // defaults appear in the first call below.
  auto r = open("  ", std::nullopt, "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pr_url, "https://github.com/o/r/pull/42");
  EXPECT_EQ(to_json(*r).dump(), R"({"pr_url":"https://github.com/o/r/pull/42"})");

  // Given values are trimmed at both ends before they reach gh, including the line break after the
  // body.
  ASSERT_TRUE(open(" Add things ", "  body text \n", " develop "));
  const auto calls = gh.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"pr", "create", "--draft", "--repo", "o/r", "--base", "main", "--head", "tv/wi-1",
                                      "--title", "Local coding task: tv/wi-1", "--body",
                                      "Draft PR opened by Tessivar Desktop host finalizer after local subscription "
                                      "execute."}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pr", "create", "--draft", "--repo", "o/r", "--base", "develop",
                                                "--head", "tv/wi-1", "--title", "Add things", "--body", "body text"}));
}

TEST_F(DraftPr, AnswersByWhatGhPrinted) {
  // The title steers the fake gh in this test. An address printed on stderr is as good as one on
  // stdout.
  EXPECT_EQ(open("on stderr")->pr_url, "https://github.com/o/r/pull/43");
  // When gh reports that a pull request already exists, the command looks it up by branch and
  // answers with its address, so this counts as success. The last logged run is therefore "pr
  // view" and not "pr create".
  EXPECT_EQ(open("exists")->pr_url, "https://github.com/o/r/pull/9");
  EXPECT_EQ(gh.calls().back(), (std::vector<std::string>{"pr", "view", "tv/wi-1", "--repo", "o/r", "--json", "url"}));
  // gh succeeded here, but without an address there is nothing to answer, so its output is put
  // into the error for the user to read.
  EXPECT_EQ(open("no url").error(), "Host draft PR created but URL was not parseable: created, somewhere\n");
  EXPECT_EQ(open("fails").error(),
            "Host draft PR creation failed (exit Some(1)): GraphQL: denied " + std::string(484, 'x'));
  // A process ended by a signal has no exit code, hence None. In the failure before it, "GraphQL:
  // denied " is 16 characters, so with 484 times 'x' the message carries 500 characters of gh's
  // text.
  EXPECT_EQ(open("signal").error(), "Host draft PR creation failed (exit None): ");
}

TEST_F(DraftPr, AHangingGhEndsAtItsLimitWithItsWholeGroup) {
  set_git_time_limit_override_for_tests(1);
  auto r = open("hang");
  // The limit is shared by the whole process, so it is put back before the first fatal assertion,
  // which could leave the test early and hand one second to later tests.
  set_git_time_limit_override_for_tests(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("gh pr create --draft --repo o/r")) << r.error();
  EXPECT_TRUE(r.error().ends_with("timed out after 1s")) << r.error();
  // The fake gh leaves the id of its sleeping child in this file.
  const std::string pid(text::trim(read_text(gh.dir / "gh.hang-pid")));
  // The sleeping child went with gh: gone, or a zombie waiting for init.
  std::error_code ec;
  const fs::path stat = "/proc/" + pid + "/stat";
  // The kill takes effect a little later than the return, so this waits up to 100 times 50 ms, or
  // 5 seconds, and stops as soon as the process is gone or a zombie.
  for (int i = 0; i < 100 && fs::exists(stat, ec); ++i) {
    const std::string s = read_text(stat);
    // In /proc stat the program name stands in parentheses and the state letter follows it, so ")
    // Z " means a zombie.
    if (s.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fs::exists(stat, ec)) {
    EXPECT_NE(read_text(stat).find(") Z "), std::string::npos) << read_text(stat);
  }
}

// gh runs git in the workspace: it gets host git's pins, and so waits on no
// file that the workspace's configuration names.
// Also with a git older than 2.31, which reads only the older, quoted list
// of what `-c` hands on (here one that drops the count of the newer one).
TEST_F(DraftPr, TheGitGhRunsWaitsOnNoFileTheWorkspaceNames) {
  // Opening a named pipe for reading blocks until someone writes to it, and nobody does here, so a
  // git that reads it hangs instead of failing.
  const fs::path fifo = worktree / "p";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both settings name the pipe, so a git that honoured either one would wait on it.
  worktree_tests::must_sh("cd " + worktree_tests::quoted(worktree) + " && git config core.excludesFile p" +
                          " && git config diff.orderFile p");
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a git that reads only the quoted list" : "this git");
    // The script stays in place once written, so the round with the ordinary git has to come
    // first. It calls /usr/bin/git by its full path, as plain "git" would find the script itself
    // again.
    if (older)
      worktree_tests::write_script(gh.dir / "git", "unset GIT_CONFIG_COUNT\nexec /usr/bin/git \"$@\"\n");
    // Turns a git stuck on the pipe into a timeout error, so the test fails instead of hanging.
    set_git_time_limit_override_for_tests(20);
    auto r = open("runs git");
    set_git_time_limit_override_for_tests(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pr_url, "https://github.com/o/r/pull/42");
  }
}

TEST_F(DraftPr, AWorkspaceWhoseConfigurationNamesAProgramIsRefusedBeforeGhRuns) {
  // gh runs git in the workspace, which would start the filter.
  const fs::path marker = make_temp_dir("marker") / "ran";
  // The attribute applies the filter to every file, so a git command that cleans content would
  // create the marker and give itself away.
  worktree_tests::must_sh("cd " + worktree_tests::quoted(worktree) + " && git config filter.x.clean 'touch " +
                          marker.string() + "; cat' && echo '* filter=x' > .gitattributes");
  EXPECT_EQ(open("x").error(), "worktree Git configuration sets filter.x.clean; refusing host-owned Git");
  EXPECT_TRUE(gh.calls().empty());
  // The check itself must not start the filter either, as reading the configuration is enough to
  // refuse.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DraftPr, RefusesUnpushedOrMissingRecordsWithoutRunningGh) {
  // SetUp has already stored a pushed t1, so it is removed before the unpushed one takes its
  // place.
  state.tasks.lock().value()->clear();
  add_task(false);
  EXPECT_EQ(open("x").error(), "worktree was finalized without a push; refuse to open a draft PR");
  {
    // The block lets go of the task before open uses it. Clearing the finalized output makes t1
    // look like a task that was never finalized.
    auto task = *state.get_task("t1");
    **task->finalized.lock() = std::nullopt;
  }
  EXPECT_EQ(open("x").error(), "worktree has not been host-finalized; refuse to open a draft PR");
  EXPECT_EQ(open_host_draft_pr(state, {"t9", "x", {}, {}}).error(), "task t9 not found");
  // Covers the three refusals above: an unpushed branch, a task not finalized and an unknown task.
  EXPECT_TRUE(gh.calls().empty());

  auto read = [](std::string_view t) { return json::read_as<OpenHostDraftPrInput>(*json::parse(t)); };
  EXPECT_EQ(read(R"({"task_id":"t1"})").error(), "missing field `title`");
  // A null body reads the same as a missing one, so the default text applies to both.
  auto minimal = read(R"({"task_id":"t1","title":"x","body":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->body || minimal->base_branch);
}

}  // namespace
