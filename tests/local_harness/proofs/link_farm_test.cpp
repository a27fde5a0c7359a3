/*
 * Exercises the reuse of a checkout's pnpm install in a git worktree. The worktree gets
 * node_modules folders of its own, holding copied files and links with the same text, while the
 * root's .pnpm is a link to the store in the checkout. One test drives real pnpm, git and node;
 * the others build small trees by hand and change one thing at a time. Trees are compared as
 * sorted text from listing and results as text from outcome, so a single comparison covers names,
 * modes, contents and link texts.
 */
#include "local_harness/proofs/link_farm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace link_farm_test {
namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::sh;
using testing_support::write_text;

const std::string kCreateRemedy = "Check filesystem permissions, archive the local workspace, and retry.";

// Every entry below `root` as "path kind mode [-> link text]", sorted; links
// are not followed.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // An absent root gives an empty list, so two missing folders compare equal; a test that relies
  // on content has to check for emptiness as well.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // Errors go into ec and end the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat describes a link itself and not its target, which is what lets the link branch below
    // be reached.
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string line = it->path().lexically_relative(root).string();
    char mode[8];
    // The mask keeps the setuid, setgid and sticky bits, so a copy that wrongly kept one would
    // show, for example as 4755 instead of 755.
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      line += " link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += std::string(" dir ") + mode;
    } else {
      line += std::string(" file ") + mode + " " + read_text(it->path());
    }
    out.push_back(line);
  }
  // Directory order is unspecified; without sorting, equal trees could give different lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Folds both kinds of result into one string, so a mismatch prints the whole refusal and not just
// a failed check.
std::string outcome(const std::expected<std::string_view, PreflightFailure>& r) {
  return r ? std::string(*r) : r.error().reason + " | " + r.error().remediation;
}

// --- A real pnpm workspace -------------------------------------------------

fs::path pnpm_program() { return fs::path(TESSIVAR_SOURCE_DIR) / ".tools" / "pnpm" / "node_modules" / ".bin" / "pnpm"; }

// Returns why the real pnpm test cannot run, or an empty string when it can. A note left in the
// tools folder wins over the two checks made here.
std::string pnpm_missing_reason() {
  fs::path note = fs::path(TESSIVAR_SOURCE_DIR) / ".tools" / "pnpm" / "unavailable";
  if (fs::exists(note)) return read_text(note);
  if (sh("command -v node >/dev/null").code != 0) return "node is not installed (scripts/install-deps installs it)";
  if (!fs::exists(pnpm_program())) return "pnpm is not installed (scripts/install-deps installs it)";
  return "";
}

