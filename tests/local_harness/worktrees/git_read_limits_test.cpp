// What host git may be made to read in a workspace, and how long one road's
// gits may run together.
#include "local_harness/worktrees/git_read_limits.hpp"

#include <gtest/gtest.h>

#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/test_support.hpp"

namespace git_read_limits_test {
namespace {

using namespace local_harness;
using worktree_tests::make_repo;

TEST(GitReadLimits, WildcardsCountAsGitsMatcherTriesThem) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"*.log", 1},
      {"**/node_modules/**", 2},
      {"**/build/**/*.js", 3},
      {".*.sw?", 1},
      {"/dist/", 0},
      {"\\*literal", 0},
      {"a\\**b", 1},
      {"***", 1},
      {"*a*a*a*a*b1", 5},
      {"**/*a*a*a*a*a*a*a*a*a*b1", 11},
  };
  for (const auto& [pattern, runs] : cases) EXPECT_EQ(wildcard_runs(pattern), runs) << pattern;
}

TEST(GitReadLimits, OnlyPatternsCountAndTheFirstCostlyLineIsNamed) {
  using K = PatternFileKind;
  struct Case {
    std::string_view text;
    K kind;
    size_t line;  // 0: passes
  };
  const Case cases[] = {
      {"# *a*a*a*a*a\n\n**/node_modules/**\n*.log\n", K::Ignore, 0},
      // git skips a byte order mark: the comment stays one.
      {"\xEF\xBB\xBF# *a*a*a*a*a\n", K::Ignore, 0},
      {"*.log\n*a*a*b1\n", K::Ignore, 0},
      // Node's own template holds four.
      {"report.[0-9]*.[0-9]*.[0-9]*.[0-9]*.json\n*a*a*a*a*a*b1\n", K::Ignore, 0},
      {"*.log\n*a*a*a*a*a*a*a*b1\n", K::Ignore, 2},
      {"*.png binary\n[attr]big -diff -merge\n  # *a*a*a*a*\n", K::Attributes, 0},
      // Only the pattern of an attribute line counts, quoted or not.
      {"*.c diff=***a*a*a*a*a*a*a*\n", K::Attributes, 0},
      {"*.c diff\n\t*a*a*a*a*a*a*a*b1 -text\n", K::Attributes, 2},
      {"\"a b*c*d*e*f*g*h*i\" -text\n", K::Attributes, 1},
  };
  for (const Case& c : cases) {
    const auto found = costly_pattern(c.text, c.kind);
    EXPECT_EQ(found ? found->line : 0, c.line) << c.text;
  }
  EXPECT_EQ(pattern_file_kind(".gitattributes"), K::Attributes);
  EXPECT_EQ(pattern_file_kind("attributes"), K::Attributes);
  EXPECT_EQ(pattern_file_kind(".gitignore"), K::Ignore);
  EXPECT_EQ(pattern_file_kind("exclude"), K::Ignore);
}

// Restores the road limit when it ends.
struct ShortRoadLimit {
  ShortRoadLimit() { set_host_git_road_limit_for_tests(2); }
  ~ShortRoadLimit() { set_host_git_road_limit_for_tests(std::nullopt); }
};

TEST(HostGitRoad, AllGitsOfARoadShareOneDeadline) {
  const fs::path repo = make_repo(testing_support::make_temp_dir("road") / "repo");
  ShortRoadLimit limit;
  const std::string cut =
      " ran past the 2s that host Git may take for one command in a task workspace; retry, and if it happens again "
      "remove what makes Git slow there";
  {
    HostGitDeadline road;
    // Within its own limit, but not within the road's: the road counts
    // git's CPU time, its children's too (the shell of the alias).
    auto slow = git(repo, {"-c", "alias.slow=!while :; do :; done", "slow"});
    EXPECT_EQ(slow ? "" : slow.error(), "git -c alias.slow=!while :; do :; done slow" + cut);
    // Once the road's time is spent, no git starts.
    auto after = git_success(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(after ? "" : after.error(), "git rev-parse HEAD" + cut);
    // A later road on the same thread may not stretch it.
    HostGitDeadline inner;
    after = git_success(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(after ? "" : after.error(), "git rev-parse HEAD" + cut);
  }
  // The next road has its own time.
  HostGitDeadline next;
  auto head = git_success(repo, {"rev-parse", "HEAD"});
  EXPECT_TRUE(head) << head.error();
}

}  // namespace
}  // namespace git_read_limits_test
