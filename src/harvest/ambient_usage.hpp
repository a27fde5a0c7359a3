#pragma once
// The usage harvest: which session logs of the local agent tools are read,
// how each is read incrementally into usage events, and how the cached
// sessions become hourly per-tool buckets with finding codes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace file_io {
struct FileIoPolicy;
class FileIoGrantState;
}  // namespace file_io

namespace ambient_usage {

namespace fs = std::filesystem;

// The tool that wrote a log; Claude sorts first.
enum class Provider : uint8_t { Claude, Codex };
std::string_view provider_name(Provider p);  // "claude", "codex"

struct FileTime {
  int64_t seconds = 0;
  int64_t nanos = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct Candidate {
  fs::path path;
  std::optional<FileTime> modified;
  uint64_t size = 0;
  Provider provider = Provider::Claude;
};

struct ToolCall {
  uint64_t fingerprint = 0;
  bool mechanical = false;
};

// A rate-limit reading: used percent (0..100) and window length.
struct RateWindow {
  double used_percent = 0;
  int64_t window_minutes = 0;
};

using Model = std::shared_ptr<const std::string>;

struct UsageEvent {
  std::optional<uint64_t> message_key;
  std::optional<int64_t> model_context_window;
  std::optional<RateWindow> session_window;
  std::optional<RateWindow> weekly_window;
  std::optional<int64_t> pre_compaction_tokens;
  std::vector<ToolCall> tool_calls;
  int64_t timestamp_ms = 0;
  Model model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_5m_tokens = 0;
  int64_t cache_creation_1h_tokens = 0;
  bool effort_max = false;
  bool compaction = false;

