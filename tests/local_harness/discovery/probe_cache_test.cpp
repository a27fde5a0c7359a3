/*
 * Checks when a cached harness probe is reused and when the tool is run again. Cases put a
 * scripted executable in place, call the cached entry points and count its runs, since a reused
 * result adds none. Entries sit in state.probe_cache under the harness kind and a slot name, and
 * they hold while they are younger than 45 seconds and the fingerprints of the executable and
 * login file are unchanged. Time comes from an injected clock, so no case has to wait.
 */
#include "local_harness/discovery/probe_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/panic.hpp"
#include "core/time.hpp"
#include "probe_fixture.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;
using namespace std::chrono_literals;

class ProbeCache : public ProbeWorld {
 protected:
  void SetUp() override {
    ProbeWorld::SetUp();
    // The clock is a member of the fixture and the time utilities keep only a pointer to it, so
    // TearDown must withdraw it before the fixture is destroyed.
    timeutil::set_clock(&clock);
  }
  void TearDown() override {
    timeutil::set_clock(nullptr);
    ProbeWorld::TearDown();
  }
  // Asks for the harness without a profile of its own, which is kept under the "system" slot.
  Result<HarnessProbeResult> system(LocalHarnessKind kind, bool force = false) {
    return probe_one_harness_cached(state, kind, std::nullopt, force);
  }

  timeutil::ManualClock clock;
  LocalHarnessState state;
};

TEST_F(ProbeCache, FreshForFortyFiveWholeSeconds) {
  auto grok = tool("grok", by_args("--version) echo 1.0.4 ;;"));
  auto first = system(LocalHarnessKind::Grok);
  ASSERT_TRUE(first) << first.error();
  // One Grok probe starts the tool twice, so the counts here move in steps of two.
  EXPECT_EQ(grok.run_count(), 2u);
  clock.advance(30s);
  EXPECT_EQ(system(LocalHarnessKind::Grok), first);
  clock.advance(14900ms);  // 44.9 s after the probe
  EXPECT_EQ(system(LocalHarnessKind::Grok), first);
  EXPECT_EQ(grok.run_count(), 2u);
  // The limit itself is already too old: an entry is reused at 44.9 s and probed again at exactly
  // 45 s.
  clock.advance(100ms);  // 45 s
  EXPECT_TRUE(system(LocalHarnessKind::Grok));
  EXPECT_EQ(grok.run_count(), 4u);
  EXPECT_TRUE(system(LocalHarnessKind::Grok, true));  // forced
  EXPECT_EQ(grok.run_count(), 6u);
  // The forced probe also replaced the entry, so an ordinary call right after it reuses that
  // result.
  EXPECT_TRUE(system(LocalHarnessKind::Grok));
  EXPECT_EQ(grok.run_count(), 6u);
}

// A clock on which every run of the tool takes a minute: a probe is long
// past the reuse window by the time it ends, as on a busy machine.
class MinutePerRunClock final : public timeutil::Clock {
 public:
  explicit MinutePerRunClock(const FixtureTool& tool) : tool_(tool) {}
  timeutil::SystemTime now() const override { return timeutil::SystemTime{} + elapsed(); }
  timeutil::Instant instant() const override { return timeutil::Instant{} + elapsed(); }

 private:
  // Time is derived from the tool's run count, so it moves during a probe and stands still between
  // probes.
  std::chrono::minutes elapsed() const { return std::chrono::minutes(tool_.run_count()); }
  const FixtureTool& tool_;
};

TEST_F(ProbeCache, TheWindowStartsWhenTheProbeEnds) {
  auto grok = tool("grok", by_args("--version) echo 1.0.4 ;;"));
  MinutePerRunClock slow(grok);
  // The probe starts at minute 0 and ends at minute 2. Stamped with its start, the entry would be
  // 120 s old at the next call and be probed again; stamped with its end, its age is zero.
  timeutil::set_clock(&slow);
  auto first = system(LocalHarnessKind::Grok);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(grok.run_count(), 2u);
  // Asked again at once after the probe that took two minutes: reused.
  EXPECT_EQ(system(LocalHarnessKind::Grok), first);
  EXPECT_EQ(grok.run_count(), 2u);
}

