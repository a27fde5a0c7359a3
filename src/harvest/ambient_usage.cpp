// The usage harvest over the cached sessions: finding rules, hourly
// accumulation and the bucket answer.
#include "harvest/ambient_usage.hpp"

#include <algorithm>
#include <limits>

#include "core/saturating.hpp"
#include "core/time.hpp"
#include "identity/file_io.hpp"

namespace ambient_usage {

namespace {

// Starting values for a running minimum and maximum, so the first gap replaces both.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole prompt as the sum of four separate counters. It suits sessions whose input count
// leaves out the cached part; late_compaction_hours uses it for Claude only.
int64_t context_tokens(const UsageEvent& e) {
  return core::saturating_add(core::saturating_add(e.input_tokens, e.cache_read_tokens),
                              core::saturating_add(e.cache_creation_5m_tokens, e.cache_creation_1h_tokens));
}

// Estimates the prompt tokens a turn really costs. For Claude the cache reads are left out. For
// the other provider the input includes them, so they are subtracted and a tenth is added back:
// input 50000 with 40000 read from cache gives 10000 + 4000 = 14000. The floor of 0 covers a cache
// count larger than the input.
int64_t fresh_prompt(Provider provider, const UsageEvent& e) {
  if (provider == Provider::Claude)
    return core::saturating_add(e.input_tokens,
                                core::saturating_add(e.cache_creation_5m_tokens, e.cache_creation_1h_tokens));
  return core::saturating_add(std::max<int64_t>(core::saturating_sub(e.input_tokens, e.cache_read_tokens), 0),
                              e.cache_read_tokens / 10);
}

// Decides whether a turn rebuilt a large prompt instead of reading it from cache. For Claude,
// 120000 created tokens count against 50000 read, but not against 70000, as twice that is 140000.
// The Claude branch does not look at the previous turn.
bool cold_miss(Provider provider, const UsageEvent& e, const UsageEvent& previous) {
  if (provider == Provider::Claude) {
    int64_t created = core::saturating_add(e.cache_creation_5m_tokens, e.cache_creation_1h_tokens);
    return created >= 100000 && created >= core::saturating_mul(e.cache_read_tokens, 2);
  }
  // Needs 100000 uncached tokens, at most a fifth of the input cached, and a previous turn that
  // was at least half cached. Input 150000 with 20000 cached passes if the turn before had, say,
  // 80000 of 140000. The last condition keeps out sessions where the cache was not working
  // beforehand.
  return core::saturating_sub(e.input_tokens, e.cache_read_tokens) >= 100000 &&
         core::saturating_mul(e.cache_read_tokens, 5) <= e.input_tokens &&
         core::saturating_mul(previous.cache_read_tokens, 2) >= previous.input_tokens;
}

// Finds the same call repeated at a steady pace. Calls are grouped by fingerprint, and a window of
// six slides over their times.
std::set<int64_t> poller_hours(const SessionRecord& session) {
  std::map<uint64_t, std::vector<int64_t>> by_call;
  for (const auto& e : session.events)
    for (const auto& call : e.tool_calls) by_call[call.fingerprint].push_back(e.timestamp_ms);
  std::set<int64_t> hours;
  for (auto& [fingerprint, times] : by_call) {
    if (times.size() < 6) continue;
    // Sorted so that neighbouring times give gaps of zero or more, whatever order the events came
    // in.
    std::sort(times.begin(), times.end());
    for (size_t i = 0; i + 6 <= times.size(); ++i) {
      int64_t lo = kMax, hi = kMin;
      for (size_t k = i + 1; k < i + 6; ++k) {
        int64_t gap = core::saturating_sub(times[k], times[k - 1]);
        lo = std::min(lo, gap);
        hi = std::max(hi, gap);
      }
      // The five gaps must lie between 10 seconds and 30 minutes, and the largest may be at most
      // 2.5 times the smallest: 60 and 150 seconds pass (300 <= 300), 60 and 151 do not. Equal
      // calls in one event have a gap of 0 and fail the lower bound. The hour marked is that of
      // the sixth call.
      if (lo >= 10000 && hi <= 1800000 && core::saturating_mul(hi, 2) <= core::saturating_mul(lo, 5))
        hours.insert(hour_of(times[i + 5]));
    }
  }
  return hours;
}

// Marks the hours in which a session was compacted only after its context had grown large. Events
// must be in time order, since the size may come from the last usage event before the compaction.
std::set<int64_t> late_compaction_hours(const SessionRecord& session) {
  std::set<int64_t> hours;
  bool claude = session.provider == Provider::Claude;
  int64_t limit = 160000;
  // One event above 200000 tokens shows that the session has a larger context window, so the
  // higher limit then holds for the whole session, including compactions before that event.
  if (claude && std::any_of(session.events.begin(), session.events.end(),
                            [](const UsageEvent& e) { return context_tokens(e) > 200000; }))
    limit = 800000;
  int64_t context = 0;
  for (const auto& e : session.events) {
    if (e.compaction) {
      // The size recorded with the compaction is preferred. Without it the last seen context is
      // used, which is 0 if no usage came first.
      int64_t size = e.pre_compaction_tokens.value_or(context);
      if (claude) {
        if (core::saturating_mul(size, 100) >= core::saturating_mul(limit, 100)) hours.insert(hour_of(e.timestamp_ms));
      } else if (e.model_context_window &&
                 core::saturating_mul(size, 100) >= core::saturating_mul(*e.model_context_window, 80)) {
        hours.insert(hour_of(e.timestamp_ms));
      }
    } else if (e.has_usage()) {
      // Claude's counters are added up; for the other provider the input count alone is the
      // context, as it already includes the cached part.
      context = claude ? context_tokens(e) : e.input_tokens;
    }
  }
  return hours;
}

std::string code_text(const char* code) { return code; }

}  // namespace

// Integer division rounds towards zero, which would put times just before the epoch in the hour
// after it. The correction makes it a floor: -1 gives -kHourMs, not 0.
int64_t hour_of(int64_t ms) {
  int64_t q = ms / kHourMs;
  if (ms % kHourMs < 0) --q;
  return q * kHourMs;
}

// Sorts each cold cache miss of a session into a model switch or a resume after a pause. It
// compares each usage event with the one before, so it depends on the order of session.events.
SessionSignals session_signals(const SessionRecord& session) {
  SessionSignals signals;
  const UsageEvent* previous = nullptr;
  Model last_model;
  bool compacted = false;
  bool hour_cache_writer = false;
  for (const auto& e : session.events) {
    if (e.compaction) {
      compacted = true;
      continue;
    }
    if (!e.has_usage()) continue;
    if (previous) {
      // Both models must be known. An event without a model does not count as a change, and
      // last_model keeps the value from further back.
      bool model_changed = e.model && last_model && *last_model != *e.model;
      if (cold_miss(session.provider, e, *previous)) {
        if (model_changed) {
          signals.model_switches.push_back(e.timestamp_ms);
        } else {
          int64_t gap = core::saturating_sub(e.timestamp_ms, previous->timestamp_ms);
          // The idle time needed is five minutes, or an hour for a Claude session that has written
          // to the one-hour cache earlier. A shorter pause would not explain the miss by expiry.
          int64_t threshold = session.provider == Provider::Claude && hour_cache_writer ? 3600000 : 300000;
          // A compaction since the previous usage event rules out a resume, because the rewritten
          // context is itself a reason for the miss. A model switch is reported regardless.
          if (!compacted && gap >= threshold) signals.cold_resumes.emplace_back(e.timestamp_ms, gap);
        }
      }
    }
    // The state is updated after the checks, so an event is judged against what came before it.
    // Its own one-hour cache write, for example, counts only from the next event on.
    previous = &e;
    compacted = false;
    if (e.model) last_model = e.model;
    if (e.cache_creation_1h_tokens > 0) hour_cache_writer = true;
  }
  return signals;
}

// Pairs of time and fresh prompt size for turns that both call tools and report usage.
// session_findings takes the median of the sizes and passes the same pairs to
// oversize_prefix_hours.
std::vector<std::pair<int64_t, int64_t>> tool_turns(const SessionRecord& session) {
  std::vector<std::pair<int64_t, int64_t>> turns;
  for (const auto& e : session.events)
    if (!e.tool_calls.empty() && e.has_usage()) turns.emplace_back(e.timestamp_ms, fresh_prompt(session.provider, e));
  return turns;
}

std::set<int64_t> oversize_prefix_hours(const std::vector<std::pair<int64_t, int64_t>>& turns) {
  std::set<int64_t> hours;
  for (const auto& [timestamp, prompt] : turns)
    if (prompt >= 20000) hours.insert(hour_of(timestamp));
  return hours;
}

// The pointers lead into session.events, so the session must outlive the list and stay unchanged
// while it is in use.
std::vector<const UsageEvent*> high_effort_turns(const SessionRecord& session) {
  std::vector<const UsageEvent*> turns;
  for (const auto& e : session.events)
    if (e.effort_max && !e.tool_calls.empty()) turns.push_back(&e);
  return turns;
}

// One mechanical call is enough to mark a turn's hour. Whether the session as a whole qualifies is
// decided beforehand in session_findings.
std::set<int64_t> high_effort_mechanical_hours(const std::vector<const UsageEvent*>& turns) {
  std::set<int64_t> hours;
  for (const auto* e : turns)
    if (std::any_of(e->tool_calls.begin(), e->tool_calls.end(), [](const ToolCall& c) { return c.mechanical; }))
      hours.insert(hour_of(e->timestamp_ms));
  return hours;
}

std::vector<int64_t> activity_timestamps(const SessionRecord& session) {
  std::vector<int64_t> times;
  for (const auto& e : session.events)
    if (e.is_activity()) times.push_back(e.timestamp_ms);
  return times;
}

// Joins times at most five minutes apart into one segment. 0, 200000, 450000 and 800000 give (0,
// 450000) and (800000, 800000), as the last gap is 350000. The list is taken by value because it
// is sorted here.
std::vector<std::pair<int64_t, int64_t>> active_segments(std::vector<int64_t> timestamps) {
  std::sort(timestamps.begin(), timestamps.end());
  std::vector<std::pair<int64_t, int64_t>> segments;
  for (int64_t t : timestamps) {
    if (!segments.empty() && t <= core::saturating_add(segments.back().second, 300000))
      segments.back().second = t;
    else segments.emplace_back(t, t);
  }
  return segments;
}

// Applies the per-session rules and returns pairs of hour and code. The hours pass through sets,
// so a code appears at most once per hour for one session.
std::vector<std::pair<int64_t, std::string>> session_findings(const SessionRecord& session) {
  std::vector<std::pair<int64_t, std::string>> found;
  auto add = [&](const std::set<int64_t>& hours, const char* code) {
    for (int64_t h : hours) found.emplace_back(h, code_text(code));
  };
  SessionSignals signals = session_signals(session);
  std::set<int64_t> hours;
  for (int64_t t : signals.model_switches) hours.insert(hour_of(t));
  add(hours, "mid_session_model_switch");
  // Without this the hours of model switches would also be reported under the next code.
  hours.clear();
  for (const auto& [t, gap] : signals.cold_resumes) hours.insert(hour_of(t));
  add(hours, "cold_resume_after_ttl");
  add(poller_hours(session), "goal_mode_poller_loop");

  auto turns = tool_turns(session);
  // Fewer than five turns are too few to judge. The middle value of the sorted sizes must reach
  // 20000; with an even count it is the upper one, index 3 of six. A few huge turns alone
  // therefore do not trigger the finding, and once it does, only the hours of the large turns are
  // marked.
  if (turns.size() >= 5) {
    std::vector<int64_t> prompts;
    for (const auto& turn : turns) prompts.push_back(turn.second);
    std::sort(prompts.begin(), prompts.end());
    if (prompts[prompts.size() / 2] >= 20000) add(oversize_prefix_hours(turns), "oversize_prefix_per_tool_step");
  }
  add(late_compaction_hours(session), "late_compaction");

  auto effort = high_effort_turns(session);
  int64_t total = 0, mechanical = 0;
  for (const auto* e : effort)
    for (const auto& call : e->tool_calls) {
      ++total;
      if (call.mechanical) ++mechanical;
    }
  // At least eight calls, 80 percent of them mechanical, in whole numbers: of 8 calls, 7 pass (640
  // <= 700) and 6 do not (640 > 600).
  if (total >= 8 && total * 80 <= mechanical * 100)
    add(high_effort_mechanical_hours(effort), "high_effort_mechanical_work");
  return found;
}

// --- Buckets -------------------------------------------------------------------

std::string bucket_start_text(int64_t hour_ms) {
  // Rounds down for negative times as well, in the same way as hour_of.
  int64_t seconds = hour_ms / 1000;
  if (hour_ms % 1000 < 0) --seconds;
  // Years 1 to 9999, and what the clock's nanosecond count can hold.
  constexpr int64_t kFirst = -62135596800, kLast = 253402300799, kClockLimit = 9223372036;
  // The clock limit is narrower than the year range on both sides. A time outside becomes the
  // epoch instead of overflowing in the conversion.
  if (seconds < kFirst || seconds > kLast || seconds < -kClockLimit || seconds > kClockLimit) seconds = 0;
  return timeutil::format_rfc3339(timeutil::SystemTime(std::chrono::seconds(seconds)));
}

json::Value to_json(const AmbientUsageBucket& b) {
  // An absent window is written as null, so both of its fields stay in the object.
  auto window = [](const std::optional<RateWindow>& w, bool pct) -> json::Value {
    if (!w) return json::Value();
    return pct ? json::Value(w->used_percent) : json::Value(w->window_minutes);
  };
  json::Value codes = json::Value::array();
  for (const auto& c : b.finding_codes) codes.push(c);
  return json::obj({{"provider", provider_name(b.provider)},
                    {"bucketStart", b.bucket_start},
                    {"inputTokens", b.input_tokens},
                    {"outputTokens", b.output_tokens},
                    {"cacheReadTokens", b.cache_read_tokens},
                    {"cacheCreation5mTokens", b.cache_creation_5m_tokens},
                    {"cacheCreation1hTokens", b.cache_creation_1h_tokens},
                    {"sessionCount", b.session_count},
                    {"toolStepCount", b.tool_step_count},
                    {"sessionWindowUsedPct", window(b.session_window, true)},
                    {"sessionWindowMinutes", window(b.session_window, false)},
                    {"weeklyWindowUsedPct", window(b.weekly_window, true)},
                    {"weeklyWindowMinutes", window(b.weekly_window, false)},
                    {"findingCodes", std::move(codes)}});
}

json::Value to_json(const AmbientUsageHarvestResult& r) {
  json::Value buckets = json::Value::array();
  buckets.reserve(r.buckets.size());
  for (const auto& b : r.buckets) buckets.push(to_json(b));
  return json::obj({{"buckets", std::move(buckets)},
                    {"truncated", r.truncated},
                    {"filesScanned", r.files_scanned},
                    {"filesSkipped", r.files_skipped}});
}

// Turns the accumulators into buckets in key order. Each node is taken out of the map and freed
// after its turn, and provider and hour refer into that node, so it has to live to the end of the
// loop body.
std::vector<AmbientUsageBucket> aggregate_hourly(BucketMap accumulators) {
  std::vector<AmbientUsageBucket> buckets;
  while (!accumulators.empty()) {
    auto node = accumulators.extract(accumulators.begin());
    auto& [provider, hour] = node.key();
    BucketAcc& acc = node.mapped();
    // Token counts alone do not keep an hour; it needs an active session, a rate window or a
    // finding.
    if (acc.session_keys.empty() && !acc.session_window && !acc.weekly_window && acc.finding_codes.empty()) continue;
    AmbientUsageBucket b;
    b.provider = provider;
    b.bucket_start = bucket_start_text(hour);
    b.input_tokens = acc.input_tokens;
    b.output_tokens = acc.output_tokens;
    b.cache_read_tokens = acc.cache_read_tokens;
    b.cache_creation_5m_tokens = acc.cache_creation_5m_tokens;
    b.cache_creation_1h_tokens = acc.cache_creation_1h_tokens;
    b.session_count = acc.session_keys.size();
    b.tool_step_count = acc.tool_steps;
    b.session_window = acc.session_window;
    b.weekly_window = acc.weekly_window;
    b.finding_codes.assign(acc.finding_codes.begin(), acc.finding_codes.end());
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// Sorts newest first so that resize cuts off the oldest buckets, then restores ascending order.
// The start is compared as text, which relies on the format sorting in time order. The provider
// name settles ties, so the cut is the same on each run.
bool limit_recent_buckets(std::vector<AmbientUsageBucket>& buckets) {
  if (buckets.size() < 2) return false;
  std::stable_sort(buckets.begin(), buckets.end(), [](const AmbientUsageBucket& a, const AmbientUsageBucket& b) {
    if (a.bucket_start != b.bucket_start) return a.bucket_start > b.bucket_start;
    return provider_name(a.provider) < provider_name(b.provider);
  });
  bool cut = buckets.size() > kBucketLimit;
  if (cut) buckets.resize(kBucketLimit);
  std::stable_sort(buckets.begin(), buckets.end(), [](const AmbientUsageBucket& a, const AmbientUsageBucket& b) {
    if (a.bucket_start != b.bucket_start) return a.bucket_start < b.bucket_start;
    return provider_name(a.provider) < provider_name(b.provider);
  });
  return cut;
}

Result<AmbientUsageHarvestResult> harvest_with_policy(const file_io::FileIoPolicy& policy, HarvestCache& cache,
                                                      int64_t now_ms) {
  if (!policy.home_dir) return fail("Could not resolve home directory");
  // The window runs from start to the current hour, both included, so the hour still in progress
  // is part of the answer.
  const int64_t end = hour_of(now_ms);
  const int64_t start = core::saturating_sub(end, kWindowSpanMs);
  auto in_window = [&](int64_t hour) { return hour >= start && hour <= end; };

  // Must come before the pointers below are taken: they lead into the cache entries, and the cache
  // may not change while they are in use.
  RefreshOutcome refresh = refresh_cache(policy, cache, start);

  std::vector<const SessionRecord*> sessions;
  for (const auto& [path, entry] : cache)
    if (!entry.session.events.empty()) sessions.push_back(&entry.session);
  // The order decides which copy of a repeated message is counted, since the first one seen wins.
  // Records with equal sources keep their cache order.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionRecord* a, const SessionRecord* b) { return a->source < b->source; });

  BucketMap accs;
  std::set<uint64_t> seen_messages;
  for (const auto* session : sessions) {
    for (const auto& e : session->events) {
      int64_t hour = hour_of(e.timestamp_ms);
      if (e.compaction || !in_window(hour)) continue;
      // The set is shared by the sessions, so a message repeated in another record adds its tokens
      // once. Events without a key count each time. Events outside the window were skipped above
      // and do not claim a key.
      bool duplicate = e.message_key && !seen_messages.insert(*e.message_key).second;
      // A duplicate still gets its bucket, because its rate windows and session activity below
      // count even though its tokens do not.
      BucketAcc& acc = accs[{session->provider, hour}];
      if (!duplicate) {
        acc.input_tokens = core::saturating_add(acc.input_tokens, e.input_tokens);
        acc.output_tokens = core::saturating_add(acc.output_tokens, e.output_tokens);
        acc.cache_read_tokens = core::saturating_add(acc.cache_read_tokens, e.cache_read_tokens);
        acc.cache_creation_5m_tokens = core::saturating_add(acc.cache_creation_5m_tokens, e.cache_creation_5m_tokens);
        acc.cache_creation_1h_tokens = core::saturating_add(acc.cache_creation_1h_tokens, e.cache_creation_1h_tokens);
        acc.tool_steps = core::saturating_add(acc.tool_steps, int64_t(e.tool_calls.size()));
      }
      // Keeps the reading with the highest percentage in the hour, together with its own length in
      // minutes. On a tie the earlier one stays.
      if (e.session_window && (!acc.session_window || e.session_window->used_percent > acc.session_window->used_percent))
        acc.session_window = e.session_window;
      if (e.weekly_window && (!acc.weekly_window || e.weekly_window->used_percent > acc.weekly_window->used_percent))
        acc.weekly_window = e.weekly_window;
      if (e.is_activity()) acc.session_keys.insert(session->session_key);
    }
  }

  // The findings look at whole sessions, including events before the window, so their hours are
  // filtered here. The access creates a missing bucket, and the code itself then keeps
  // aggregate_hourly from dropping it.
  auto add_code = [&](Provider provider, int64_t hour, const std::string& code) {
    if (in_window(hour)) accs[{provider, hour}].finding_codes.insert(code);
  };
  for (const auto* session : sessions)
    for (const auto& [hour, code] : session_findings(*session)) add_code(session->provider, hour, code);

  // Provider-wide: sessions active at once, and sessions resumed cold after a
  // long idle gap within one hour.
  for (Provider provider : {Provider::Claude, Provider::Codex}) {
    // Each active segment adds an opening at its first time and a closing one millisecond after
    // its last. A segment of a single moment, 5 to 5, thus opens at 5 and closes at 6.
    std::vector<std::pair<int64_t, int>> edges;  // (time, 0 closing / 1 opening)
    std::map<int64_t, std::set<std::string>> idle;
    for (const auto* session : sessions) {
      if (session->provider != provider) continue;
      for (const auto& [first, last] : active_segments(activity_timestamps(*session))) {
        edges.emplace_back(first, 1);
        edges.emplace_back(core::saturating_add(last, 1), 0);
      }
      // Only pauses of 30 minutes or more count here, a stricter test than the one for the resume
      // itself. The set holds a session once per hour, however often it was resumed.
      for (const auto& [t, gap] : session_signals(*session).cold_resumes)
        if (gap >= 1800000) idle[hour_of(t)].insert(session->session_key);
    }
    // Pairs sort by time, then closing before opening, so a segment that starts just as another
    // closes does not count as overlapping it.
    std::sort(edges.begin(), edges.end());
    int open = 0;
    for (const auto& [t, opening] : edges) {
      if (!opening) {
        --open;
        continue;
      }
      // Checked at openings only, so the hour marked is the one in which the fourth or a later
      // segment began, not the hours through which the overlap lasted.
      if (++open >= 4) add_code(provider, hour_of(t), "fan_out_sessions");
    }
    for (const auto& [hour, keys] : idle)
      if (keys.size() >= 3) add_code(provider, hour, "multiple_idle_terminals");
  }

  AmbientUsageHarvestResult result;
  result.buckets = aggregate_hourly(std::move(accs));
  bool cut = limit_recent_buckets(result.buckets);
  // Truncated if either the refresh or the bucket limit left something out.
  result.truncated = refresh.truncated || cut;
  result.files_scanned = refresh.files_scanned;
  result.files_skipped = refresh.files_skipped;
  return result;
}

}  // namespace ambient_usage