  // Some token count above zero.
  bool has_usage() const {
    return input_tokens > 0 || output_tokens > 0 || cache_read_tokens > 0 || cache_creation_5m_tokens > 0 ||
           cache_creation_1h_tokens > 0;
  }
  bool is_activity() const { return has_usage() || !tool_calls.empty(); }
};

struct SessionRecord {
  std::string source;       // the log's path as text
  std::string session_key;  // the name the session is counted under
  std::vector<UsageEvent> events;
  Provider provider = Provider::Claude;
};

struct ClaudeParseState {
  std::unordered_map<uint64_t, size_t> messages;  // message key -> event position
  Model last_model;                               // of the latest event with a model
};
struct CodexTotals {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached = 0;
};
struct CodexParseState {
  std::optional<uint64_t> last_total_fingerprint;
  std::optional<CodexTotals> previous_totals;
  std::optional<int64_t> model_context_window;
  std::vector<ToolCall> pending_tool_calls;
  Model current_model;
  int64_t last_context_tokens = 0;
  bool effort_max = false;
};
using ParseState = std::variant<ClaudeParseState, CodexParseState>;

struct CachedFile {
  ParseState parse_state;
  SessionRecord session;
  std::optional<FileTime> modified;
  uint64_t size = 0;
  // The first byte of the first line not consumed yet.
  uint64_t offset = 0;
  bool oversize_line_seen = false;
  // The file the offset belongs to: a continued read of another file (a log
  // replaced under the same name) starts again from the beginning.
  dev_t device = 0;
  ino_t inode = 0;
};

// Keyed by the log's path.
using HarvestCache = std::map<std::string, CachedFile>;

// --- Discovery and reading ---------------------------------------------------

inline constexpr size_t kReadBufferSize = 256 * 1024;
inline constexpr uint64_t kLineLimit = 16777216;
inline constexpr size_t kCandidatesPerRoot = 2000;

struct ScanRoot {
  Provider provider;
  fs::path path;
};
// The folders the policy lets the harvest read: Claude's first, then Codex's.
std::vector<ScanRoot> scan_roots(const file_io::FileIoPolicy& policy);

// Appends the log files under `directory` modified at or after `since_ms`
// (milliseconds since the epoch); links are never followed. Reports nothing.
void collect_candidates(Provider provider, const fs::path& directory, int depth, int64_t since_ms,
                        std::vector<Candidate>& out);
// Sorts one root's candidates newest first, dropping repeats; keeps the first
// 2000 and answers whether it cut any.
bool order_and_cap(std::vector<Candidate>& candidates);

// A new entry for a log, with the session key its path gives.
CachedFile fresh_entry(const fs::path& path, Provider provider);

// Reads the log from the entry's offset to its end into the entry.
Status read_appended(const fs::path& path, CachedFile& entry);

struct RefreshOutcome {
  bool truncated = false;
  uint64_t files_scanned = 0;
  uint64_t files_skipped = 0;
};
// Brings the cache up to date for a harvest whose window starts at
// `window_start_ms`. The policy must have a home folder.
RefreshOutcome refresh_cache(const file_io::FileIoPolicy& policy, HarvestCache& cache, int64_t window_start_ms);

// Applies one complete log line (pre-filter, parse, line rules) to an entry.
void apply_line(CachedFile& entry, std::string_view line);

uint64_t tool_fingerprint(std::string_view name, std::string_view input_json);
uint64_t hash_of(std::string_view a, std::string_view b);
Model intern_model(const Model& previous, std::string_view text);
bool looks_like_compaction(std::string_view text);
bool contains_bytes(std::string_view haystack, std::string_view needle);

// Bytes read from logs by this process so far (tests check that an
// unchanged log costs nothing).
uint64_t log_bytes_read();

// --- Findings and buckets ----------------------------------------------------

inline constexpr int64_t kHourMs = 3600000;
inline constexpr int64_t kWindowSpanMs = 601200000;  // 167 hours
inline constexpr size_t kBucketLimit = 336;

int64_t hour_of(int64_t ms);

struct SessionSignals {
  std::vector<int64_t> model_switches;
  std::vector<std::pair<int64_t, int64_t>> cold_resumes;  // (timestamp, gap)
};
SessionSignals session_signals(const SessionRecord& session);

// (timestamp, fresh prompt) of each tool turn, in event order.
std::vector<std::pair<int64_t, int64_t>> tool_turns(const SessionRecord& session);
// The hours of the turns whose fresh prompt is at least 20,000.
std::set<int64_t> oversize_prefix_hours(const std::vector<std::pair<int64_t, int64_t>>& turns);
// The events with effort max and a tool call, in event order.
std::vector<const UsageEvent*> high_effort_turns(const SessionRecord& session);
// The hours of those with a mechanical tool call.
std::set<int64_t> high_effort_mechanical_hours(const std::vector<const UsageEvent*>& turns);
// Timestamps of the activity events, in event order.
std::vector<int64_t> activity_timestamps(const SessionRecord& session);
// Activity runs: a timestamp at most five minutes after a run's end extends it.
std::vector<std::pair<int64_t, int64_t>> active_segments(std::vector<int64_t> timestamps);

// The per-session finding codes with their hours.
std::vector<std::pair<int64_t, std::string>> session_findings(const SessionRecord& session);

struct BucketAcc {
  std::optional<RateWindow> session_window;
  std::optional<RateWindow> weekly_window;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_5m_tokens = 0;
  int64_t cache_creation_1h_tokens = 0;
  std::set<std::string> session_keys;
  int64_t tool_steps = 0;
  std::set<std::string> finding_codes;
};
using BucketKey = std::pair<Provider, int64_t>;  // provider, hour start
using BucketMap = std::map<BucketKey, BucketAcc>;

struct AmbientUsageBucket {
  Provider provider = Provider::Claude;
  std::string bucket_start;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_5m_tokens = 0;
  int64_t cache_creation_1h_tokens = 0;
  uint64_t session_count = 0;
  int64_t tool_step_count = 0;
  std::optional<RateWindow> session_window;
  std::optional<RateWindow> weekly_window;
  std::vector<std::string> finding_codes;
};
json::Value to_json(const AmbientUsageBucket& bucket);

struct AmbientUsageHarvestResult {
  std::vector<AmbientUsageBucket> buckets;
  bool truncated = false;
  uint64_t files_scanned = 0;
  uint64_t files_skipped = 0;
};
json::Value to_json(const AmbientUsageHarvestResult& result);

// "2026-03-01T14:00:00Z"; the Unix epoch for a time the calendar cannot hold.
std::string bucket_start_text(int64_t hour_ms);
std::vector<AmbientUsageBucket> aggregate_hourly(BucketMap accumulators);
// Keeps the 336 newest buckets, answered oldest first; true when any were cut.
bool limit_recent_buckets(std::vector<AmbientUsageBucket>& buckets);

// Refreshes the cache and computes the buckets of the week ending at `now_ms`.
Result<AmbientUsageHarvestResult> harvest_with_policy(const file_io::FileIoPolicy& policy, HarvestCache& cache,
                                                      int64_t now_ms);

}  // namespace ambient_usage
