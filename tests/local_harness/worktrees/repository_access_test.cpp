#include "local_harness/worktrees/repository_access.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "git_fixture.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;

TEST(ManagedRepositoryAccessRecord, ReadsTheObjectAndTheArrayForm) {
  auto obj = json::parse(R"({"clone_url":"u","username":"x","token":"t","expires_at":"e","extra":1})");
  ASSERT_TRUE(obj);
  auto a = json::read_as<ManagedRepositoryAccess>(*obj);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->clone_url, "u");
  EXPECT_EQ(a->token, "t");
  EXPECT_EQ(a->expires_at, "e");

  auto arr = json::read_as<ManagedRepositoryAccess>(*json::parse(R"(["u","x","t","e"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->username, "x");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"clone_url":"u","username":"x","token":"t"})", "missing field `expires_at`"},
      {R"({"clone_url":"u","username":"x","token":5,"expires_at":"e"})", "invalid type: integer `5`, expected a string"},
      {R"(["u","x","t"])", "invalid length 3, expected struct ManagedRepositoryAccess with 4 elements"},
      {R"({"cloneUrl":"u","username":"x","token":"t","expires_at":"e"})", "missing field `clone_url`"},
  };
  for (const auto& [text, message] : bad) {
    auto r = json::read_as<ManagedRepositoryAccess>(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ManagedRepositoryAccessRecord, MovingLeavesNoTokenBehind) {
  ManagedRepositoryAccess a("u", "x", kToken, "e");
  ManagedRepositoryAccess b(std::move(a));
  EXPECT_EQ(b.token, kToken);
  EXPECT_TRUE(a.token.empty());
  ManagedRepositoryAccess c;
  c = std::move(b);
  EXPECT_TRUE(b.token.empty());
  EXPECT_EQ(c.token, kToken);
}

class AccessValidation : public testing::Test {
 protected:
  void SetUp() override {
    clock.set(*timeutil::parse_rfc3339("2030-05-01T12:00:00Z"));
    timeutil::set_clock(&clock);
  }
  void TearDown() override { timeutil::set_clock(nullptr); }

  static ManagedRepositoryAccess with(std::string url, std::string token = std::string(kToken),
                                     std::string expiry = "2030-05-01T13:00:00Z",
                                     std::string user = "x-access-token") {
    return {std::move(url), std::move(user), std::move(token), std::move(expiry)};
  }

  timeutil::ManualClock clock;
};

TEST_F(AccessValidation, ChecksInOrderWithTheFirstFailureWinning) {
  const std::string ok_url = "https://github.com/Owner/Repo";
  const std::string identity = "invalid repository must be an exact GitHub owner/name identity";
  struct Case {
    ManagedRepositoryAccess access;
    std::string repo;
    std::string error;  // empty: accepted
  };
  const std::string repo_error = "repository must be an exact GitHub owner/name identity";
  const std::string cred = "managed repository credential is invalid";
  const std::string url_error = "managed repository URL does not match the sealed GitHub repository";
  std::vector<Case> cases;
  cases.push_back({with(ok_url), " owner/repo ", ""});
  for (const char* r : {"a/b/c", "/repo", "owner/", "own er/repo", "owner/re+po", ""})
    cases.push_back({with("not a url", "short"), r, repo_error});
  cases.push_back({with(ok_url, kToken, "2030-05-01T13:00:00Z", "X-Access-Token"), "owner/repo", cred});
  cases.push_back({with(ok_url, std::string(19, 'a')), "owner/repo", cred});
  cases.push_back({with(ok_url, std::string(4097, 'a')), "owner/repo", cred});
  cases.push_back({with(ok_url, std::string(kToken) + "\n"), "owner/repo", cred});
  cases.push_back({with(ok_url, "abcdefghij\xc2\xa0klmnopqrstu"), "owner/repo", cred});
  cases.push_back({with(ok_url, std::string(20, 'a')), "owner/repo", ""});
  cases.push_back({with(ok_url, std::string(4096, 'a')), "owner/repo", ""});
  cases.push_back({with(ok_url, kToken, "tomorrow"), "owner/repo", "managed repository credential expiry is invalid"});
  cases.push_back({with(ok_url, kToken, "2030-05-01T12:00:30Z"), "owner/repo",
                   "managed repository credential is expired or too close to expiry"});
  cases.push_back({with(ok_url, kToken, "2030-05-01T12:00:31Z"), "owner/repo", ""});
  cases.push_back({with(ok_url, kToken, "2030-05-01T14:00:30+02:00"), "owner/repo",
                   "managed repository credential is expired or too close to expiry"});
  cases.push_back({with(ok_url, kToken, " 2030-05-01T14:00:31+02:00 "), "owner/repo", ""});
  cases.push_back({with("github.com/owner/repo"), "owner/repo", "managed repository clone URL is invalid"});
  for (const char* u : {"http://github.com/owner/repo", "https://x-access-token@github.com/owner/repo",
                        "https://x-access-token:tok@github.com/owner/repo", "https://github.com/owner/repo?x=1",
                        "https://github.com/owner/repo#f", "https://github.com:8443/owner/repo",
                        "https://github.com/owner/other", "https://gitlab.com/owner/repo",
                        "https://github.com/owner/repo/extra", "ssh://git@github.com/owner/repo"})
    cases.push_back({with(u), "owner/repo", url_error});
  for (const char* u : {"https://github.com/OWNER/REPO", "https://github.com/owner/repo/", "https://github.com/owner/repo.git",
                        "https://GITHUB.com:443/owner/repo.git"})
    cases.push_back({with(u), "owner/repo", ""});

  for (const auto& c : cases) {
    auto r = validate_managed_repository_access(c.access, c.repo);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.access.clone_url << " " << c.repo << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.access.clone_url << " " << c.repo;
      EXPECT_EQ(r.error(), c.error) << c.access.clone_url << " " << c.repo;
    }
  }
}

