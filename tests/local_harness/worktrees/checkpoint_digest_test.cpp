// The workspace-state fingerprint against an independent shell computation,
// and what it must and must not see.
#include "local_harness/worktrees/checkpoint_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_text;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// The same stream built by the shell and hashed by sha256sum.
std::string shell_digest(const fs::path& repo) {
  const std::string script =
      "cd " + quoted(repo) +
      " && { printf 'tessivar-workspace-state-v1\\0'; printf '%s' \"$(git rev-parse HEAD)\"; printf '\\0';"
      " git diff --binary --no-ext-diff --no-textconv HEAD --; printf '\\0';"
      " git ls-files --others --exclude-standard -z | while IFS= read -r -d '' p; do printf '%s\\0' \"$p\";"
      " if [ -L \"$p\" ]; then printf '%s' \"$(readlink \"$p\")\"; else cat \"$p\"; fi; printf '\\0'; done; }"
      " | sha256sum | cut -c1-64";
  const fs::path file = repo.parent_path() / "digest.sh";
  write_text(file, script);
  std::string out = must_sh("bash " + worktree_tests::quoted(file));
  return out.substr(0, 64);
}

std::string digest(const fs::path& repo) {
  auto d = workspace_state_digest(repo);
  EXPECT_TRUE(d) << d.error();
  return d.value_or("");
}

TEST(WorkspaceStateDigest, EqualsTheShellComputationAndIgnoresWhatItShould) {
  const fs::path dir = make_temp_dir("digest");
  const fs::path repo = make_repo(dir / "repo");
  write_text(dir / "outside.txt", "never read\n");
  must_sh("cd " + quoted(repo) +
          " && printf 'bin\\0ary\\1' > blob.bin && printf 'ignored/\\n' > .gitignore && git add . && git commit -qm two"
          " && printf 'two\\n' >> file.txt && printf 'new\\0bytes\\2' > blob.bin && mkdir -p sub && printf 'u\\n' > sub/u.txt"
          " && ln -s ../outside.txt link && mkdir ignored && printf 'i\\n' > ignored/x");
  const std::string first = digest(repo);
  EXPECT_EQ(first, shell_digest(repo));

  // The index, ignored files and a touch without change are not seen.
  must_sh("cd " + quoted(repo) + " && git add file.txt && printf 'j\\n' > ignored/x && touch sub/u.txt");
  EXPECT_EQ(digest(repo), first);
  // A link's target text is what counts, never the file it leads to.
  write_text(dir / "outside.txt", "changed outside\n");
  EXPECT_EQ(digest(repo), first);
  must_sh("cd " + quoted(repo) + " && ln -sfn ../elsewhere link");
  EXPECT_NE(digest(repo), first);
  EXPECT_EQ(digest(repo), shell_digest(repo));

  // A clean workspace: tag, HEAD and an empty diff.
  must_sh("cd " + quoted(repo) + " && git reset -q --hard && git clean -qfd");
  const std::string head = must_sh("cd " + quoted(repo) + " && git rev-parse HEAD").substr(0, 40);
  EXPECT_EQ(digest(repo), crypto::sha256_hex(std::string("tessivar-workspace-state-v1\0", 28) + head +
                                             std::string("\0\0", 2)));
}

TEST(WorkspaceStateDigest, SizeLimitsAndEntriesOutsideThePolicy) {
  const fs::path repo = make_repo(make_temp_dir("digest-limit") / "repo");
  must_sh("cd " + quoted(repo) + " && printf 'changed line\\n' >> file.txt");
  const size_t diff_size = std::stoul(must_sh("cd " + quoted(repo) + " && git diff --binary HEAD -- | wc -c"));
  ASSERT_GT(diff_size, 0u);
  EXPECT_TRUE(workspace_state_digest_limited(repo, diff_size));
  EXPECT_EQ(workspace_state_digest_limited(repo, diff_size - 1).error(),
            "workspace diff exceeds the local durability policy");

  // Untracked bytes count with the diff: exactly at the limit passes.
  write_text(repo / "u.txt", "12345");
  EXPECT_TRUE(workspace_state_digest_limited(repo, diff_size + 5));
  EXPECT_EQ(workspace_state_digest_limited(repo, diff_size + 4).error(),
            "workspace contains untracked data outside the local durability policy");

  const std::pair<std::string, std::string> outside[] = {
      {"mkdir nested && cd nested && git init -q && printf 'x' > x && git add x && git -c user.name=T"
       " -c user.email=t@e.invalid commit -qm x",
       "workspace contains untracked data outside the local durability policy"},
  };
  for (const auto& [setup, error] : outside) {
    must_sh("cd " + quoted(repo) + " && " + setup);
    auto d = workspace_state_digest(repo);
    ASSERT_FALSE(d) << setup;
    EXPECT_EQ(d.error(), error) << setup;
    must_sh("cd " + quoted(repo) + " && rm -rf pipe nested");
  }
}

