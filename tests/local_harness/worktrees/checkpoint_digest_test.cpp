// The workspace-state fingerprint against an independent shell computation,
// and what it must and must not see.
#include "local_harness/worktrees/checkpoint_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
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

TEST(CheckpointHead, OnlyTheBaseCommit) {
  const std::string a(40, 'a');
  EXPECT_TRUE(validate_checkpoint_head(a, a));
  EXPECT_EQ(validate_checkpoint_head(a, std::string(40, 'b')).error(),
            "checkpoint blocked because the harness created Git history; Tessivar checkpoints only uncommitted "
            "workspace state");
}

}  // namespace
