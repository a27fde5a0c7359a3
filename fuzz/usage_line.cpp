// The lines of an agent's session log as the usage harvest reads them (the
// first byte picks Claude's or Codex's log format), then what the harvest
// makes of the session: its findings, activity runs and hourly buckets.
#include "fuzz_support.hpp"
#include "harvest/ambient_usage.hpp"

using namespace ambient_usage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Provider provider = data[0] & 1 ? Provider::Codex : Provider::Claude;
  CachedFile entry = fresh_entry(provider == Provider::Claude ? "/home/ada/.claude/projects/p/4f2a.jsonl"
                                                              : "/home/ada/.codex/sessions/2026/03/01/rollout-1.jsonl",
                                 provider);
  for (std::string_view line : fuzz::lines(fuzz::text(data + 1, size - 1))) apply_line(entry, line);

  const SessionRecord& session = entry.session;
  (void)session_signals(session);
  (void)oversize_prefix_hours(tool_turns(session));
  (void)high_effort_mechanical_hours(high_effort_turns(session));
  (void)active_segments(activity_timestamps(session));
  BucketMap buckets;
  for (const auto& [hour, code] : session_findings(session)) buckets[{provider, hour}].finding_codes.insert(code);
  for (const UsageEvent& e : session.events) {
    BucketAcc& acc = buckets[{provider, hour_of(e.timestamp_ms)}];
    acc.input_tokens = e.input_tokens;
    acc.output_tokens = e.output_tokens;
    acc.session_window = e.session_window;
    acc.weekly_window = e.weekly_window;
    acc.session_keys.insert(session.session_key);
  }
  auto aggregated = aggregate_hourly(std::move(buckets));
  (void)limit_recent_buckets(aggregated);
  for (const auto& bucket : aggregated) (void)to_json(bucket).dump();
  return 0;
}