// The paths a separate NUL-separated listing gives.
std::vector<std::string> sh_paths(const fs::path& repo, const std::string& git_args) {
  const std::string out = must_sh("cd " + quoted(repo) + " && git " + git_args);
  std::vector<std::string> paths;
  for (std::string_view path : text::split(out, '\0'))
    if (!path.empty()) paths.emplace_back(path);
  return paths;
}

// The build's changed paths and the digest of the listed state must be what
// the separate runs give, for names git quotes, a rename, a mode change, a
// deletion, a link and binary content. Past the size limit with the paths'
// records, the digest's own diff takes over from the one diff.
TEST(WorkspaceStateListing, EqualsTheSeparateListingsAndDigest) {
  const fs::path dir = make_temp_dir("listing");
  const fs::path repo = make_repo(dir / "repo");
  const std::string newline_name = "\"$(printf 'new\\nline')\"";
  must_sh("cd " + quoted(repo) + " && printf 'q\\n' > 'tab\tname' && printf 'n\\n' > " + newline_name +
          " && printf 'u\\n' > 'ünï.txt' && printf 'x\\n' > 'quo\"te'"
          " && printf 'm\\n' > mode.sh && for i in 1 2 3 4 5 6; do echo line $i; done > ren.txt"
          " && printf 'b\\0\\1' > bin.dat && ln -s file.txt link && printf 'd\\n' > gone.txt"
          " && git add -A && git commit -qm tricky"
          " && printf 'two\\n' >> file.txt && printf 'q2\\n' >> 'tab\tname' && printf 'n2\\n' >> " +
          newline_name +
          " && printf 'u2\\n' >> 'ünï.txt' && printf 'x2\\n' >> 'quo\"te' && chmod +x mode.sh"
          " && git mv ren.txt renamed.txt"
          " && printf '\\2\\3' >> bin.dat && ln -sfn gone.txt link && rm gone.txt"
          " && printf 'new\\n' > 'new\tfile' && ln -s mode.sh new-link");
  const std::string head = must_sh("cd " + quoted(repo) + " && git rev-parse HEAD").substr(0, 40);
  const auto changed = sh_paths(repo, "diff --name-only -z HEAD --");
  const auto untracked = sh_paths(repo, "ls-files --others --exclude-standard -z");
  ASSERT_EQ(changed.size(), 10u);
  ASSERT_EQ(untracked.size(), 2u);
  const std::string expected = shell_digest(repo);
  const size_t diff_size = std::stoul(must_sh("cd " + quoted(repo) + " && git diff --binary HEAD -- | wc -c"));
  const uint64_t untracked_size = 4;  // "new\n"; a link's target is not counted

  struct Case {
    uint64_t limit;
    std::optional<std::string> error;  // of the digest
  };
  const Case cases[] = {
      {kWorkspaceStateLimitBytes, std::nullopt},
      {diff_size + untracked_size, std::nullopt},
      {diff_size + untracked_size - 1, "workspace contains untracked data outside the local durability policy"},
      {diff_size - 1, "workspace diff exceeds the local durability policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto listing = list_workspace_state_limited(repo, head, c.limit);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->changed, changed);
    EXPECT_EQ(listing->untracked, untracked);
    auto digest = listed_workspace_state_digest(repo, *listing);
    if (c.error) {
      ASSERT_FALSE(digest);
      EXPECT_EQ(digest.error(), *c.error);
    } else {
      ASSERT_TRUE(digest) << digest.error();
      EXPECT_EQ(*digest, expected);
    }
  }

  // A clean workspace lists nothing; its digest is that of an empty diff.
  must_sh("cd " + quoted(repo) + " && git reset -q --hard && git clean -qfd");
  auto clean = list_workspace_state(repo, head);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_TRUE(clean->changed.empty());
  EXPECT_TRUE(clean->untracked.empty());
  EXPECT_EQ(listed_workspace_state_digest(repo, *clean).value_or(""), digest(repo));
}

// The digest of a listed state is taken after the listing, from the disk
// as it is then. A path changed since that the listing did not name is in
// no snapshot built from it: the digest refuses rather than vouch for it.
// A listed path changed again is taken by the snapshot as it finds it. With
// the one diff, and with the digest's own past the limit.
TEST(WorkspaceStateListing, ItsDigestRefusesAPathChangedSinceTheListing) {
  const fs::path dir = make_temp_dir("moved");
  const fs::path repo = make_repo(dir / "repo");
  must_sh("cd " + quoted(repo) + " && printf 'o\\n' > other.txt && git add other.txt && git commit -qm other");
  const std::string head = must_sh("cd " + quoted(repo) + " && git rev-parse HEAD").substr(0, 40);
  const std::string listed_state =
      "cd " + quoted(repo) + " && git checkout -q -- . && printf 'one\\ntwo\\n' > file.txt";
  struct Case {
    std::string late_change;
    bool one_diff;
    std::optional<std::string> error;
  };
  const std::string moved = "workspace changed while its checkpoint was built; build it again";
  const Case cases[] = {
      {"printf 'one\\nTWO\\n' > file.txt", true, std::nullopt},
      {"printf 'one\\nTWO\\n' > file.txt", false, std::nullopt},
      {"printf 'o2\\n' >> other.txt", true, moved},
      {"printf 'o2\\n' >> other.txt", false, moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_change + (c.one_diff ? ", one diff" : ", the digest's own diff"));
    // The limit that the digest's own diff of the later state fits and the
    // one diff, with its records, does not.
    must_sh(listed_state + " && " + c.late_change);
    const uint64_t own_diff = std::stoull(must_sh("cd " + quoted(repo) + " && git diff --binary HEAD -- | wc -c"));
    must_sh(listed_state);
    auto listing = list_workspace_state_limited(repo, head, c.one_diff ? kWorkspaceStateLimitBytes : own_diff);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->changed, std::vector<std::string>{"file.txt"});
    must_sh("cd " + quoted(repo) + " && " + c.late_change);
    auto digest = listed_workspace_state_digest(repo, *listing);
    EXPECT_EQ(digest.value_or(digest.error()), c.error.value_or(shell_digest(repo)));
  }
}

