// The custody lease file, the pre-push hook under real git pushes, and the
// revocations.
#include "local_harness/isolation/custody.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/text.hpp"
#include "core/time.hpp"
#include "isolation_fixture.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace custody_test {
namespace {

using namespace local_harness;
using isolation_tests::binding;
using isolation_tests::kDigest;
using isolation_tests::task_with;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::sh;
using testing_support::write_text;
using worktree_tests::must_sh;

// A shell word for any path or text, apostrophes included.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr int64_t kNow = 1'700'000'000;

class ManualTime : public testing::Test {
 protected:
  void SetUp() override { timeutil::set_clock(&clock); }
  void TearDown() override { timeutil::set_clock(nullptr); }
  timeutil::ManualClock clock{timeutil::SystemTime(std::chrono::seconds(kNow))};
};

using LeaseFile = ManualTime;

TEST_F(LeaseFile, SevenKeysIndentedWithoutFinalLineFeed) {
  const fs::path wt = make_temp_dir("lease") / "wts" / "t1";
  auto task = task_with(binding(), wt);
  ASSERT_TRUE(write_local_custody_lease_file(*task, kNow + 20, binding()));
  EXPECT_EQ(read_text(wt.parent_path() / ".tessivar-guards" / "t1" / "lease.json"),
            "{\n"
            "  \"task_id\": \"t1\",\n"
            "  \"expires_at_unix\": 1700000020,\n"
            "  \"attempt_id\": \"attempt-1\",\n"
            "  \"plan_revision_id\": \"plan-1\",\n"
            "  \"output_contract_digest\": \"" +
                kDigest +
                "\",\n"
                "  \"custody_fence\": 5,\n"
                "  \"written_at_unix\": 1700000000\n"
                "}");
  EXPECT_TRUE(task->custody_lease_live.load());
  EXPECT_TRUE(task_has_live_custody_lease(*task));

  ASSERT_TRUE(write_local_custody_lease_file(*task, 0, binding()));
  EXPECT_FALSE(task->custody_lease_live.load());
  EXPECT_FALSE(task_has_live_custody_lease(*task));

  // A failed write leaves the flag as it was.
  auto root = task_with(binding(), "/");
  root->custody_lease_live.store(true);
  EXPECT_EQ(write_local_custody_lease_file(*root, 5, binding()).error(), "worktree has no parent: /");
  EXPECT_TRUE(root->custody_lease_live.load());
}

TEST_F(LeaseFile, LiveOnlyForTheTasksBindingBeforeItsExpiry) {
  const fs::path wt = make_temp_dir("lease") / "wts" / "t1";
  const fs::path lease = wt.parent_path() / ".tessivar-guards" / "t1" / "lease.json";
  auto task = task_with(binding(), wt);
  EXPECT_FALSE(task_has_live_custody_lease(*task));  // no file yet

  auto lease_with = [&](const std::string& expiry, const std::string& fence, const std::string& attempt) {
    write_text(lease, R"({"expires_at_unix": )" + expiry + R"(, "attempt_id": ")" + attempt +
                          R"(", "plan_revision_id": "plan-1", "output_contract_digest": ")" + kDigest +
                          R"(", "custody_fence": )" + fence + "}");
    return task_has_live_custody_lease(*task);
  };
  EXPECT_TRUE(lease_with("1700000001", "5", "attempt-1"));
  EXPECT_FALSE(lease_with("1700000000", "5", "attempt-1"));  // the current second
  EXPECT_FALSE(lease_with("1700000001", "6", "attempt-1"));
  EXPECT_FALSE(lease_with("1700000001", "5", "attempt-2"));
  EXPECT_FALSE(lease_with("-1", "5", "attempt-1"));
  EXPECT_FALSE(lease_with("1700000001.0", "5", "attempt-1"));
  EXPECT_FALSE(lease_with("\"1700000001\"", "5", "attempt-1"));
  write_text(lease, "not json");
  EXPECT_FALSE(task_has_live_custody_lease(*task));

  lease_with("1700000001", "5", "attempt-1");
  **task->execution_binding.lock() = std::nullopt;
  EXPECT_FALSE(task_has_live_custody_lease(*task));
  **task->execution_binding.lock() = binding();
  EXPECT_TRUE(task_has_live_custody_lease(*task));
  isolation_tests::poison(task->execution_binding);
  EXPECT_FALSE(task_has_live_custody_lease(*task));
}

