/*
 * Checks how parsed log events become findings and hourly buckets. The finding tests feed
 * generated lines straight into an in-memory session record and look at the hours each code is
 * reported for. The harvest tests write logs under a test home, run the whole harvest at a fixed
 * time and compare buckets, file counts and cached repeats. The last test works on hand-built
 * accumulators to pin down hour texts, bucket order and the size cap. Times are written as at(h),
 * h hours after 2026-12-10T00:00Z.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "usage_logs.hpp"

namespace ambient_usage_harvest_test {
namespace {

using namespace ambient_usage;
using namespace usage_logs;
using usage_logs::write_file;
using testing_support::test_home;

const int64_t kNow = at(30.5);  // the window's last hour starts at at(30)

// Builds a session without touching the disk: the path only supplies the session key, and the
// lines are applied in the order given. Finding rules that compare neighbouring turns therefore
// see exactly this sequence.
SessionRecord session_of(Provider provider, std::vector<std::string> lines, std::string key = "s") {
  CachedFile e = fresh_entry("/logs/" + key + ".jsonl", provider);
  for (const auto& line : lines) apply_line(e, line);
  return e.session;
}

// Collapses the findings to the hours that carry one code, so a code reported twice in an hour
// looks the same as once.
std::set<int64_t> hours_with(const SessionRecord& s, std::string_view code) {
  std::set<int64_t> hours;
  for (const auto& [hour, c] : session_findings(s))
    if (c == code) hours.insert(hour);
  return hours;
}

// A failed harvest is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the empty result then lets the caller go on without dereferencing an error. Passing the
// same cache again is what makes a later harvest incremental.
AmbientUsageHarvestResult harvest(HarvestCache& cache, int64_t now = kNow) {
  auto r = harvest_with_policy(full_access(test_home()), cache, now);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : AmbientUsageHarvestResult{};
}

// The pointer leads into r.buckets and dies when that result is reassigned, so look the bucket up
// again after each new harvest. It is null when the provider has no bucket in that hour.
const AmbientUsageBucket* bucket_at(const AmbientUsageHarvestResult& r, Provider p, int64_t hour_ms) {
  for (const auto& b : r.buckets)
    if (b.provider == p && b.bucket_start == bucket_start_text(hour_ms)) return &b;
  return nullptr;
}

// --- Finding rules -------------------------------------------------------------

TEST(UsageFindings, PollerLoop) {
  // Produces one call more than there are gaps, all with the same tool and command, so only the
  // spacing decides the outcome.
  auto polling = [](std::vector<int64_t> gaps_s) {
    std::vector<std::string> lines;
    int64_t t = at(1);
    lines.push_back(claude({.ms = t, .output = 1, .tools = tool("Bash", R"({"cmd":"gh pr checks"})")}));
    for (int64_t g : gaps_s) {
      t += g * 1000;
      lines.push_back(claude({.ms = t, .output = 1, .tools = tool("Bash", R"({"cmd":"gh pr checks"})")}));
    }
    return hours_with(session_of(Provider::Claude, lines), "goal_mode_poller_loop");
  };
  // Steady gaps: the hour of the sixth call.
  EXPECT_EQ(polling({60, 60, 60, 60, 60}), std::set<int64_t>{at(1)});
  // Three ways to miss the rule: gaps of 5 seconds are too short, gaps swinging between 60 and 200
  // seconds are not steady, and four gaps make only five calls.
  EXPECT_EQ(polling({5, 5, 5, 5, 5}), std::set<int64_t>{});
  EXPECT_EQ(polling({60, 200, 60, 200, 60}), std::set<int64_t>{});
  EXPECT_EQ(polling({60, 60, 60, 60}), std::set<int64_t>{});
  // Five gaps of 1790 s add up to 8950 s, or 2 h 29 min 10 s, so the sixth call falls at 03:29:10
  // and the finding belongs to hour 3, not to the hour where the polling began.
  EXPECT_EQ(polling({1790, 1790, 1790, 1790, 1790}), std::set<int64_t>{at(3)});
}

TEST(UsageFindings, LateCompaction) {
  // The compaction reports 170,000 tokens both times; only the largest context seen before it
  // differs. After a context of 150,010 tokens the compaction counts as late, after one of 250,010
  // it does not.
  auto claude_late = [](int64_t largest_context) {
    return hours_with(session_of(Provider::Claude, {claude({.ms = at(1), .input = 10, .cache_read = largest_context}),
                                                    claude_compaction(at(2), "170000")}),
                      "late_compaction");
  };
  EXPECT_EQ(claude_late(150000), std::set<int64_t>{at(2)});
  EXPECT_EQ(claude_late(250000), std::set<int64_t>{});

  // Codex states its window in the log, so the same 110,000 tokens are about 86% of a 128,000
  // window and late, but 55% of a 200,000 window and not.
  auto codex_late = [](std::string window) {
    return hours_with(session_of(Provider::Codex, {codex_tokens(at(1), 110000, 0, 1, 110000, 0, 1, "null", window),
                                                   codex_compaction(at(2))}),
                      "late_compaction");
  };
  EXPECT_EQ(codex_late("128000"), std::set<int64_t>{at(2)});
  EXPECT_EQ(codex_late("200000"), std::set<int64_t>{});
}

TEST(UsageFindings, ColdResumesAndModelSwitches) {
  // A warm turn, then a cold miss `gap_min` later.
  auto cold_after = [](double gap_min, int64_t hour_cache, std::string model) {
    return session_of(Provider::Claude,
                      {claude({.ms = at(1), .cache_read = 1000, .creation_5m = 500000, .creation_1h = hour_cache}),
                       claude({.ms = at(1) + int64_t(gap_min * 60000), .cache_read = 10, .creation_5m = 150000,
                               .model = model})});
  };
  // The first event of a session never counts, however large.
  EXPECT_TRUE(session_signals(session_of(Provider::Claude, {claude({.ms = at(1), .creation_5m = 900000})}))
                  .cold_resumes.empty());
  // The first turn's cache writes decide how long the cache is expected to live. With 5-minute
  // writes only, a gap of 6 minutes is a cold resume and 4 is not; a single 1-hour token stretches
  // this, so 40 minutes still passes and 61 does not.
  EXPECT_EQ(session_signals(cold_after(6, 0, "claude-x")).cold_resumes.size(), 1u);
  EXPECT_EQ(session_signals(cold_after(4, 0, "claude-x")).cold_resumes.size(), 0u);
  EXPECT_EQ(session_signals(cold_after(40, 1, "claude-x")).cold_resumes.size(), 0u);
  auto late = session_signals(cold_after(61, 1, "claude-x"));
  ASSERT_EQ(late.cold_resumes.size(), 1u);
  // The second member is the gap since the previous turn in milliseconds, here 3,660,000.
  EXPECT_EQ(late.cold_resumes[0].second, 61 * 60000);
  // A changed model explains the miss by itself, so the turn is listed as a switch and must not be
  // counted as a cold resume too.
  auto switched = session_signals(cold_after(61, 0, "claude-y"));
  EXPECT_EQ(switched.model_switches, std::vector<int64_t>{at(1) + 61 * 60000});
  EXPECT_TRUE(switched.cold_resumes.empty());
  // A compaction between the turns explains the miss.
  auto compacted = session_of(Provider::Claude, {claude({.ms = at(1), .cache_read = 1000}), claude_compaction(at(1.5), "1"),
                                                 claude({.ms = at(2), .creation_5m = 150000})});
  EXPECT_TRUE(session_signals(compacted).cold_resumes.empty());
  // Codex: the previous turn must have been well cached.
  auto codex = [](int64_t prev_cached) {
    // The second turn reads 200,000 input tokens with nothing cached. Only the first turn varies:
    // 600 of 1000 tokens cached is enough to make the miss a cold resume, 400 of 1000 is not.
    return session_signals(session_of(Provider::Codex, {codex_tokens(at(1), 1000, prev_cached, 1, 1000, prev_cached, 1),
                                                        codex_tokens(at(2), 201000, prev_cached, 2, 200000, 0, 1)}));
  };
  EXPECT_EQ(codex(600).cold_resumes.size(), 1u);
  EXPECT_EQ(codex(400).cold_resumes.size(), 0u);
}

TEST(UsageFindings, OversizePrefixAndHighEffort) {
  std::vector<std::string> lines;
  // The first turn is small; each later one brings 5000 input and 15,000 cache-write tokens with a
  // tool call. Five such turns in the hour raise the finding, and dropping the last one clears it.
  for (int i = 0; i < 5; ++i)
    lines.push_back(claude({.ms = at(1) + i * 60000, .input = i == 0 ? 100 : 5000, .creation_5m = i == 0 ? 0 : 15000,
                            .tools = tool("Read")}));
  auto s = session_of(Provider::Claude, lines);
  EXPECT_EQ(hours_with(s, "oversize_prefix_per_tool_step"), std::set<int64_t>{at(1)});
  lines.pop_back();
  EXPECT_EQ(hours_with(session_of(Provider::Claude, lines), "oversize_prefix_per_tool_step"), std::set<int64_t>{});

  auto codex = session_of(Provider::Codex, {codex_call(at(1), "shell", "ls"), codex_tokens(at(1), 50000, 100000, 1, 50000, 100000, 1)});
  // Capped at the 50,000 input tokens, the cached part leaves nothing uncached, so the expected
  // 5000 is a tenth of the cached tokens. Without the cap the 100,000 would distort the figure.
  EXPECT_EQ(tool_turns(codex), (std::vector<std::pair<int64_t, int64_t>>{{at(1), 5000}}));  // cache read caps at input

  auto effort = [](int mechanical, int other) {
    std::vector<std::string> lines;
    for (int i = 0; i < mechanical; ++i) lines.push_back(claude({.ms = at(2), .output = 1, .tools = tool("Grep"), .effort = "max"}));
    for (int i = 0; i < other; ++i) lines.push_back(claude({.ms = at(3), .output = 1, .tools = tool("Edit"), .effort = "max"}));
    lines.push_back(claude({.ms = at(4), .output = 1, .tools = tool("Edit") + tool("Edit")}));  // not max: not counted
    return hours_with(session_of(Provider::Claude, lines), "high_effort_mechanical_work");
  };
  // Eight mechanical calls out of ten at max effort are reported, in the hour of the mechanical
  // calls and not that of the edits. Seven are too few even when nothing else ran, and seven of
  // nine fail as well.
  EXPECT_EQ(effort(8, 2), std::set<int64_t>{at(2)});
  EXPECT_EQ(effort(7, 0), std::set<int64_t>{});
  EXPECT_EQ(effort(7, 2), std::set<int64_t>{});
}

// --- Harvests ----------------------------------------------------------------

TEST(UsageHarvest, FanOutAndIdleTerminals) {
  fs::path home = test_home();
  // Starts each session a minute after the one before and gives it a reading every step_min
  // minutes. The token totals grow along with the readings so that each one counts as new usage.
  auto sessions = [&](int count, int minutes, int step_min) {
    // Logs left by the previous call would add sessions to this one, so the folder is cleared and
    // the cache below is new each time.
    fs::remove_all(home / ".codex");
    for (int s = 0; s < count; ++s) {
      std::string log;
      for (int m = 0; m < minutes; m += step_min)
        log += codex_tokens(at(2) + s * 60000 + m * 60000, 1000 * (m + 1), 0, 1, 1000, 0, 1);
      write_file(codex_log(home, "s" + std::to_string(s)), log);
    }
    HarvestCache cache;
    auto r = harvest(cache);
    std::set<std::string> codes;
    for (const auto& b : r.buckets) codes.insert(b.finding_codes.begin(), b.finding_codes.end());
    return codes.contains("fan_out_sessions");
  };
  // With 30 readings, session s covers minutes s to s+29, so all four are active together from
  // minute 3 to minute 29. Three sessions overlap just as well but are too few.
  EXPECT_TRUE(sessions(4, 30, 1));
  EXPECT_FALSE(sessions(3, 30, 1));
  EXPECT_FALSE(sessions(4, 1, 1));  // single instants a minute apart never overlap

  // Three sessions resumed cold after half an hour in one hour; two share a key.
  fs::remove_all(home / ".codex");
  auto idle_log = [](int64_t resume) {
    return codex_tokens(at(5), 1000, 600, 1, 1000, 600, 1) + codex_tokens(resume, 201000, 600, 2, 200000, 0, 1);
  };
  fs::path projects = home / ".claude" / "projects";
  auto cold = [](int64_t first, int64_t resume) {
    return claude({.ms = first, .cache_read = 1000}) + claude({.ms = resume, .creation_5m = 150000});
  };
  write_file(projects / "p" / "a.jsonl", cold(at(5), at(6.1)));
  write_file(projects / "p" / "b.jsonl", cold(at(5), at(6.2)));
  // A sub-agent log takes the key of its parent session, here "a", so this third Claude file adds
  // no third session.
  write_file(projects / "p" / "a" / "subagents" / "x.jsonl", cold(at(5), at(6.3)));
  write_file(codex_log(home, "c"), idle_log(at(6.4)));
  HarvestCache cache;
  auto r = harvest(cache);
  const auto* claude_hour = bucket_at(r, Provider::Claude, at(6));
  ASSERT_TRUE(claude_hour);
  EXPECT_EQ(claude_hour->finding_codes, std::vector<std::string>{"cold_resume_after_ttl"});
  // Until now the hour held four cold logs, but only the Claude keys a and b beside one Codex
  // session. This log brings a third Claude key, and with it the idle-terminals code.
  write_file(projects / "p" / "c.jsonl", cold(at(5), at(6.5)));
  r = harvest(cache);
  // The earlier claude_hour pointer went stale when r was reassigned, hence the fresh lookup.
  EXPECT_EQ(bucket_at(r, Provider::Claude, at(6))->finding_codes,
            (std::vector<std::string>{"cold_resume_after_ttl", "multiple_idle_terminals"}));
}

TEST(UsageHarvest, BucketsOfAFixtureHome) {
  fs::path home = test_home();
  fs::path projects = home / ".claude" / "projects";
  // One message written three times, and again in a sub-agent transcript.
  std::string shared = claude({.ms = at(10.2), .id = "m1", .input = 100, .output = 10, .tools = tool("Read")});
  // The last message is cut after 40 characters and has no newline, so it must stay uncounted
  // until the rest is appended further down.
  write_file(projects / "p" / "s1.jsonl", shared + shared + claude({.ms = at(10.5), .id = "m2", .output = 5}) +
                                               claude_compaction(at(12), "5") + claude({.ms = at(11), .id = "m3", .output = 1}).substr(0, 40));
  write_file(projects / "p" / "s1" / "subagents" / "agent.jsonl", shared + claude({.ms = at(10.7), .id = "m4", .input = 1}));
  // The second message lies 200 hours before the base time, outside the window, so its 1000 input
  // tokens must not show up in a bucket.
  write_file(projects / "q" / "s2.jsonl", claude({.ms = at(10.9), .id = "m5", .input = 2}) +
                                               claude({.ms = at(-200), .id = "old", .input = 1000}));
  const std::string limits40 = R"({"primary":{"used_percent":40,"window_minutes":300},"secondary":{"used_percent":10,"window_minutes":10080}})";
  const std::string limits35 = R"({"primary":{"used_percent":35,"window_minutes":60}})";
  const std::string limits40b = R"({"primary":{"used_percent":40,"window_minutes":120}})";
  // The second and third lines repeat the same totals, so the tokens count once: 1500 input, 900
  // cached, 70 output. The third still contributes its limits, and the tie at 40% keeps the
  // 300-minute window over the 120-minute one. The last line has limits but no usage.
  write_file(codex_log(home, "a"), codex_tokens(at(10.1), 1000, 600, 50, 1000, 600, 50, limits40) +
                                       codex_tokens(at(10.2), 1500, 900, 70, 500, 300, 20, limits35) +
                                       codex_tokens(at(10.2), 1500, 900, 70, 500, 300, 20, limits40b) +
                                       codex_limits_only(at(20.3), limits35));

  HarvestCache cache;
  auto r = harvest(cache);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.files_scanned, 4u);
  EXPECT_EQ(r.files_skipped, 0u);
  // Claude input is 100 + 1 + 2 = 103 and output 10 + 5 = 15, with m1 counted once across both
  // files. The sub-agent shares its parent's key, which makes two sessions. The compaction at hour
  // 12 gets no bucket, while the limits at hour 20 get one with zero sessions.
  const char* expected = R"({
  "buckets": [
    {
      "provider": "claude",
      "bucketStart": "2026-12-10T10:00:00Z",
      "inputTokens": 103,
      "outputTokens": 15,
      "cacheReadTokens": 0,
      "cacheCreation5mTokens": 0,
      "cacheCreation1hTokens": 0,
      "sessionCount": 2,
      "toolStepCount": 2,
      "sessionWindowUsedPct": null,
      "sessionWindowMinutes": null,
      "weeklyWindowUsedPct": null,
      "weeklyWindowMinutes": null,
      "findingCodes": []
    },
    {
      "provider": "codex",
      "bucketStart": "2026-12-10T10:00:00Z",
      "inputTokens": 1500,
      "outputTokens": 70,
      "cacheReadTokens": 900,
      "cacheCreation5mTokens": 0,
      "cacheCreation1hTokens": 0,
      "sessionCount": 1,
      "toolStepCount": 0,
      "sessionWindowUsedPct": 40.0,
      "sessionWindowMinutes": 300,
      "weeklyWindowUsedPct": 10.0,
      "weeklyWindowMinutes": 10080,
      "findingCodes": []
    },
    {
      "provider": "codex",
      "bucketStart": "2026-12-10T20:00:00Z",
      "inputTokens": 0,
      "outputTokens": 0,
      "cacheReadTokens": 0,
      "cacheCreation5mTokens": 0,
      "cacheCreation1hTokens": 0,
      "sessionCount": 0,
      "toolStepCount": 0,
      "sessionWindowUsedPct": 35.0,
      "sessionWindowMinutes": 60,
      "weeklyWindowUsedPct": null,
      "weeklyWindowMinutes": null,
      "findingCodes": []
    }
  ],
  "truncated": false,
  "filesScanned": 4,
  "filesSkipped": 0
})";
  EXPECT_EQ(to_json(r).dump(2), expected);

  // Nothing changed: no log byte is read, and the answer is the same.
  uint64_t before = log_bytes_read();
  auto again = harvest(cache);
  EXPECT_EQ(log_bytes_read(), before);
  EXPECT_EQ(to_json(again).dump(2), expected);

  // Completing the unfinished line changes its hour only.
  write_file(projects / "p" / "s1.jsonl", claude({.ms = at(11), .id = "m3", .output = 1}).substr(40), true);
  auto grown = harvest(cache);
  ASSERT_EQ(grown.buckets.size(), 4u);
  EXPECT_EQ(to_json(grown.buckets[0]), to_json(r.buckets[0]));
  EXPECT_EQ(to_json(grown.buckets[1]), to_json(r.buckets[1]));
  EXPECT_EQ(grown.buckets[2].bucket_start, "2026-12-10T11:00:00Z");
  EXPECT_EQ(grown.buckets[2].output_tokens, 1);
  EXPECT_EQ(to_json(grown.buckets[3]), to_json(r.buckets[2]));

  // A file that can no longer be read loses its entry and is counted skipped.
  fs::remove(projects / "q" / "s2.jsonl");
  ASSERT_EQ(::mkfifo((projects / "q" / "s2.jsonl").c_str(), 0600), 0);
  // The cached events of s2 must go along with the file: 103 input tokens less its 2 leave 101,
  // and three files remain scanned.
  auto r2 = harvest(cache);
  EXPECT_EQ(r2.files_scanned, 3u);
  EXPECT_EQ(r2.files_skipped, 0u);  // a FIFO is no candidate at all
  EXPECT_EQ(bucket_at(r2, Provider::Claude, at(10))->input_tokens, 101);
}

TEST(UsageHarvest, AFifoSwappedInAfterDiscoveryIsSkipped) {
  fs::path log = claude_log(test_home(), "p", "s");
  write_file(log, claude({.ms = at(1), .output = 1}));
  // The entry is made while the path is still a regular file, as if discovery had just found it;
  // the swap comes before the read.
  CachedFile entry = fresh_entry(log, Provider::Claude);
  fs::remove(log);
  // A plain open of a FIFO for reading waits until a writer appears, so the read has to refuse the
  // file without getting stuck.
  EXPECT_TRUE(testing_support::finishes_beside_fifo(log, [&] { EXPECT_FALSE(read_appended(log, entry)); }));
  fs::remove(log);
  // The link leads to a perfectly valid log, so the refusal can only come from the link itself.
  fs::create_symlink(test_home() / "elsewhere.jsonl", log);
  write_file(test_home() / "elsewhere.jsonl", claude({.ms = at(1), .output = 1}));
  EXPECT_FALSE(read_appended(log, entry));
}

TEST(UsageHarvest, WindowEdgesAndNoHome) {
  HarvestCache cache;
  // A default policy carries no home directory, which must give an error and not an empty result.
  file_io::FileIoPolicy policy;
  auto r = harvest_with_policy(policy, cache, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not resolve home directory");

  fs::path home = test_home();
  // Each output count names its line: the first millisecond of the window (1) is kept and the one
  // before it (100) is not. At the other end 30.9 lies after the current time 30.5 but in the same
  // hour, so it counts, while 31 starts the next hour.
  write_file(claude_log(home, "p", "s"), claude({.ms = at(30) - kWindowSpanMs, .output = 1}) +
                                             claude({.ms = at(30) - kWindowSpanMs - 1, .output = 100}) +
                                             claude({.ms = at(30.9), .output = 2}) + claude({.ms = at(31), .output = 1000}));
  auto edges = harvest(cache);
  ASSERT_EQ(edges.buckets.size(), 2u);
  EXPECT_EQ(edges.buckets[0].output_tokens, 1);
  EXPECT_EQ(edges.buckets[1].output_tokens, 2);
}

// 2611-07-05T13:52:51Z in nanoseconds wraps 64 bits to 2026-12-14T14:18:17Z:
// the line must not be counted in that hour, nor anywhere.
TEST(UsageHarvest, AFarFutureLineIsNotCounted) {
  const std::string stamp = "2611-07-05T13:52:51Z";
  // The multiplication is done unsigned, where overflow is defined to wrap modulo 2^64. This gives
  // the very time that unchecked nanosecond arithmetic would produce for the stamp.
  const int64_t wrapped_ms = int64_t(uint64_t(20'244'001'971) * 1'000'000'000u) / 1'000'000;
  std::string line = claude({.ms = at(0), .input = 7000});
  // Only the timestamp text is swapped, so the line stays valid in every other respect. Its 7000
  // input tokens would give it away in the bucket of the ordinary line.
  line.replace(line.find(iso(at(0))), iso(at(0)).size(), stamp);
  write_file(claude_log(test_home(), "p", "s"), line + claude({.ms = wrapped_ms, .output = 3}));
  HarvestCache cache;
  // Taking the wrapped time as the current one puts its hour inside the window, so the window
  // check cannot hide a wrongly wrapped line.
  auto r = harvest(cache, wrapped_ms);
  ASSERT_EQ(r.buckets.size(), 1u);
  EXPECT_EQ(r.buckets[0].input_tokens, 0);
  EXPECT_EQ(r.buckets[0].output_tokens, 3);
}

TEST(UsageBuckets, StartTextsAndTheCap) {
  EXPECT_EQ(bucket_start_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(bucket_start_text(-kHourMs), "1969-12-31T23:00:00Z");
  // A time too large for a calendar date falls back to the epoch text.
  EXPECT_EQ(bucket_start_text(INT64_MAX), "1970-01-01T00:00:00Z");
  // Hours round down, also below zero; plain integer division would put -1 into hour 0.
  EXPECT_EQ(hour_of(-1), -kHourMs);

  BucketMap accs;
  // 169 hours of both providers and one codex-only hour: 339 buckets.
  for (int h = 0; h < 169; ++h) {
    accs[{Provider::Codex, h * kHourMs}].session_keys.insert("c");
    accs[{Provider::Claude, h * kHourMs}].session_keys.insert("a");
  }
  accs[{Provider::Codex, 169 * kHourMs}].finding_codes.insert("late_compaction");
  accs[{Provider::Claude, 170 * kHourMs}].input_tokens = 5;  // tokens alone keep nothing
  auto buckets = aggregate_hourly(std::move(accs));
  ASSERT_EQ(buckets.size(), 339u);
  // The return value tells whether buckets were dropped. The three oldest of 339 go, leaving 336,
  // which is 168 hours for two providers.
  EXPECT_TRUE(limit_recent_buckets(buckets));
  ASSERT_EQ(buckets.size(), 336u);
  // Hour 0 lost both buckets, hour 1 its codex one; claude first within an hour.
  EXPECT_EQ(buckets[0].bucket_start, bucket_start_text(kHourMs));
  EXPECT_EQ(buckets[0].provider, Provider::Claude);
  EXPECT_EQ(buckets[1].bucket_start, bucket_start_text(2 * kHourMs));
  EXPECT_EQ(buckets[1].provider, Provider::Claude);
  EXPECT_EQ(buckets[2].provider, Provider::Codex);
  EXPECT_EQ(buckets.back().bucket_start, bucket_start_text(169 * kHourMs));
  std::vector<AmbientUsageBucket> one(1);
  EXPECT_FALSE(limit_recent_buckets(one));
}

}  // namespace
}  // namespace ambient_usage_harvest_test