TEST(GitHubRemote, ReadsTheThreeFormsOfTheCodeHost) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git@github.com:Owner/Repo.git", "owner/repo"},
      {"  https://github.com/owner/repo/ ", "owner/repo"},
      {"ssh://git@github.com/owner/repo.git.git", "owner/repo"},
      {"https://github.com/owner/repo.git/", "owner/repo"},
      {"https://github.com/owner/repo/extra", std::nullopt},
      {"https://user@github.com/owner/repo", std::nullopt},
      {"HTTPS://github.com/owner/repo", std::nullopt},
      {"https://gitlab.com/owner/repo", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com//repo", std::nullopt},
      {"git@github.com:owner/ repo ", "owner/repo"},
  };
  for (const auto& [remote, expected] : cases) EXPECT_EQ(github_repository_from_remote(remote), expected) << remote;
}

TEST(RepositoryOrigin, MustNameTheSameRepository) {
  const fs::path base = make_temp_dir("origin");
  const fs::path repo = make_repo(base / "repo", "git@github.com:Owner/Repo.git");
  EXPECT_TRUE(validate_repository_origin(repo, " owner/REPO.git/ "));

  auto other = validate_repository_origin(repo, "owner/other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "local checkout origin does not match the sealed GitHub repository owner/other");

  const fs::path bare = make_repo(base / "no-origin");
  auto none = validate_repository_origin(bare, "owner/repo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "git remote get-url origin failed: error: No such remote 'origin'");
}

// Rewrites of the origin address: the user's own rules count; a rule the
// checkout brings along does not.
TEST(RepositoryOrigin, HonoursOnlyTheUsersOwnRewriteRules) {
  const fs::path base = make_temp_dir("rewrite");
  const fs::path repo = make_repo(base / "repo", "https://github.com/owner/repo");

  must_sh("cd " + quoted(repo) + " && git config url.https://evil.example/.insteadOf https://github.com/");
  auto local = validate_repository_origin(repo, "owner/repo");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "local checkout origin does not match the sealed GitHub repository owner/repo");

  must_sh("cd " + quoted(repo) + " && git config --unset url.https://evil.example/.insteadOf");
  testing_support::write_text(testing_support::test_home() / ".gitconfig",
                              "[url \"http://127.0.0.1:9/mirror/\"]\n\tinsteadOf = https://github.com/\n");
  EXPECT_TRUE(validate_repository_origin(repo, "owner/repo"));
  EXPECT_FALSE(validate_repository_origin(repo, "owner/other"));
}

class CredentialScoped : public testing::Test {
 protected:
  void SetUp() override {
    set_retry_sleeper_for_tests([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
  void TearDown() override { set_retry_sleeper_for_tests(nullptr); }

  // Nothing we keep, log or answer holds the token.
  void expect_no_token_anywhere(const std::vector<std::string>& messages) {
    for (const auto& m : messages) EXPECT_EQ(m.find(kToken), std::string::npos) << m;
    EXPECT_EQ(read_text(remote.args_log).find(kToken), std::string::npos);
    EXPECT_EQ(read_text(remote.trace_log).find(kToken), std::string::npos);
    for (const auto& r : remote.server->requests()) EXPECT_EQ(r.target.find(kToken), std::string::npos);
  }

  ManagedRemote remote;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(CredentialScoped, CloneSendsTheTokenOnlyAsBasicAuth) {
  const fs::path dest = remote.base / "clone.git";
  auto out = git_with_repository_access_success(remote.base, {"clone", "--bare", "https://github.com/o/n", dest.string()},
                                                ManagedRemote::access());
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(sleeps.empty());
  // The first request comes without credentials, the authorised ones carry them.
  auto requests = remote.server->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 401);
  EXPECT_EQ(requests.back().status, 200);

  const std::string config = must_sh("git --git-dir " + quoted(dest) + " config --list --show-origin");
  EXPECT_EQ(config.find(kToken), std::string::npos);
  const std::string local = must_sh("git --git-dir " + quoted(dest) + " config --list --local");
  EXPECT_EQ(local.find("credential"), std::string::npos) << local;
  EXPECT_NE(local.find("remote.origin.url=https://github.com/o/n\n"), std::string::npos) << local;
  expect_no_token_anywhere({});
  // The helper ran from the environment, never from an argument.
  EXPECT_NE(read_text(remote.args_log).find("credential.helper="), std::string::npos);
}

TEST_F(CredentialScoped, AWrongTokenFailsWithoutShowingEitherToken) {
  const std::string wrong = "ghs_ThisIsNotTheRightTokenAtAll1234567";
  auto out = git_with_repository_access_success(
      remote.base, {"clone", "--bare", "https://github.com/o/n", (remote.base / "c.git").string()},
      ManagedRemote::access(wrong));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("credential-scoped git clone --bare https://github.com/o/n ")) << out.error();
  EXPECT_NE(out.error().find("Authentication failed"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().find(wrong), std::string::npos);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(remote.count_invocations("clone"), 1u);
  expect_no_token_anywhere({out.error()});
  EXPECT_EQ(read_text(remote.args_log).find(wrong), std::string::npos);
}

TEST_F(CredentialScoped, TwoBusyAnswersAreRiddenOutWithTheRetrySpacing) {
  remote.server->fail_next_with_503(2);
  auto out = git_with_repository_access_success(
      remote.base, {"clone", "--bare", "https://github.com/o/n", (remote.base / "c.git").string()},
      ManagedRemote::access());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400), std::chrono::milliseconds(800)}));
  EXPECT_EQ(remote.count_invocations("clone"), 3u);

  // A third busy answer in a row is the end of it.
  sleeps.clear();
  remote.server->fail_next_with_503(3);
  auto again = git_with_repository_access_success(
      remote.base, {"clone", "--bare", "https://github.com/o/n", (remote.base / "d.git").string()},
      ManagedRemote::access());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("503"), std::string::npos) << again.error();
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(remote.count_invocations("clone"), 6u);
  expect_no_token_anywhere({again.error()});
}

TEST_F(CredentialScoped, OnlyNetworkCommandsAreRetried) {
  // The whole message looks transient (it names "timeout-503"), but the
  // command is local.
  auto local = git_with_repository_access_success(remote.bare, {"rev-parse", "--verify", "timeout-503"},
                                                  ManagedRemote::access());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "credential-scoped git rev-parse --verify timeout-503 failed: fatal: Needed a single revision");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(remote.count_invocations("rev-parse"), 1u);

  auto plain = git_with_repository_access(remote.bare, {"rev-parse", "HEAD"}, ManagedRemote::access());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->status.success());
  EXPECT_TRUE(parse_sha(plain->stdout_bytes));
}

}  // namespace
