// What matching a workspace's ignore and attribute patterns would cost host
// git, added up by the look before git reads the work tree: many patterns,
// each within every limit on one pattern, against long or many paths are
// refused naming the file that costs most; ordinary projects pass.
#include "local_harness/worktrees/pattern_cost.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/pattern_shapes.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"
#include "support/test_support.hpp"

namespace pattern_cost_test {
namespace {

using namespace local_harness;
using testing_support::write_text;
using worktree_tests::many_wildcard_patterns;
using worktree_tests::must_sh;
using worktree_tests::quoted;
using worktree_tests::write_long_names;

const std::string kTooLong = " patterns that host Git would take too long to match against the workspace's paths";
const std::string kWayOut = "; remove patterns from it, or untracked files they are matched against, then retry";

// `text` with each `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A repository whose index tracks `path` as a gitlink to a repository of its
// own there.
void add_submodule(const fs::path& ws, const std::string& path) {
  worktree_tests::make_repo(ws / path);
  must_sh("cd " + quoted(ws) + " && git update-index --add --cacheinfo 160000,$(git -C " + path + " rev-parse HEAD)," +
          path);
}

// Plain patterns ("x0", "x1", ...) of about a megabyte; their number.
std::string plain_patterns(size_t& count) {
  std::string lines;
  for (count = 0; lines.size() < 1'000'000; ++count) lines += "x" + std::to_string(count) + "\n";
  return lines;
}

TEST(PatternCost, ManySmallPatternsAreRefusedWhereGitWouldRunLong) {
  const fs::path root = testing_support::make_temp_dir("pattern-cost");
  size_t plain = 0;
  const std::string megabyte = plain_patterns(plain);
  struct Case {
    std::string name;
    std::function<void(const fs::path& ws)> make;
    // Refused with "{start} holds {count}{kTooLong}{costliest}{kWayOut}";
    // passes when `start` is empty.
    std::string start{};
    size_t count = 0;
    std::string costliest{};
  };
  const std::string line_1 = " (the costliest at line 1)";
  const Case cases[] = {
      {"200 three-wildcard patterns in info/exclude against ten long untracked names",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", many_wildcard_patterns(200));
         write_long_names(ws);
       },
       "task workspace {ws}: .git/info/exclude", 200, line_1},
      {"the same against ten short names",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", many_wildcard_patterns(200));
         for (int i = 0; i < 10; ++i) write_text(ws / (std::string(20, 'a') + std::to_string(i)), "x\n");
       }},
      {"one such pattern against the long names",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", many_wildcard_patterns(1));
         write_long_names(ws);
       }},
      // git matches no tracked file against ignore patterns.
      {"the long names tracked",
       [](const fs::path& ws) {
         write_long_names(ws);
         must_sh("cd " + quoted(ws) + " && git add . && git commit -qm long");
         write_text(ws / ".git/info/exclude", many_wildcard_patterns(200));
       }},
      {"a .gitignore that names itself",
       [](const fs::path& ws) {
         write_text(ws / "sub/.gitignore", ".gitignore\n" + many_wildcard_patterns(200));
         write_long_names(ws / "sub");
       },
       "workspace holds sub/.gitignore, which", 201, " (the costliest at line 2)"},
      // Attributes are taken of tracked files too.
      {"the patterns in a .gitattributes, against tracked long names",
       [](const fs::path& ws) {
         write_long_names(ws);
         must_sh("cd " + quoted(ws) + " && git add . && git commit -qm long");
         write_text(ws / ".gitattributes", many_wildcard_patterns(200, " -diff"));
       },
       "workspace holds .gitattributes, which", 200, line_1},
      {"the same held by the index only",
       [](const fs::path& ws) {
         write_long_names(ws);
         // Older than the index, so that no git compares their content
         // again, which would match them against the attributes.
         must_sh("cd " + quoted(ws) + " && touch -d @1000000000 aaa* && git add . && git commit -qm long");
         // Staged from elsewhere: a git that read it in the workspace would
         // match it against the long names itself.
         write_text(ws.parent_path() / "held", many_wildcard_patterns(200, " -diff"));
         must_sh("cd " + quoted(ws) +
                 " && git update-index --add --cacheinfo 100644,$(git hash-object -w --stdin < ../held)," +
                 ".gitattributes");
       },
       "the workspace's index holds .gitattributes, which Git reads as no file is on disk there, and which", 200,
       line_1},
      {"a submodule's info/exclude against long names in it",
       [](const fs::path& ws) {
         add_submodule(ws, "sub");
         write_text(ws / "sub/.git/info/exclude", many_wildcard_patterns(200));
         write_long_names(ws / "sub");
       },
       "worktree nested repository sub: {canonical ws}/sub/.git/info/exclude", 200, line_1},
      // git walks no nested repository its index does not track.
      {"an untracked nested repository's",
       [](const fs::path& ws) {
         worktree_tests::make_repo(ws / "sub");
         write_text(ws / "sub/.git/info/exclude", many_wildcard_patterns(200));
         write_long_names(ws / "sub");
       }},
      {"sixteen nested files of a megabyte of plain patterns",
       [&](const fs::path& ws) {
         fs::path folder = ws;
         for (int i = 0; i < 16; ++i, folder /= "p") write_text(folder / ".gitignore", megabyte);
         for (int i = 0; i < 200; ++i) write_text(folder / ("f" + std::to_string(i)), "x\n");
       },
       "workspace holds .gitignore, which", plain, ""},
      // A bracket class is gone through for every character tested against
      // it, and a path pattern's literal compared at every place its star
      // could end: neither is limited as a star is.
      {"a very wide bracket class against a hundred long names",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", "*[" + std::string(200'000, 'Z') + "]\n*.log\n");
         for (int i = 0; i < 10; ++i) write_long_names(ws / ("long" + std::to_string(i)));
       },
       "task workspace {ws}: .git/info/exclude", 2, line_1},
      // git goes through it in half a second on ten.
      {"the same against ten",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", "*[" + std::string(200'000, 'Z') + "]\n*.log\n");
         write_long_names(ws);
       }},
      {"a narrower one",
       [](const fs::path& ws) {
         write_text(ws / ".git/info/exclude", "*[" + std::string(2'000, 'Z') + "]\n*.log\n");
         write_long_names(ws);
       }},
      {"wide classes in a .gitattributes",
       [](const fs::path& ws) {
         for (int i = 0; i < 10; ++i) write_long_names(ws / ("long" + std::to_string(i)));
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "*[" + std::string(2'000, 'Z') + "] -diff\n";
         write_text(ws / ".gitattributes", lines);
       },
       "workspace holds .gitattributes, which", 100, line_1},
      // A class is gone through at each character it is tried on, a star
      // before it or not.
      {"sixteen nested files of wide classes without a star",
       [](const fs::path& ws) {
         std::string lines;
         for (int i = 0; i < 500; ++i) lines += "[" + std::string(2'000, 'Z') + "]\n";
         fs::path folder = ws;
         for (int i = 0; i < 16; ++i, folder /= "p") write_text(folder / ".gitignore", lines);
         for (int i = 0; i < 400; ++i) write_text(folder / ("f" + std::to_string(i)), "x\n");
       },
       "workspace holds .gitignore, which", 500, line_1},
      {"path patterns whose literal matches far into long paths",
       [](const fs::path& ws) {
         std::string lines;
         for (int i = 0; i < 1000; ++i) lines += "*" + std::string(250, 'a') + "/x" + std::to_string(i) + "\n";
         write_text(ws / ".git/info/exclude", lines);
         for (int i = 0; i < 200; ++i) write_text(ws / std::string(250, 'a') / ("f" + std::to_string(i)), "x\n");
       },
       "task workspace {ws}: .git/info/exclude", 1000, line_1},
      {"an ordinary monorepo",
       [](const fs::path& ws) {
         write_text(
             ws / ".gitignore",
             "node_modules/\n**/dist/**\n*.log\n.*.sw?\n**/build/**/*.js\n/coverage/\n!keep.log\n*.tsbuildinfo\n");
         write_text(ws / ".gitattributes",
                    "* text=auto\n*.png binary\n**/*.min.js -diff\ndocs/** linguist-documentation\n");
         for (int i = 0; i < 3000; ++i) {
           const fs::path package = ws / "packages" / ("package-" + std::to_string(i));
           write_text(package / ".gitignore", "/lib/\n*.generated.ts\n**/__snapshots__/*.snap.tmp\n");
           write_text(package / "src/index.ts", "export {}\n");
         }
         must_sh("cd " + quoted(ws) + " && git add . && git commit -qm packages");
         for (int i = 0; i < 100; ++i)
           write_text(ws / "packages/package-7/src" / ("new-module-" + std::to_string(i) + ".test.ts"), "x\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = worktree_tests::make_repo(root / std::to_string(&c - cases));
    c.make(ws);
    std::string refusal;
    if (!c.start.empty()) {
      refusal = c.start + " holds " + std::to_string(c.count) + kTooLong + c.costliest + kWayOut;
      refusal = replaced(refusal, "{ws}", ws.string());
      refusal = replaced(refusal, "{canonical ws}", fs::canonical(ws).string());
      if (c.start.starts_with("the workspace's index"))
        refusal = replaced(refusal, kWayOut, "; put the file back or remove it from the index, then retry");
    }
    auto looked = places_git_cannot_see(ws);
    EXPECT_EQ(looked ? "" : looked.error(), refusal);
  }
}

// The count's verdicts on a table of shapes, each tree given as the walk
// lists it, without a disk: the templates developers commonly keep, over
// trees of new sources as an agent leaves them, pass; what costs git far
// longer is refused, naming the file and the line. A realistic tree's count
// grows with its paths, so 30,000 of them are counted against a tenth of
// the budget, as 300,000 against the whole (plain git's time on the same
// trees on disk: bench/, PatternShapes).
TEST(PatternCost, CommonTemplatesPassAndCostlyShapesAreRefused) {
  const fs::path ws = worktree_tests::make_repo(testing_support::make_temp_dir("pattern-shapes") / "ws");
  IndexListing index(ws);
  const auto name_of = [](const pattern_shapes::PatternText& file) {
    return (file.folder.empty() ? "" : file.folder + "/") + (file.attributes ? ".gitattributes" : ".gitignore");
  };
  const auto verdict = [&](const pattern_shapes::Shape& shape, size_t scale, uint64_t budget) -> std::string {
    PatternCost cost(index, {}, budget);
    for (const pattern_shapes::PatternText& file : shape.pattern_files) {
      const PatternFileKind kind = file.attributes ? PatternFileKind::Attributes : PatternFileKind::Ignore;
      if (auto held = cost.found({file.folder, kind, file.text, "workspace holds " + name_of(file) + ", which", {}});
          !held)
        return held.error();
    }
    for (const pattern_shapes::Listing& listing : pattern_shapes::listings(shape, scale))
      if (auto counted = cost.listed(listing.folder, listing.names, listing.is_folder); !counted)
        return counted.error();
    auto tracked = cost.tracked_paths();
    return tracked ? "" : tracked.error();
  };
  for (const pattern_shapes::Shape& shape :
       pattern_shapes::realistic_shapes(testing_support::fixtures_dir() / "ignore-templates")) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(verdict(shape, 300, kPatternCostBudget / 10), "");
  }
  for (const pattern_shapes::Shape& shape : pattern_shapes::costly_shapes()) {
    SCOPED_TRACE(shape.name);
    const auto named = std::ranges::find(shape.pattern_files, shape.refused_file, name_of);
    ASSERT_NE(named, shape.pattern_files.end());
    size_t count = 0;
    for_each_pattern(named->text, named->attributes ? PatternFileKind::Attributes : PatternFileKind::Ignore,
                     [&](size_t, std::string_view) { ++count; });
    const std::string line =
        shape.refused_line ? " (the costliest at line " + std::to_string(shape.refused_line) + ")" : "";
    EXPECT_EQ(verdict(shape, 1, kPatternCostBudget), "workspace holds " + shape.refused_file + ", which holds " +
                                                         std::to_string(count) + kTooLong + line + kWayOut);
  }
}

// A common editor and Node ignore template over 400 modules: the agent adds
// 40 sources of paths of about 130 characters to each, and its build leaves
// 20 logs there. git lists that in well under a second; every road takes it.
TEST(PatternCost, AnOrdinaryProjectWithManyNewSourcesPassesEveryRoad) {
  const auto module = [](int m) {
    return fs::path("modules") / ("feature-module-" + std::to_string(1000 + m) + "-core");
  };
  worktree_tests::HandoffRig rig(LocalExecutionMode::Artifact, [&](worktree_tests::HandoffRig& r) {
    testing_support::write_text(
        r.checkout / ".gitignore",
        testing_support::read_text(fs::path(TESSIVAR_FIXTURES_DIR) / "ignore-templates/ide-node.gitignore"));
    for (int m = 0; m < 400; ++m) testing_support::write_text(r.checkout / module(m) / "README.md", "r\n");
    must_sh("cd " + quoted(r.checkout) + " && git add . && git commit -qm modules && git push -q origin main");
  });
  for (int m = 0; m < 400; ++m) {
    const fs::path folder = rig.workspace / module(m);
    for (int s = 10; s < 50; ++s)
      testing_support::write_text(folder / "src/main/app/components/shared/ui/widgets/impl/gen/v2/web" /
                                      ("descriptive-component-name-" + std::to_string(s) + "-view.tsx"),
                                  "export {}\n");
    for (int l = 10; l < 30; ++l)
      testing_support::write_text(folder / "logs" / ("run-" + std::to_string(l) + ".log"), "x\n");
  }
  auto state = rig.restored();
  auto built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete());
  auto finalized = finalize_worktree(*state, worktree_tests::HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(finalized->changed_paths.size(), 16'000u);
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
  auto removed = remove_local_task_files(*state, "t1", false);
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(rig.workspace));
}

// The pattern the count takes of an ignore line is the one git keeps, as
// `git check-ignore --verbose` names it for a path it matches: the spaces at
// the end go unless a backslash escapes them, and "\\" escapes a backslash,
// so a space after it goes.
TEST(PatternCost, AnIgnoreLineKeepsThePatternGitKeeps) {
  struct Case {
    std::string line;
    std::string path;  // a path git matches with it
  };
  const std::vector<Case> cases = {
      {"plain  ", "plain"},
      {"space\\ ", "space "},
      {"spaces\\  ", "spaces "},
      {"backslash\\\\ ", "backslash\\"},
      {"backslash-space\\\\\\ ", "backslash-space\\ "},
      {"carriage\\\\  \r", "carriage\\"},
      {"tab\t", "tab\t"},
      {"!negated ", "negated"},
  };
  const fs::path repo = worktree_tests::make_repo(testing_support::make_temp_dir("ignore-lines") / "repo");
  std::string lines = "negated\n";
  std::string asked;
  for (const Case& c : cases) {
    lines += c.line + "\n";
    asked += c.path + std::string(1, '\0');
  }
  write_text(repo / ".gitignore", lines);
  write_text(repo / "asked", asked);
  const std::string out =
      must_sh("cd " + quoted(repo) + " && git check-ignore --verbose -z --no-index --stdin < asked");
  // Source, line, pattern and path of each.
  const auto fields = text::split(out, '\0');
  ASSERT_EQ(fields.size(), cases.size() * 4 + 1) << out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(fields[i * 4 + 1], std::to_string(i + 2));
    EXPECT_EQ(fields[i * 4 + 2], ignore_line_pattern(cases[i].line));
    EXPECT_EQ(fields[i * 4 + 3], cases[i].path);
  }
}

}  // namespace
}  // namespace pattern_cost_test
