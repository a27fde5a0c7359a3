#include "local_harness/worktrees/repo_roots.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "git_fixture.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;

bool is_known(const fs::path& p) {
  for (const auto& r : known_checkout_roots())
    if (r == p) return true;
  return false;
}

// The "repo_roots" object of the saved task file.
json::Value saved_roots() {
  auto doc = json::parse(read_text(*state_path()));
  if (!doc) throw std::runtime_error(doc.error());
  for (const auto& m : doc->as_object())
    if (m.key == "repo_roots") return m.value;
  throw std::runtime_error("no repo_roots");
}

class RememberedCheckouts : public testing::Test {
 protected:
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    base = make_temp_dir("checkouts");
    repo = make_repo(base / "repo", "git@github.com:owner/repo.git");
    fs::create_directories(repo / "src" / "deep");
    top = fs::canonical(repo);
  }

  fs::path base, repo, top;
  LocalHarnessState state;
};

TEST_F(RememberedCheckouts, ASubfolderOrALinkIsRememberedAsTheTopLevel) {
  ASSERT_TRUE(remember_repo_root(state, "Owner/Repo", (repo / "src" / "deep").string()));
  fs::create_directory_symlink(repo / "src", base / "shortcut");
  ASSERT_TRUE(remember_repo_root(state, "owner/repo", (base / "shortcut").string()));

  const auto roots = **state.repo_roots.lock();
  EXPECT_EQ(roots, (std::map<std::string, fs::path>{{"Owner/Repo", top}, {"owner/repo", top}}));
  EXPECT_EQ(json::Value(saved_roots()).dump(),
            json::Value(json::obj({{"Owner/Repo", top.string()}, {"owner/repo", top.string()}})).dump());
  EXPECT_TRUE(is_known(top));
  EXPECT_EQ(known_checkout_roots().size(), 1u);
}

TEST_F(RememberedCheckouts, RefusalsChangeNothing) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"   ", "/does/not/matter"}, "repository full name is required"},
      {{"owner/repo", (base / "missing").string()}, "path is not a directory: " + (base / "missing").string()},
      {{"owner/repo", (repo / "file.txt").string()}, "path is not a directory: " + (repo / "file.txt").string()},
      {{"owner/other", repo.string()}, "local checkout origin does not match the sealed GitHub repository owner/other"},
  };
  for (const auto& [args, message] : cases) {
    auto r = remember_repo_root(state, args.first, args.second);
    ASSERT_FALSE(r) << args.first;
    EXPECT_EQ(r.error(), message);
  }
  auto outside = remember_repo_root(state, "owner/repo", make_temp_dir("plain").string());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("git rev-parse --show-toplevel failed: fatal: not a git repository"))
      << outside.error();

  EXPECT_TRUE((**state.repo_roots.lock()).empty());
  EXPECT_TRUE(known_checkout_roots().empty());
  EXPECT_FALSE(fs::exists(*state_path()));
}

