// The sealed write scope: path and pattern normalization, the matcher, the
// scope check's two refusals, and the restoring of out-of-scope changes in a
// real repository.
#include "local_harness/worktrees/write_scope.hpp"

#include <gtest/gtest.h>

#include "local_harness/worktrees/git_fixture.hpp"

namespace write_scope_test {
namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// These three prefixes are compared as whole strings with the offending input appended, so a
// changed wording, or an input that is trimmed before it is reported, fails the tests.
const std::string kUnsafe = "expected write scope contains an unsafe path: ";
const std::string kNotNormal = "expected write scope must contain normalized repo-relative paths: ";
const std::string kGlob = "expected write scope uses an unsupported glob pattern: ";

TEST(WriteScope, PathNormalization) {
  struct Case {
    std::string in, out;
  };
  // Surrounding blanks, including a no-break space, and trailing slashes are removed, while an
  // inner "//" or "/./" is kept as written. An input with nothing left after that, such as "/", is
  // unsafe; ".." segments and absolute paths are the other refusal.
  const std::vector<Case> cases = {
      {"  src/app.ts  ", "src/app.ts"},
      {"src///", "src"},
      {"\u00a0docs/\t", "docs"},
      {"a//b", "a//b"},
      {"a/./b/", "a/./b"},
      {".hidden/x", ".hidden/x"},
      {"", kUnsafe},
      {"   ", kUnsafe},
      {"/", kUnsafe},
      {"//", kUnsafe},
      {".", kUnsafe},
      {"./", kUnsafe},
      {"src\\app.ts", kUnsafe},
      {"./src", kNotNormal},
      {"src/../etc", kNotNormal},
      {"..", kNotNormal},
      {"/etc/passwd", kNotNormal},
  };
  for (const auto& c : cases) {
    auto r = normalize_repo_relative_path(c.in);
    // The `out` column holds either the normalized path or one of the two refusal prefixes, and
    // the prefix is what selects the failure branch.
    if (c.out == kUnsafe || c.out == kNotNormal) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.out + c.in);  // the caller's text, untrimmed
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(WriteScope, PatternGrammar) {
  // A bracketed name is accepted when it fills a whole segment, in its plain, "..." and doubled
  // "..." forms. "**" is also accepted as a whole segment.
  const std::vector<std::string> accepted = {"app/[slug]", "app/[...slug]", "app/[[...slug]]", "app/[a-b_9]/x",
                                             "src/**",     "**/x",          "*.md",            "a?c",
                                             "src/*.ts",   "a//b"};
  for (const auto& p : accepted) {
    auto r = normalize_scope_pattern(p);
    EXPECT_TRUE(r) << p << ": " << r.error();
  }
  // Near misses of the accepted forms: empty or dotted names, text after the closing bracket,
  // doubled brackets without "...", braces even when unpaired, and "**" sharing a segment with
  // other text.
  const std::vector<std::string> refused = {"app/[]",     "app/[...]", "app/[a.b]", "app/[slug]x", "app/[[slug]]",
                                            "src/{a,b}",  "x}",        "src/**.ts", "a**b",        "[abc]*.ts"};
  for (const auto& p : refused) {
    auto r = normalize_scope_pattern(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), kGlob + p);
  }
  // The path refusal comes first and unchanged.
  EXPECT_EQ(normalize_scope_pattern(" ../x ").error(), kNotNormal + " ../x ");
}

TEST(WriteScope, Matcher) {
  struct Case {
    std::string pattern, path;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"src", "src", true},
      {"src", "src/a/b", true},
      {"src", "srcx", false},
      {"src", "src2/a", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/a/b.ts", false},
      {"src/*.ts", "src/.ts", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b/c", true},
      {"src/**", "srcx/a", false},
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/x/y.md", true},
      {"**/*.md", "docs/x/y.mdx", false},
      {"a?c", "abc", true},
      {"a?c", "a\u00e9c", false},  // "?" is one byte
      {"a?c", "ac", false},
      {"A*", "a1", false},
      {"app/[slug]", "app/[slug]/page.tsx", true},
      {"app/[slug]", "app/s", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_permitted_by_scope(c.path, {c.pattern}), c.permitted) << c.pattern << " vs " << c.path;
  // An empty pattern list permits nothing; otherwise one matching pattern is enough.
  EXPECT_FALSE(path_permitted_by_scope("src", {}));
  EXPECT_TRUE(path_permitted_by_scope("docs/a.md", {"src", "docs"}));
}

TEST(WriteScope, CheckChoosesItsRefusal) {
  const fs::path repo = make_repo(make_temp_dir("scope") / "repo");
  fs::create_directories(repo / "src");

  // With the flag false the paths are not even normalized: both of these would be refused by the
  // path rules.
  EXPECT_TRUE(validate_changed_path_scope({"../anything", "/abs"}, false, {}, repo));
  // A bounded scope without patterns is refused although no path has changed.
  EXPECT_EQ(validate_changed_path_scope({}, true, {}, repo).error(), "bounded expected write scope contains no paths");
  EXPECT_TRUE(validate_changed_path_scope({}, true, {"src"}, repo));
  // "src" already permits "src/a", yet the malformed second pattern still decides the answer, so a
  // match does not hide a bad pattern.
  EXPECT_EQ(validate_changed_path_scope({"src/a"}, true, {"src", "a**b"}, repo).error(), kGlob + "a**b");
  EXPECT_EQ(validate_changed_path_scope({"src/a", "./b"}, true, {"src"}, repo).error(), kNotNormal + "./b");

  // The first path outside decides; the message names it normalized.
  EXPECT_EQ(validate_changed_path_scope({"src/a.ts", " lib/x.ts/ ", "other"}, true, {"src"}, repo).error(),
            "local implementation changed lib/x.ts, outside its sealed expected write scope");
  const std::string no_ancestor = "planning sealed an expected write scope with no existing ancestor in the repository";
  // "lib/x.ts" is outside both scopes here, but the missing ancestor is reported in place of the
  // out-of-scope message.
  EXPECT_EQ(validate_changed_path_scope({"lib/x.ts"}, true, {"**/generated"}, repo).error(), no_ancestor);
  EXPECT_EQ(validate_changed_path_scope({"lib/x.ts"}, true, {"nowhere/deeper/x"}, repo).error(), no_ancestor);

  // What counts as an existing ancestor, pattern by pattern.
  struct Case {
    std::string pattern;
    bool ancestor;
  };
  const std::vector<Case> cases = {
      {"src", true},          {"file.txt", true},     {"newfile", true},   {"src/new.ts", true},
      {"missing/new.ts", false}, {"src/*/x.ts", true}, {"missing/*.ts", false}, {"*/src", false},
      {"**/generated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sealed_scope_has_existing_repo_ancestor({c.pattern}, repo), c.ancestor) << c.pattern;
  EXPECT_TRUE(sealed_scope_has_existing_repo_ancestor({"**/x", "src/x"}, repo));
}

TEST(WriteScope, RestoreReturnsTrackedFilesAndDropsNewOnes) {
  const fs::path repo = make_repo(make_temp_dir("restore") / "repo");
  // The second commit makes keep/a.txt a tracked file, so its later edit is a staged modification
  // and not a new file.
  must_sh("cd " + quoted(repo) + " && mkdir keep && printf 'k\\n' > keep/a.txt && git add keep && git commit -qm two");
  write_text(repo / "file.txt", "changed\n");
  write_text(repo / "keep" / "a.txt", "edited and staged\n");
  write_text(repo / "new.txt", "new\n");
  fs::create_directories(repo / "junk" / "deep");
  write_text(repo / "junk" / "deep" / "u.txt", "untracked\n");
  // A new file whose name is a pattern for "keep/a.txt" when read as one.
  write_text(repo / "k*", "star\n");
  // The quotes stop the shell from expanding the name. Git still reads it as a pattern here, which
  // does no harm because keep/a.txt is being staged anyway.
  must_sh("cd " + quoted(repo) + " && git add keep/a.txt new.txt 'k*'");

  // The list mixes an unstaged edit, a staged new file, an untracked folder and the pattern-like
  // name. Were "k*" expanded during the restore, keep/a.txt would lose its staged edit and the
  // last two checks would fail.
  ASSERT_TRUE(restore_out_of_scope_changes(repo, {"file.txt", "new.txt", "junk", "k*"}));
  EXPECT_EQ(read_text(repo / "file.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  EXPECT_FALSE(fs::exists(repo / "junk"));
  EXPECT_FALSE(fs::exists(repo / "k*"));
  // The staged edit of an unlisted file is untouched.
  EXPECT_EQ(read_text(repo / "keep" / "a.txt"), "edited and staged\n");
  // "M" in the first column with a blank second one means staged and equal to the working tree. As
  // the only line, it also shows that no index entry or untracked file was left behind.
  EXPECT_EQ(must_sh("cd " + quoted(repo) + " && git status --porcelain"), "M  keep/a.txt\n");
}

}  // namespace
}  // namespace write_scope_test
