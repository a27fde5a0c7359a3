// What host git may be made to read in a workspace.
#include "local_harness/worktrees/git_read_limits.hpp"

#include <gtest/gtest.h>


namespace git_read_limits_test {
namespace {

using namespace local_harness;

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
      {"*.log\n*a*a*a*a*b1\n", K::Ignore, 2},
      {"*.png binary\n[attr]big -diff -merge\n  # *a*a*a*a*\n", K::Attributes, 0},
      // Only the pattern of an attribute line counts, quoted or not.
      {"*.c diff=***a*a*a*a*\n", K::Attributes, 0},
      {"*.c diff\n\t*a*a*a*a*b1 -text\n", K::Attributes, 2},
      {"\"a b*c*d*e*f\" -text\n", K::Attributes, 1},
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

}  // namespace
}  // namespace git_read_limits_test
