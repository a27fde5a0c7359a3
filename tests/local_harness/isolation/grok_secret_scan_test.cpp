// The worktree checks made before a Grok process starts.
#include "local_harness/isolation/grok_secret_scan.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace grok_secret_scan_test {
namespace {

namespace fs = std::filesystem;
using local_harness::grok_secrets::contains_prefixed_token;
using local_harness::grok_secrets::content_finding;
using local_harness::grok_secrets::has_token_boundary;
using testing_support::write_text;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// Secret-shaped texts, built so that this source holds none.
std::string ai_key() { return std::string("sk-") + "ant-" + std::string(24, 'A') + "-x"; }
std::string xai_key() { return std::string("XAI-") + std::string(20, 'q'); }
std::string gh_token() { return std::string("gh") + "p_" + std::string(20, 'Z'); }
std::string live_key() { return std::string("sk_") + "live_" + std::string(16, '9'); }
// The parts have 23, 10 and 10 characters. Cutting one character leaves nine in the last part,
// which is too short to count.
std::string jwt() { return std::string("ey") + "J" + std::string(20, 'a') + "." + std::string(10, 'b') + "." + std::string(10, 'c'); }
std::string pem() { return std::string("-----BEGIN ") + "OPENSSH PRIVATE KEY-----\nabc\n"; }

TEST(GrokSecretScan, TokenBoundariesAndPrefixedTokens) {
  EXPECT_TRUE(has_token_boundary("abc", 0));
  EXPECT_TRUE(has_token_boundary("a b", 2));
  EXPECT_TRUE(has_token_boundary("a=b", 2));
  EXPECT_TRUE(has_token_boundary("a\tb", 2));
  // The index is a byte offset, and the character before it may take several bytes: three here, so
  // b sits at 4. The literal is split because b is a hex digit and would be read into the escape.
  EXPECT_TRUE(has_token_boundary("a\xe3\x80\x80" "b", 4));  // ideographic space
  EXPECT_TRUE(has_token_boundary("a\xc2\xa0" "b", 3));      // no-break space
  EXPECT_FALSE(has_token_boundary("a\"b", 2));
  EXPECT_FALSE(has_token_boundary("a:b", 2));
  EXPECT_FALSE(has_token_boundary("ab", 1));
  EXPECT_FALSE(has_token_boundary("\xc3\xa9" "b", 2));

  std::string twenty(20, 'x');
  EXPECT_TRUE(contains_prefixed_token("ghp_" + twenty, "ghp_", 20, false));
  EXPECT_FALSE(contains_prefixed_token("ghp_" + std::string(19, 'x'), "ghp_", 20, false));
  // The last argument says whether a hyphen may belong to the token. Without it the run stops
  // after 10 characters, short of 20; with it the run is 21 long.
  EXPECT_FALSE(contains_prefixed_token("ghp_" + std::string(10, 'x') + "-" + std::string(10, 'x'), "ghp_", 20, false));
  EXPECT_TRUE(contains_prefixed_token("ghp_" + std::string(10, 'x') + "-" + std::string(10, 'x'), "ghp_", 20, true));
  // A later occurrence at a boundary counts when an earlier one does not.
  EXPECT_TRUE(contains_prefixed_token("xghp_" + twenty + " ghp_" + twenty, "ghp_", 20, false));
  EXPECT_FALSE(contains_prefixed_token("\"ghp_" + twenty, "ghp_", 20, false));
}

TEST(GrokSecretScan, ContentClasses) {
  struct Case {
    std::string text;
    std::optional<std::string_view> cls;
  };
  // A quoted key yields nothing, since a quote is no token boundary, and sk- with 19 characters
  // after it falls one short. The last row puts the GitHub token first and the API key last and
  // still gets the API key class: the order of the tests decides, not the position in the text.
  std::vector<Case> cases = {
      {"key=" + ai_key(), "anthropic_or_openai_style_api_key"},
      {"key: \"" + ai_key() + "\"", std::nullopt},
      {"sk-proj-" + std::string(20, 'p'), "anthropic_or_openai_style_api_key"},
      {"sk-" + std::string(19, 'p'), std::nullopt},
      {"x=" + xai_key(), "xai_api_key"},
      {"a\n" + pem(), "private_key_pem"},
      {"token " + gh_token(), "github_token"},
      {"STRIPE=" + live_key(), "stripe_live_key"},
      {"auth " + jwt(), "jwt_like_token"},
      {"auth " + jwt().substr(0, jwt().size() - 1), std::nullopt},
      {"auth " + jwt().substr(0, 24) + ".", std::nullopt},
      {"plain text, nothing to see", std::nullopt},
      // The first test that holds decides.
      {gh_token() + "\n" + pem() + ai_key(), "anthropic_or_openai_style_api_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_finding(c.text), c.cls) << c.text;
}

TEST(GrokSecretScan, UnsafeProjectConfiguration) {
  auto wt = testing_support::make_temp_dir("wt");
  EXPECT_TRUE(local_harness::grok_unsafe_project_config_findings(wt).empty());
  fs::create_directories(wt / ".grok" / "hooks");
  // A link whose target is missing still counts, as do an empty file and a folder: the name being
  // there is enough.
  fs::create_symlink(wt / "missing.json", wt / ".grok" / "lsp.json");
  write_text(wt / ".grok" / "config.toml", "");
  EXPECT_EQ(local_harness::grok_unsafe_project_config_findings(wt),
            (std::vector<std::string>{".grok/config.toml", ".grok/hooks", ".grok/lsp.json"}));
}

// A repository whose base commit holds some telling files, then changes.
struct Fixture {
  fs::path wt = testing_support::make_temp_dir("scan") / "repo";
  std::string base;
  Fixture() {
    worktree_tests::make_repo(wt);
    write_text(wt / ".env", "PLAIN=1\n");
    write_text(wt / ".env.example", "PLAIN=1\n");
    write_text(wt / ".env.sample", "KEY=" + gh_token() + "\n");
    write_text(wt / ".env.big", std::string(200000, 'x'));
    write_text(wt / "docs" / "private_key_notes.txt", "how we rotate\n");
    write_text(wt / "old.pem", "cert\n");
    write_text(wt / "committed.txt", "KEY=" + gh_token() + "\n");
    write_text(wt / "ab", "short name\n");
    must_sh("cd " + quoted(wt) + " && git add -A && git commit -q -m base");
    base = worktree_tests::must_sh("cd " + quoted(wt) + " && git rev-parse HEAD");
    // Cuts off the line feed git prints after the 40 digits.
    base.resize(40);
    // After the base commit.
    write_text(wt / "new" / "private_key_x.txt", "nothing secret\n");
    write_text(wt / "ID_RSA", "");
    write_text(wt / "cert.key", "");
    write_text(wt / ".env.local", "A=" + ai_key() + "\n");
    write_text(wt / "eq.txt", "TOKEN=" + live_key() + "\n");
    // This file and the next two hold a token yet give no finding when scanned: the quote is no
    // boundary, large.txt runs past 200,000 bytes, and latin1.txt has a byte that is not valid
    // UTF-8.
    write_text(wt / "quoted.txt", "TOKEN=\"" + live_key() + "\"\n");
    write_text(wt / "large.txt", "KEY=" + gh_token() + "\n" + std::string(200000, 'y'));
    write_text(wt / "latin1.txt", "KEY=" + gh_token() + "\n\xff\n");
    write_text(wt / "secrets" / "x", "");
    write_text(wt / "ok" / "fine.txt", "fine\n");
    write_text(wt / ".git" / "leak.pem", "never entered");
    fs::create_symlink(wt / "ok" / "fine.txt", wt / "inside-link");
    fs::create_symlink("../ok", wt / "new" / "inside-dir-link");
    fs::create_symlink("/etc/hostname", wt / "outside-link");
    // A link without a target is reported as leading outside. The FIFOs made next would block a
    // plain open for reading, so id_ed25519 has to be reported by its name alone.
    fs::create_symlink(wt / "nowhere", wt / "dangling-link");
    ::mkfifo((wt / "pipe").c_str(), 0600);
    ::mkfifo((wt / "id_ed25519").c_str(), 0600);
  }
};

TEST(GrokSecretScan, FindingsOverAWorktree) {
  Fixture f;
  // With a usable base, unchanged files are judged more mildly but not skipped. .env.sample is
  // reported for its content and not for its name, .env and old.pem are still reported, while
  // committed.txt, .env.example and docs/private_key_notes.txt give nothing. A file can appear
  // once for each class, as .env.local does.
  auto found = local_harness::grok_secret_findings(f.wt, f.base);
  EXPECT_EQ(found, (std::vector<std::string>{
                       ".env (sensitive_filename)",
                       ".env.big (sensitive_filename)",
                       ".env.local (anthropic_or_openai_style_api_key)",
                       ".env.local (sensitive_filename)",
                       ".env.sample (github_token)",
                       "ID_RSA (sensitive_filename)",
                       "dangling-link (symlink_outside_workspace)",
                       "eq.txt (stripe_live_key)",
                       "id_ed25519 (sensitive_filename)",
                       "new/private_key_x.txt (sensitive_path)",
                       "old.pem (sensitive_extension)",
                       "outside-link (symlink_outside_workspace)",
                       "secrets/x (sensitive_path)",
                   }));

  // Without a usable base every file is judged as changed.
  for (std::string base : {std::string("not-a-sha"), std::string(40, 'a'), f.base}) {
    // The real base has to come last, since the rename holds for the rest of the test. The moved
    // folder is no longer named .git, so its files may turn up too; the checks therefore look for
    // chosen findings and not for an exact list.
    if (base == f.base) fs::rename(f.wt / ".git", f.wt / ".git-moved");  // git fails: no repository
    auto all = local_harness::grok_secret_findings(f.wt, base);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (std::string expected : {"committed.txt (github_token)", ".env.example (sensitive_filename)",
                                 ".env.sample (sensitive_filename)", "docs/private_key_notes.txt (sensitive_path)"})
      EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << base << ": " << expected;
  }
}

TEST(GrokSecretScan, VisitWalksASubfolder) {
  Fixture f;
  std::vector<std::string> found;
  // The walk starts in new, but findings are named relative to the first argument. They are sorted
  // afterwards because folder entries come in no fixed order.
  local_harness::grok_secrets::visit(f.wt, fs::canonical(f.wt), f.wt / "new", nullptr, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"new/private_key_x.txt (sensitive_path)"}));
}

// A filter the workspace's own configuration names never runs: the scan
// judges such a workspace whole instead of asking git for its changes.
TEST(GrokSecretScan, PlantedGitProgramNeverRuns) {
  Fixture f;
  const fs::path marker = f.wt.parent_path() / "marker";
  write_text(f.wt / ".gitattributes", "* filter=x\n");
  // Git runs a clean filter when it has to convert a work tree file to its stored form, as a diff
  // against a commit can require; that would leave the marker behind. It is set up after the base
  // commit, so the fixture's own git add did not run it.
  must_sh("cd " + quoted(f.wt) + " && git config filter.x.clean \"touch " + marker.string() + "; cat\"");
  auto found = local_harness::grok_secret_findings(f.wt, f.base);
  EXPECT_FALSE(fs::exists(marker));
  // This token sits in an unchanged file, so it shows only when the workspace is judged whole.
  EXPECT_NE(std::find(found.begin(), found.end(), "committed.txt (github_token)"), found.end());
}

// A FIFO where git reads the work tree would hold the scan's git: the scan
// judges the workspace whole and no git opens it.
TEST(GrokSecretScan, NoGitWaitsOnAFifoInTheWorkTree) {
  Fixture f;
  // Git reads the .gitignore of a folder while it looks for untracked files, and a plain open of a
  // FIFO for reading waits for a writer.
  const fs::path fifo = f.wt / "docs" / ".gitignore";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done = false;
  std::vector<std::string> found;
  std::thread scan([&] {
    found = local_harness::grok_secret_findings(f.wt, f.base);
    done = true;
  });
  // A writer opens without waiting only while a reader has it open; opening
  // it also lets that reader go, so a fault ends the scan all the same.
  bool opened_by_git = false;
  while (!done) {
    // Without a reader this open fails at once. A blocked reader stays blocked until the FIFO gets
    // a writer, so looking every 5 milliseconds does not miss it.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      opened_by_git = true;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The scan thread writes found, so it is read only after the join.
  scan.join();
  EXPECT_FALSE(opened_by_git);
  EXPECT_NE(std::find(found.begin(), found.end(), "committed.txt (github_token)"), found.end());
}

}  // namespace
}  // namespace grok_secret_scan_test