TEST(CheckpointEnvironmentDigest, PrefixAloneThenTheFilesThatExist) {
  const fs::path dir = make_temp_dir("envdigest");
  EXPECT_EQ(checkpoint_environment_digest(dir),
            crypto::sha256_hex(std::string("tessivar-workspace-environment-v1\0macos\0", 40)));
  write_text(dir / "package.json", "{}");
  write_text(dir / ".nvmrc", "20\n");
  EXPECT_EQ(checkpoint_environment_digest(dir),
            crypto::sha256_hex(std::string("tessivar-workspace-environment-v1\0macos\0.nvmrc\0" "20\n\0package.json\0{}\0",
                                           40 + 7 + 4 + 13 + 3)));
}

TEST(CheckpointEnvironmentDigest, ALinkCountsAsNoFileAndIsNeverReadThrough) {
  // The agent points package.json at a key the sandbox hides from it.
  const fs::path dir = make_temp_dir("envlink");
  const fs::path key = make_temp_dir("ssh") / "id_rsa";
  write_text(dir / ".nvmrc", "20\n");
  const std::string without = checkpoint_environment_digest(dir);
  write_text(key, "first key\n");
  fs::create_symlink(key, dir / "package.json");
  EXPECT_EQ(checkpoint_environment_digest(dir), without);
  write_text(key, "second key\n");
  EXPECT_EQ(checkpoint_environment_digest(dir), without);
  // A link in place of a pin file, too.
  fs::remove(dir / ".nvmrc");
  fs::create_symlink(key, dir / ".nvmrc");
  EXPECT_EQ(checkpoint_environment_digest(dir), checkpoint_environment_digest(make_temp_dir("envempty")));
}

TEST(CheckpointHead, OnlyTheBaseCommit) {
  const std::string a(40, 'a');
  EXPECT_TRUE(validate_checkpoint_head(a, a));
  EXPECT_EQ(validate_checkpoint_head(a, std::string(40, 'b')).error(),
            "checkpoint blocked because the harness created Git history; Tessivar checkpoints only uncommitted "
            "workspace state");
}

}  // namespace