TEST_F(ProbeCache, LoginFilesAndExecutablesInvalidate) {
  auto grok = tool("grok", by_args("--version) echo 1.0.4 ;;"));
  // The clock stands still throughout this case, so each new run is caused by a change on disk.
  ASSERT_TRUE(system(LocalHarnessKind::Grok));
  const fs::path auth = home / ".grok/auth.json";
  testing_support::write_text(auth, "{}");  // created
  ASSERT_TRUE(system(LocalHarnessKind::Grok));
  EXPECT_EQ(grok.run_count(), 4u);
  testing_support::write_text(auth, "{\"a\":1}");  // changed size
  ASSERT_TRUE(system(LocalHarnessKind::Grok));
  fs::remove(auth);  // deleted
  ASSERT_TRUE(system(LocalHarnessKind::Grok));
  // Four probes of two runs each: the first one, then one each for the file being created, changed
  // and deleted.
  EXPECT_EQ(grok.run_count(), 8u);

  // A replaced executable, and a command that now leads elsewhere.
  grok.set_scenario(by_args("--version) echo 1.0.5 ;;"));
  // Growing the script changes its size, so noticing the replacement does not depend on how finely
  // the file system records modification times.
  std::ofstream(grok.path(), std::ios::app) << "# grown\n";
  auto r = system(LocalHarnessKind::Grok);
  EXPECT_EQ(r->version, "1.0.5");
  FixtureTool other(outside / "other-bin", "grok");
  fs::remove(grok.path());
  // The command keeps its path but now resolves to another file. The fingerprint is taken from the
  // link's target, so this counts as a different executable.
  make_link(other.path(), grok.path());
  const size_t before = grok.run_count();  // runs are kept beside the name invoked
  ASSERT_TRUE(system(LocalHarnessKind::Grok));
  EXPECT_EQ(grok.run_count(), before + 2);

  // Nothing on disk belongs to Claude: only age or force re-probes it.
  auto claude = tool("claude", by_args("--version) echo 2.1 ;;\n*) echo '{\"loggedIn\":false}' ;;"));
  ASSERT_TRUE(system(LocalHarnessKind::Claude));
  testing_support::write_text(home / ".claude.json", "{}");
  ASSERT_TRUE(system(LocalHarnessKind::Claude));
  // These are the two runs of the first probe; writing .claude.json caused none.
  EXPECT_EQ(claude.run_count(), 2u);
}

TEST_F(ProbeCache, CodexSlotsAndLabels) {
  auto codex = tool("codex", codex_scenario(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})"));
  const fs::path codex_home = testing_support::make_temp_dir("codex-home");
  auto labelled = probe_codex_profile_cached(state, codex_home, "codex-0123456789", "Work", false);
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_EQ(labelled->account_label, "Work");
  EXPECT_EQ(labelled->account_profile_id, "codex-0123456789");
  EXPECT_EQ(codex.run_count(), 3u);
  clock.advance(30s);
  auto again = probe_codex_profile_cached(state, codex_home, "codex-0123456789", "Other", false);
  // The label is not part of the key: asking with "Other" returns the entry filled under "Work",
  // label included.
  EXPECT_EQ(again, labelled);  // the label of the probe that filled the entry
  EXPECT_EQ(codex.run_count(), 3u);

  // The system slot and the "default" profile are different entries.
  ASSERT_TRUE(probe_one_harness_cached(state, LocalHarnessKind::Codex, codex_home, false));
  ASSERT_TRUE(probe_codex_profile_cached(state, codex_home, "default", std::nullopt, false));
  // Three runs from before plus three for each of the two slots. Sharing the same home does not
  // let one slot answer for the other.
  EXPECT_EQ(codex.run_count(), 9u);
  EXPECT_EQ(state.probe_cache.lock().value()->count({LocalHarnessKind::Codex, "system"}), 1u);
  EXPECT_EQ(state.probe_cache.lock().value()->count({LocalHarnessKind::Codex, "default"}), 1u);

  // A new sign-in in that home is seen at once.
  testing_support::write_text(codex_home / "auth.json", "{}");
  ASSERT_TRUE(probe_codex_profile_cached(state, codex_home, "default", std::nullopt, false));
  EXPECT_EQ(codex.run_count(), 12u);
}