TEST(LinkFarm, ReusesARealPnpmInstallInAGitWorktree) {
  if (auto reason = pnpm_missing_reason(); !reason.empty()) GTEST_SKIP() << reason;
  fs::path base = make_temp_dir("pnpm");
  fs::path checkout = base / "checkout";
  fs::path worktree = base / "worktree";
  // The dependency's postinstall script would create this path, so its absence at the end shows
  // that neither the install nor the farm ran package scripts.
  fs::path marker = base / "postinstall-ran";
  write_text(checkout / "package.json", R"({"name":"root","private":true})");
  write_text(checkout / "pnpm-workspace.yaml", "packages:\n  - \"packages/*\"\n");
  // Keeps the install out of the commit, so the new worktree starts without node_modules.
  write_text(checkout / ".gitignore", "node_modules\n");
  // Both dependencies are local, one a workspace package and one a folder, which is why the
  // install can work offline.
  write_text(checkout / "packages/a/package.json",
             R"({"name":"a","version":"1.0.0","dependencies":{"b":"workspace:*","dep":"file:../../dep"}})");
  write_text(checkout / "packages/b/package.json", R"({"name":"b","version":"1.0.0","main":"index.js"})");
  write_text(checkout / "packages/b/index.js", "module.exports = 'b';\n");
  write_text(checkout / "dep/package.json",
             R"({"name":"dep","version":"1.0.0","main":"index.js","scripts":{"postinstall":)"
             R"("node -e \"require('fs').writeFileSync(')" +
                 marker.string() + R"(', 'x')\""}})");
  write_text(checkout / "dep/index.js", "module.exports = 'dep';\n");
  std::string in_checkout = "cd " + quoted(checkout) + " && ";
  // HOME and the store point into the temporary folder, keeping the user's own pnpm settings and
  // store out of the test.
  auto install = sh(in_checkout + "HOME=" + quoted(base) + " timeout 300 " + quoted(pnpm_program()) +
                    " install --offline --ignore-scripts --store-dir " + quoted(base / "store") + " 2>&1");
  ASSERT_EQ(install.code, 0) << install.out;
  // The identity is passed on the command line because a commit needs one and the machine may have
  // none configured.
  auto git = sh(in_checkout +
                "git init -q -b main && git add -A && git -c user.name=T -c user.email=t@example.invalid commit -qm "
                "w && git worktree add -q " +
                quoted(worktree) + " 2>&1");
  ASSERT_EQ(git.code, 0) << git.out;
  // The lockfile has to arrive through the commit; without it the check would answer
  // "not_applicable".
  ASSERT_TRUE(fs::exists(worktree / "pnpm-lock.yaml"));

  EXPECT_EQ(outcome(verify_pnpm_dependencies(checkout, worktree)), "verified_link_farm");
  ASSERT_TRUE(fs::is_symlink(worktree / "node_modules" / ".pnpm"));
  // The link text is the absolute path of the checkout's store, so package contents are shared and
  // not copied.
  EXPECT_EQ(fs::read_symlink(worktree / "node_modules" / ".pnpm"), checkout / "node_modules" / ".pnpm");
  EXPECT_EQ(listing(worktree / "packages/a/node_modules"), listing(checkout / "packages/a/node_modules"));
  // Guards the comparison above, which would also hold if both folders were missing.
  EXPECT_FALSE(listing(worktree / "packages/a/node_modules").empty());
  // Node has to find both packages starting from the worktree, through the copied links and the
  // linked store.
  auto node = sh("cd " + quoted(worktree / "packages/a") +
                 " && node -e \"process.stdout.write(require('b') + ' ' + require('dep'))\" 2>&1");
  EXPECT_EQ(node.code, 0) << node.out;
  EXPECT_EQ(node.out, "b dep");
  EXPECT_FALSE(fs::exists(marker));

  // A second run must find everything in place and change nothing.
  auto first = listing(worktree);
  EXPECT_EQ(outcome(verify_pnpm_dependencies(checkout, worktree)), "verified_link_farm");
  EXPECT_EQ(listing(worktree), first);
}

// --- Hand-built trees -------------------------------------------------------

struct Trees {
  fs::path checkout;
  fs::path worktree;
};