TEST_F(RememberedCheckouts, ForgettingKeepsTheRootKnownToCommandResolution) {
  ASSERT_TRUE(remember_repo_root(state, "Owner/Repo", repo.string()));

  // Another name in another case removes nothing, yet the file is rewritten.
  fs::remove(*state_path());
  ASSERT_TRUE(forget_repo_root(state, "owner/repo"));
  EXPECT_EQ(json::Value(saved_roots()).dump(), json::Value(json::obj({{"Owner/Repo", top.string()}})).dump());

  ASSERT_TRUE(forget_repo_root(state, "Owner/Repo"));
  EXPECT_EQ(json::Value(saved_roots()).dump(), "{}");
  EXPECT_TRUE(is_known(top));

  // A git inside the forgotten checkout is still never picked, even for a
  // command that runs elsewhere.
  const fs::path elsewhere = make_repo(make_temp_dir("elsewhere") / "r");
  const fs::path marker = base / "checkout-git-ran";
  write_script(repo / "tools" / "git", "touch " + quoted(marker) + "\n");
  ScopedEnv path("PATH", path_with_front((repo / "tools").string()));
  auto program = trusted_git_program(elsewhere);
  ASSERT_TRUE(program) << program.error();
  EXPECT_NE(*program, repo / "tools" / "git");
  auto status = git_success(elsewhere, {"status"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RememberedCheckouts, ListingReportsUsabilityAndForgetsNothing) {
  const fs::path gone = make_repo(base / "gone", "https://github.com/owner/gone");
  ASSERT_TRUE(remember_repo_root(state, "owner/repo", repo.string()));
  ASSERT_TRUE(remember_repo_root(state, "owner/gone", gone.string()));
  fs::remove_all(gone);

  auto listed = list_repo_roots(state);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  json::Value answer = json::Value::array();
  for (const auto& e : *listed) answer.as_array().push_back(to_json(e));
  EXPECT_EQ(json::Value(answer).dump(),
            json::Value(json::Value(json::Array{
                json::obj({{"repo_full_name", "owner/gone"}, {"local_path", fs::canonical(base).string() + "/gone"}, {"usable", false}}),
                json::obj({{"repo_full_name", "owner/repo"}, {"local_path", top.string()}, {"usable", true}})})).dump());
  EXPECT_EQ((**state.repo_roots.lock()).size(), 2u);
}

TEST_F(RememberedCheckouts, RememberedCheckoutOutcomes) {
  using Outcome = RememberedCheckout::Outcome;
  const fs::path no_git = base / "no-git";
  fs::create_directories(no_git);
  struct Case {
    fs::path path;
    std::string name;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {repo, "OWNER/repo", Outcome::TopLevel},       {base / "missing", "owner/repo", Outcome::Gone},
      {repo / "file.txt", "owner/repo", Outcome::NotACheckout}, {no_git, "owner/repo", Outcome::NotACheckout},
      {repo / "src", "owner/repo", Outcome::NotACheckout},      {repo, "owner/other", Outcome::NotACheckout},
  };
  for (const auto& c : cases) {
    auto r = remembered_checkout_root(c.path, c.name);
    EXPECT_EQ(r.outcome, c.outcome) << c.path;
    if (c.outcome == Outcome::TopLevel) {
      EXPECT_EQ(r.top_level, top);
    }
  }
}

// The program's own environment may name a repository (started from a git
// hook, or from a shell that set GIT_DIR): git asked about the folder the
// user names answers for that folder alone, on remembering it, on listing
// it and after a restart.
TEST_F(RememberedCheckouts, TheProgramsOwnGitVariablesNameNoCheckout) {
  const fs::path other = make_repo(base / "other", "git@github.com:owner/other.git");
  ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work_tree("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  ScopedEnv objects("GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string());

  ASSERT_TRUE(remember_repo_root(state, "owner/repo", (repo / "src").string()));
  EXPECT_EQ(**state.repo_roots.lock(), (std::map<std::string, fs::path>{{"owner/repo", top}}));
  auto refused = remember_repo_root(state, "owner/other", repo.string());
  EXPECT_EQ(refused ? "remembered" : refused.error(),
            "local checkout origin does not match the sealed GitHub repository owner/other");

  LocalHarnessState restarted;
  ASSERT_TRUE(restarted.restore());
  auto listed = list_repo_roots(restarted);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().local_path, top.string());
  EXPECT_TRUE(listed->front().usable);
}

TEST(KnownCheckoutRoots, KeepAbsolutePathsOnceInOrder) {
  clear_known_checkout_roots_for_tests();
  for (const char* p : {"relative/dir", "/", "/data/a", "/data/b", "/data/a/", "/data//a", "/data/a/."})
    note_checkout_root(p);
  EXPECT_EQ(known_checkout_roots(), (std::vector<fs::path>{"/data/a", "/data/b"}));

  const auto pairs = checkout_root_pairs({"/data/a", "/no/such/dir"});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].canonical, fs::path("/no/such/dir"));
  EXPECT_FALSE(path_dir_is_outside_checkouts("/data/a/bin", pairs));
  EXPECT_FALSE(path_dir_is_outside_checkouts("bin", {}));
  EXPECT_TRUE(path_dir_is_outside_checkouts("/data/ab/bin", pairs));
}

TEST(KnownCheckoutRoots, TheManagedFoldersReportThemselves) {
  clear_known_checkout_roots_for_tests();
  install_checkout_root_registry();
  auto managed = app_data_subdir("managed-worktrees");
  ASSERT_TRUE(managed);
  ASSERT_TRUE(app_data_subdir("checkpoint-staging"));
  EXPECT_EQ(known_checkout_roots(), (std::vector<fs::path>{*managed}));
}

}  // namespace