TEST_F(ProbeCache, OpenCodeIsCachedOnlyWhenItsCredentialProbeIsApproved) {
  auto opencode = tool("opencode", by_args("--version) echo 1.18.33 ;;"));
  ScopedEnv closed("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", std::nullopt);
  ASSERT_TRUE(system(LocalHarnessKind::OpenCode));
  // The second call runs the version command again, because a closed probe is neither stored nor
  // looked up.
  ASSERT_TRUE(system(LocalHarnessKind::OpenCode));
  EXPECT_EQ(opencode.run_count(), 2u);
  EXPECT_EQ(state.probe_cache.lock().value()->size(), 0u);
  ScopedEnv open("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", "TRUE");
  ASSERT_TRUE(system(LocalHarnessKind::OpenCode));
  // How many runs an approved probe takes does not matter here, only that the second call adds
  // none.
  const size_t runs = opencode.run_count();
  ASSERT_TRUE(system(LocalHarnessKind::OpenCode));
  EXPECT_EQ(opencode.run_count(), runs);
}

TEST_F(ProbeCache, APoisonedCacheAnswersItsOwnText) {
  try {
    // The guard has to be alive when the panic unwinds through this block; releasing it during
    // unwinding is what poisons the lock.
    auto held = state.probe_cache.lock();
    core::panic("a probe failed inside");
  } catch (const core::Panic&) {
  }
  // A poisoned lock is reported as an error value, not bypassed with a fresh probe.
  EXPECT_EQ(system(LocalHarnessKind::Claude).error(), "local harness probe cache is unavailable");
  EXPECT_EQ(probe_codex_profile_cached(state, home, "default", std::nullopt, false).error(),
            "local harness probe cache is unavailable");
  // The closed OpenCode probe takes no lock.
  ScopedEnv closed("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", std::nullopt);
  EXPECT_TRUE(system(LocalHarnessKind::OpenCode));
}

TEST_F(ProbeCache, Fingerprints) {
  // No program and a program that does not exist share the empty fingerprint, so a tool installed
  // later differs from it and is noticed.
  EXPECT_EQ(harness_binary_fingerprint_for_program(std::nullopt), HarnessFileFingerprint{});
  EXPECT_EQ(harness_binary_fingerprint_for_program(outside / "missing"), HarnessFileFingerprint{});
  fs::path program = make_exec(outside / "tool");
  make_link(program, outside / "link");
  auto f = harness_binary_fingerprint_for_program(outside / "link");
  EXPECT_EQ(f.path, fs::canonical(program).string());
  EXPECT_EQ(f.size, fs::file_size(program));
  EXPECT_TRUE(f.modified);

  // A missing login file keeps its path but has no size. Creating the file therefore changes the
  // fingerprint, which is how a first sign-in ends a cached result.
  auto missing = harness_auth_material_fingerprint(LocalHarnessKind::Cursor, std::nullopt);
  EXPECT_EQ(missing.path, (home / "cursor-store/auth.json").string());
  EXPECT_FALSE(missing.size);
  // Claude has no login file to watch, so its fingerprint stays empty and cannot end a cached
  // result.
  EXPECT_EQ(harness_auth_material_fingerprint(LocalHarnessKind::Claude, std::nullopt), HarnessFileFingerprint{});
  EXPECT_EQ(harness_auth_material_fingerprint(LocalHarnessKind::Codex, std::nullopt).path,
            (home / ".codex/auth.json").string());
  // For Devin the path watched is a folder, not a single file.
  EXPECT_EQ(harness_auth_material_fingerprint(LocalHarnessKind::Devin, std::nullopt).path,
            (home / ".config/devin").string());
  EXPECT_EQ(harness_auth_material_fingerprint(LocalHarnessKind::OpenCode, std::nullopt).path,
            (home / ".local/share/opencode/auth.json").string());
  // Without HOME there is no location to name, so even the path is empty.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(harness_auth_material_fingerprint(LocalHarnessKind::Grok, std::nullopt).path);
}

}  // namespace