// A checkout whose install matches the worktree's lockfile; the root has a
// ".pnpm" store, a ".cache", a launcher file and a link; packages/a has a
// link farm of its own.
Trees matching_trees() {
  // The base folder holds both trees side by side, so tests can list it to cover checkout and
  // worktree at once.
  fs::path base = make_temp_dir("farm");
  Trees t{base / "checkout", base / "worktree"};
  write_text(t.checkout / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  // The lockfile inside the store stands for what is installed. It has the same text as the
  // worktree's lockfile, which is what makes the trees match.
  write_text(t.checkout / "node_modules/.pnpm/lock.yaml", "lockfileVersion: '9.0'\n");
  write_text(t.checkout / "node_modules/.pnpm/x@1.0.0/node_modules/x/index.js", "");
  write_text(t.checkout / "node_modules/.cache/big", "cached");
  write_text(t.checkout / "node_modules/.modules.yaml", "checkout metadata\n");
  write_text(t.checkout / "node_modules/.bin/x", "#!/bin/sh\n");
  // The setuid bit is there to be lost: the copy in the worktree must come out as 755.
  fs::permissions(t.checkout / "node_modules/.bin/x", fs::perms(04755));
  // Relative text, so the same link also works in the worktree, where it passes through the linked
  // .pnpm.
  fs::create_symlink(".pnpm/x@1.0.0/node_modules/x", t.checkout / "node_modules/x");
  write_text(t.checkout / "packages/a/package.json", "{}");
  fs::create_directories(t.checkout / "packages/a/node_modules");
  // Three steps up lead from packages/a/node_modules to the root of whichever tree holds the link.
  fs::create_symlink("../../../node_modules/.pnpm/x@1.0.0/node_modules/x", t.checkout / "packages/a/node_modules/x");
  // The worktree gets a lockfile and manifests but no node_modules.
  write_text(t.worktree / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  write_text(t.worktree / "package.json", "{}");
  write_text(t.worktree / "packages/a/package.json", "{}");
  return t;
}

TEST(LinkFarm, BuildsTheFarmOfEveryPackageAndKeepsWhatExists) {
  Trees t = matching_trees();
  // A package with no counterpart install, one in build output and one
  // behind a linked folder: none gets a farm.
  write_text(t.worktree / "packages/c/package.json", "{}");
  // The checkout does have an install here, so only the rule that skips build output keeps the
  // worktree from getting a farm. The .next case below works the same way.
  write_text(t.checkout / "target/p/node_modules/y", "");
  write_text(t.worktree / "target/p/package.json", "{}");
  write_text(t.checkout / ".next/p/node_modules/y", "");
  write_text(t.worktree / ".next/p/package.json", "{}");
  write_text(t.checkout / "linked/node_modules/y", "");
  write_text(t.checkout / "elsewhere/package.json", "{}");
  // The link leads back into the checkout, to a folder with a package.json. Following it would
  // write a farm into the checkout, which the last check of this test rules out.
  fs::create_directory_symlink(t.checkout / "elsewhere", t.worktree / "linked");
  // Made by hand before the farm: stays as it was.
  write_text(t.worktree / "node_modules/.modules.yaml", "hand made\n");
  // Its target does not exist, so a plain existence check would call the name free; the link must
  // still count as taken.
  fs::create_symlink("nowhere", t.worktree / "node_modules/x");

  ASSERT_EQ(outcome(verify_pnpm_dependencies(t.checkout, t.worktree)), "verified_link_farm");
  // The .cache folder is absent, .bin/x has lost its setuid bit, and both hand-made entries kept
  // their content although the checkout has entries of the same names.
  EXPECT_EQ(listing(t.worktree / "node_modules"),
            (std::vector<std::string>{
                ".bin dir 755",
                ".bin/x file 755 #!/bin/sh\n",
                ".modules.yaml file 644 hand made\n",
                ".pnpm link -> " + (t.checkout / "node_modules/.pnpm").string(),
                "x link -> nowhere",
            }));
  EXPECT_EQ(listing(t.worktree / "packages/a/node_modules"),
            (std::vector<std::string>{"x link -> ../../../node_modules/.pnpm/x@1.0.0/node_modules/x"}));
  // Looks at the entry itself, so a dangling link at one of these places would be caught too.
  for (const char* none : {"packages/c/node_modules", "target/p/node_modules", ".next/p/node_modules",
                           "linked/node_modules"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.worktree / none))) << none;
  EXPECT_FALSE(fs::exists(t.checkout / "elsewhere/node_modules"));
}

TEST(LinkFarm, RefusalsLeaveTheTreesAsTheyWere) {
  struct Case {
    const char* name;
    void (*arrange)(const Trees&);
    std::string want;  // "{checkout}" stands for the checkout path
  };
  // The first three are refused before anything is written. The last two fail only when a
  // dependency folder is to be created and something else holds its name. The lockfile comparison
  // is exact: one extra line feed is enough to refuse.
  const Case cases[] = {
      {"no worktree lockfile",
       [](const Trees& t) { fs::remove(t.worktree / "pnpm-lock.yaml"); },
       "not_applicable"},
      {"lockfiles differ by a trailing line feed",
       [](const Trees& t) { write_text(t.worktree / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n\n"); },
       "Installed dependencies do not match this worktree's pnpm-lock.yaml. | Run `pnpm install --frozen-lockfile` "
       "in the remembered checkout at the task's base revision, then retry."},
      {"nothing installed",
       [](const Trees& t) { fs::remove(t.checkout / "node_modules/.pnpm/lock.yaml"); },
       "Dependencies are not installed in the remembered checkout. | Run `pnpm install --frozen-lockfile` in the "
       "remembered checkout, then retry."},
      {"a node_modules link out of the worktree",
       [](const Trees& t) {
         // The folder lies beside the worktree, so files written through the link would land
         // outside it.
         fs::create_directories(t.worktree.parent_path() / "outside");
         fs::create_directory_symlink(t.worktree.parent_path() / "outside", t.worktree / "packages/a/node_modules");
       },
       "Could not create worktree dependency directory: File exists (os error 17) | " + kCreateRemedy},
      {"a node_modules file",
       [](const Trees& t) { write_text(t.worktree / "node_modules", "not a folder"); },
       "Could not create worktree dependency directory: File exists (os error 17) | " + kCreateRemedy},
  };
  for (const auto& c : cases) {
    Trees t = matching_trees();
    c.arrange(t);
    // Taken after the case has made its change, so that only the work of the check can cause a
    // difference.
    auto before = listing(t.worktree.parent_path());
    EXPECT_EQ(outcome(verify_pnpm_dependencies(t.checkout, t.worktree)), c.want) << c.name;
    if (std::string(c.name) == "a node_modules link out of the worktree") {
      // What counts here is that nothing was written through the link, so the rest of the tree is
      // not compared.
      EXPECT_TRUE(fs::is_empty(t.worktree.parent_path() / "outside"));
      continue;
    }
    if (std::string(c.name) == "a node_modules file") {
      // The walk built packages/a first; the file at the root stays a file.
      EXPECT_EQ(read_text(t.worktree / "node_modules"), "not a folder");
      continue;
    }
    EXPECT_EQ(listing(t.worktree.parent_path()), before) << c.name;
  }
}

TEST(LinkFarm, CopiesKeepOnlyPermissionBitsAndNeverFollowLinks) {
  Trees t = matching_trees();
  // The copy takes a plain source and target, so the target need not be called node_modules.
  fs::path target = t.worktree / "nm";
  fs::create_directories(target);
  // A dangling link where the farm would create a file: passed over, and
  // nothing is created through it.
  fs::path victim = t.worktree.parent_path() / "victim";
  fs::create_symlink(victim, target / ".modules.yaml");
  // The name already taken by the dangling link is no error; the copy goes on and succeeds.
  ASSERT_TRUE(copy_dependency_link_farm(t.checkout / "node_modules", target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  // 04755 in the checkout becomes 0755.
  EXPECT_EQ(testing_support::file_mode(target / ".bin/x"), 0755u);
  EXPECT_FALSE(fs::exists(target / ".cache"));
  // The link text is copied as it stands and not resolved against the source.
  EXPECT_EQ(fs::read_symlink(target / "x"), ".pnpm/x@1.0.0/node_modules/x");

  // A source that does not exist is an error and not an empty farm.
  auto missing = copy_dependency_link_farm(t.checkout / "no_such_folder", t.worktree / "nm2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason,
            "Could not inspect installed dependency links: No such file or directory (os error 2)");
  EXPECT_EQ(to_json(missing.error().hold_kind).dump(), R"({"kind":"toolchain"})");
}

}  // namespace
}  // namespace link_farm_test