TEST(PrePushHook, PlainBranchMatchesTheGoldenFile) {
  const std::string script =
      pre_push_hook_script("tessivar-local-t1", "/srv/.tessivar-guards/t1/lease.json", binding());
  EXPECT_EQ(script, read_text(testing_support::fixtures_dir() / "custody" / "pre-push.golden"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 36);
  EXPECT_EQ(text::split(script, '\n')[1],
            "# Tessivar safety guardrail \u2014 do not edit. This worktree may push ONLY");
  // Not UTF-8: the hook reads nothing that could be mistaken for a lease.
  EXPECT_NE(pre_push_hook_script("tv/wi-1", "/srv/\xff/lease.json", binding()).find("lease_file='/dev/null'\n"),
            std::string::npos);
  // Regular-expression characters are taken literally.
  EXPECT_NE(pre_push_hook_script("tv/wi-a.b(c)|d+", "/l", binding())
                .find("allowed='^refs/heads/tv/wi-a\\.b\\(c\\)\\|d\\+$'\n"),
            std::string::npos);
}

// A workspace cloned from a bare remote, on its task branch with one commit
// to push, with the hook installed for that branch.
struct HookedWorkspace {
  fs::path base;
  fs::path remote;
  fs::path ws;
  fs::path guards;
  std::string branch;
  std::unique_ptr<LocalTask> task;

  explicit HookedWorkspace(std::string branch_name = "tv/wi-1", const std::string& folder = "wts")
      : base(make_temp_dir("hook")),
        remote(base / "remote.git"),
        ws(base / folder / "t1"),
        guards(base / folder / ".tessivar-guards" / "t1"),
        branch(std::move(branch_name)) {
    must_sh("git init -q --bare -b main " + quoted(remote));
    worktree_tests::make_repo(base / "work", remote.string());
    must_sh("cd " + quoted(base / "work") + " && git push -q origin main");
    must_sh("git clone -q " + quoted(remote) + " " + quoted(ws));
    must_sh("cd " + quoted(ws) + " && git config user.email t@example.invalid && git config user.name T" +
            " && git checkout -q -b " + quoted(fs::path(branch)) + " && git commit -q --allow-empty -m work");
    task = task_with(binding(), ws);
  }
  Status install() { return write_pre_push_hook(ws, branch, binding()); }
  testing_support::ShellResult push(const std::string& refspecs, const std::string& path_front = "") {
    std::string env = path_front.empty() ? "" : "PATH=" + quoted(fs::path(path_front)) + ":\"$PATH\" ";
    return sh("cd " + quoted(ws) + " && " + env + "git push -q origin " + refspecs + " 2>&1");
  }
  std::string remote_ref(const std::string& ref) {
    return sh("git -C " + quoted(remote) + " rev-parse --verify -q " + quoted(fs::path(ref))).out;
  }
};

TEST(PrePushHook, InstalledThroughTheWorktreeConfiguration) {
  HookedWorkspace w("tessivar-local-t1");
  ASSERT_TRUE(w.install());
  const fs::path hook = w.guards / "pre-push";
  std::string golden = read_text(testing_support::fixtures_dir() / "custody" / "pre-push.golden");
  const std::string placeholder = "/srv/.tessivar-guards/t1/lease.json";
  golden.replace(golden.find(placeholder), placeholder.size(), (w.guards / "lease.json").string());
  EXPECT_EQ(read_text(hook), golden);
  EXPECT_EQ(file_mode(hook), 0755u);
  EXPECT_EQ(text::trim(must_sh("git -C " + quoted(w.ws) + " config --worktree core.hooksPath")), w.guards.string());
  EXPECT_EQ(text::trim(must_sh("git -C " + quoted(w.ws) + " config extensions.worktreeConfig")), "true");
  if (sh("command -v shellcheck >/dev/null").code != 0) GTEST_SKIP() << "shellcheck is not installed";
  // The read line names the fields git hands over, three of them unused.
  auto check = sh("shellcheck -s sh -e SC2034 " + quoted(hook) + " 2>&1");
  EXPECT_EQ(check.code, 0) << check.out;
}

TEST(PrePushHook, RealPushesAreGatedByTheLease) {
  HookedWorkspace w;
  ASSERT_TRUE(w.install());
  const std::string lease = (w.guards / "lease.json").string();

  auto r = w.push("HEAD:refs/heads/tv/wi-1");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("[tessivar] Blocked push: missing custody lease (" + lease + "). Re-run from Tessivar."),
            std::string::npos)
      << r.out;

  ASSERT_TRUE(write_local_custody_lease_file(*w.task, 0, binding()));
  r = w.push("HEAD:refs/heads/tv/wi-1");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\[tessivar\] Blocked push: custody lease expired \(now=[0-9]+ expires=0\)\.)")))
      << r.out;

  ASSERT_TRUE(write_local_custody_lease_file(*w.task, 0, binding(6)));
  r = w.push("HEAD:refs/heads/tv/wi-1");
  EXPECT_NE(r.out.find("[tessivar] Blocked push: custody lease identity is stale. Restart this Mission in Tessivar."),
            std::string::npos)
      << r.out;

  ASSERT_TRUE(write_local_custody_lease_file(*w.task, 4'000'000'000, binding()));
  r = w.push("HEAD:refs/heads/tv/wi-1 HEAD:refs/heads/main");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("[tessivar] Blocked push to refs/heads/main: this worktree may only push refs/heads/tv/wi-1."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(w.remote_ref("refs/heads/tv/wi-1"), "");

  r = w.push("HEAD:refs/heads/tv/wi-1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(w.remote_ref("refs/heads/tv/wi-1"), must_sh("git -C " + quoted(w.ws) + " rev-parse HEAD"));
}

TEST(PrePushHook, ExpiryInTheVeryCurrentSecondStillPasses) {
  HookedWorkspace w;
  ASSERT_TRUE(w.install());
  const fs::path fake = make_temp_dir("fake-date");
  worktree_tests::write_script(fake / "date", "echo 1700000000\n");
  timeutil::ManualClock clock{timeutil::SystemTime(std::chrono::seconds(kNow))};
  timeutil::set_clock(&clock);
  ASSERT_TRUE(write_local_custody_lease_file(*w.task, kNow, binding()));
  EXPECT_FALSE(task_has_live_custody_lease(*w.task));
  timeutil::set_clock(nullptr);
  auto r = w.push("HEAD:refs/heads/tv/wi-1", fake.string());
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST(PrePushHook, GuardsPathWithAnApostropheIsQuotedAndFound) {
  HookedWorkspace w("tv/wi-1", "it's here");
  ASSERT_TRUE(w.install());
  EXPECT_NE(read_text(w.guards / "pre-push")
                .find("lease_file='" + (w.base / "it'\\''s here").string() + "/.tessivar-guards/t1/lease.json'\n"),
            std::string::npos);
  ASSERT_TRUE(write_local_custody_lease_file(*w.task, 4'000'000'000, binding()));
  auto r = w.push("HEAD:refs/heads/tv/wi-1");
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST(PrePushHook, HostileBranchesMatchOnlyThemselves) {
  {
    HookedWorkspace w("tv/wi-a.b");
    ASSERT_TRUE(w.install());
    ASSERT_TRUE(write_local_custody_lease_file(*w.task, 4'000'000'000, binding()));
    auto r = w.push("HEAD:refs/heads/tv/wi-aXb");
    EXPECT_NE(r.out.find("Blocked push to refs/heads/tv/wi-aXb"), std::string::npos) << r.out;
    EXPECT_EQ(w.push("HEAD:refs/heads/tv/wi-a.b").code, 0);
  }
  {
    HookedWorkspace w("tv/wi-x|refs/heads/main");
    ASSERT_TRUE(w.install());
    ASSERT_TRUE(write_local_custody_lease_file(*w.task, 4'000'000'000, binding()));
    auto r = w.push("HEAD:refs/heads/main");
    EXPECT_NE(r.out.find("Blocked push to refs/heads/main"), std::string::npos) << r.out;
    EXPECT_EQ(w.remote_ref("refs/heads/main"), must_sh("git -C " + quoted(w.base / "work") + " rev-parse HEAD"));
  }
  HookedWorkspace w;
  const fs::path marker = w.ws / "m";
  const std::string before = must_sh("git -C " + quoted(w.ws) + " config --list --show-origin");
  for (const std::string hostile :
       {"tv/wi-$(touch${IFS}m)", "tv/wi-`touch${IFS}m`", "tv/wi-x'y", "tv/wi-x\"y", " tv/wi-1", "main", "tv/wi-a\nb"}) {
    auto r = write_pre_push_hook(w.ws, hostile, binding());
    ASSERT_FALSE(r) << hostile;
    EXPECT_EQ(r.error(), kUnmanagedBranch);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(w.guards));
  EXPECT_EQ(must_sh("git -C " + quoted(w.ws) + " config --list --show-origin"), before);
}

TEST(CustodyRevocation, RevokeNeedsABindingAndWritesExpiryZero) {
  const fs::path base = make_temp_dir("revoke");
  LocalHarnessState state;
  ASSERT_TRUE(state.insert_task(task_with(std::nullopt, base / "wts" / "t1", "t1")));
  ASSERT_TRUE(state.insert_task(task_with(binding(), base / "wts" / "t2", "t2")));
  EXPECT_EQ(revoke_local_custody_lease(state, "x").error(), "task x not found");
  EXPECT_EQ(revoke_local_custody_lease(state, "t1").error(), "local worktree has no sealed execution binding");
  EXPECT_FALSE(fs::exists(base / "wts" / ".tessivar-guards"));

  auto t2 = *state.get_task("t2");
  t2->custody_lease_live.store(true);
  ASSERT_TRUE(revoke_local_custody_lease(state, "t2"));
  EXPECT_NE(read_text(base / "wts" / ".tessivar-guards" / "t2" / "lease.json").find("\"expires_at_unix\": 0,"),
            std::string::npos);
  EXPECT_FALSE(t2->custody_lease_live.load());
}

TEST(CustodyRevocation, StrandedRevocationStopsRevokesAndStopsBothBrokers) {
  const fs::path base = make_temp_dir("stranded");
  std::vector<std::string> stopped;
  BrokerStop mcp = [&](const std::string& id) { stopped.push_back("mcp " + id); };
  BrokerStop verification = [&](const std::string& id) { stopped.push_back("verification " + id); };

  auto task = task_with(binding(), base / "wts" / "t1");
  ASSERT_TRUE(task->custody_lease_live.load());
  auto r = revoke_stranded_provider_authority(*task, mcp, verification);
  EXPECT_TRUE(r.revocation_errors.empty());
  EXPECT_TRUE(r.revocation_complete);
  EXPECT_TRUE(task->provider_stranded.load());
  EXPECT_EQ(task->stop_word.load(), 3u);
  EXPECT_NE(read_text(base / "wts" / ".tessivar-guards" / "t1" / "lease.json").find("\"expires_at_unix\": 0,"),
            std::string::npos);
  EXPECT_EQ(stopped, (std::vector<std::string>{"mcp t1", "verification t1"}));
  // Called again, it still advances the stop word.
  revoke_stranded_provider_authority(*task, {}, {});
  EXPECT_EQ(task->stop_word.load(), 5u);

  // Without a binding nothing is written; complete only when no live lease
  // was armed.
  stopped.clear();
  auto unbound = task_with(std::nullopt, base / "wts" / "t2", "t2");
  unbound->custody_lease_live.store(true);
  r = revoke_stranded_provider_authority(*unbound, mcp, verification);
  EXPECT_TRUE(r.revocation_errors.empty());
  EXPECT_FALSE(r.revocation_complete);
  EXPECT_FALSE(fs::exists(base / "wts" / ".tessivar-guards" / "t2"));
  EXPECT_EQ(unbound->stop_word.load() & kStopRequested, 1u);
  EXPECT_EQ(stopped, (std::vector<std::string>{"mcp t2", "verification t2"}));

  // A poisoned binding lock: reported, and the stop and brokers still happen.
  stopped.clear();
  auto poisoned = task_with(binding(), base / "wts" / "t3", "t3");
  isolation_tests::poison(poisoned->execution_binding);
  r = revoke_stranded_provider_authority(*poisoned, mcp, verification);
  EXPECT_EQ(r.revocation_errors,
            std::vector<std::string>{"read execution binding: poisoned lock: another task failed inside"});
  EXPECT_FALSE(r.revocation_complete);
  EXPECT_EQ(poisoned->stop_word.load() & kStopRequested, 1u);
  EXPECT_EQ(stopped, (std::vector<std::string>{"mcp t3", "verification t3"}));

  // A lease that cannot be written.
  auto rooted = task_with(binding(), "/", "t4");
  r = revoke_stranded_provider_authority(*rooted, {}, {});
  EXPECT_EQ(r.revocation_errors, std::vector<std::string>{"revoke custody lease: worktree has no parent: /"});
}

TEST(FinalizationCustody, BindingAndModeMustBeTheTasks) {
  const std::string kNotBound =
      "host finalization is not bound to this worktree's sealed Mission attempt and custody fence";
  auto task = task_with(binding());
  LocalExecutionBindingV1 upper = binding();
  for (char& c : upper.output_contract_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validate_finalization_custody(*task, LocalExecutionMode::Artifact, upper));
  EXPECT_EQ(validate_finalization_custody(*task, LocalExecutionMode::Verify, binding()).error(), kNotBound);
  EXPECT_EQ(validate_finalization_custody(*task, LocalExecutionMode::Artifact, binding(6)).error(), kNotBound);
  EXPECT_EQ(validate_finalization_custody(*task, LocalExecutionMode::Artifact, std::nullopt).error(), kNotBound);
  EXPECT_EQ(validate_finalization_custody(*task, LocalExecutionMode::Artifact, binding(0)).error(),
            "local execution binding must identify one sealed attempt, plan, output contract, and custody fence");

  PersistedTask saved = task->persisted();
  saved.execution_mode.reset();
  LocalTask modeless(saved);
  EXPECT_EQ(validate_finalization_custody(modeless, LocalExecutionMode::Artifact, binding()).error(),
            "host finalization requires this worktree's recorded Mission execution mode; archive it before retrying");
  auto unbound = task_with(std::nullopt);
  EXPECT_EQ(validate_finalization_custody(*unbound, LocalExecutionMode::Artifact, binding()).error(), kNotBound);
  isolation_tests::poison(task->execution_binding);
  EXPECT_EQ(validate_finalization_custody(*task, LocalExecutionMode::Artifact, binding()).error(), core::kPoisonedLock);
}

}  // namespace
}  // namespace custody_test
