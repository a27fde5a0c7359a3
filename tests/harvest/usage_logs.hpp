/*
 * Builds JSON Lines text for Claude and Codex session logs and puts it where a test home keeps
 * such files. A test picks a time with the clock helpers, renders entries with the line builders,
 * joins the strings and hands them to the file writer with a path made from its temporary home.
 * Each line builder returns one complete object ending in a newline, so results can be
 * concatenated or appended. Strings go into the JSON unescaped, so callers pass text that is
 * already valid at that spot.
 */
#pragma once
// Session-log lines and homes for the usage harvest tests.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/time.hpp"
#include "harvest/ambient_usage.hpp"
#include "identity/file_io.hpp"

namespace usage_logs {

namespace fs = std::filesystem;

// 2026-12-10T00:00:00Z, and hours and minutes after it.
inline int64_t base_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             timeutil::parse_rfc3339("2026-12-10T00:00:00Z")->time_since_epoch())
      .count();
}
// Fractions of an hour work: at(1.5) is the base plus 5,400,000 ms. The cast drops any part below
// a millisecond.
inline int64_t at(double hours) { return base_ms() + int64_t(hours * 3600000.0); }
inline std::string iso(int64_t ms) {
  return timeutil::format_rfc3339(timeutil::SystemTime(std::chrono::milliseconds(ms)), timeutil::Fraction::Millis);
}

struct ClaudeTurn {
  int64_t ms = 0;
  std::string id = "";  // empty: no message id
  // Turns that don't set this share one request id, so a test that needs distinct requests has to
  // set it.
  std::string request = "req";
  int64_t input = 0, output = 0, cache_read = 0, creation_5m = 0, creation_1h = 0;
  std::string tools = "";  // extra content items, each starting with ","
  std::string model = "claude-x";
  std::string effort = "";
};

// An empty id or effort drops the whole key together with its comma, which keeps the object valid
// and lets a test cover a log without that field.
inline std::string claude(const ClaudeTurn& t) {
  std::string id = t.id.empty() ? "" : fmt::format(R"("id":"{}",)", t.id);
  std::string effort = t.effort.empty() ? "" : fmt::format(R"("effort":"{}",)", t.effort);
  // The two creation counts are written separately and also as their sum: 100 for 5m and 20 for 1h
  // give cache_creation_input_tokens 120.
  return fmt::format(
      R"({{"type":"assistant",{}"timestamp":"{}","requestId":"{}","message":{{{}"model":"{}","content":[{{"type":"text","text":"hi"}}{}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{},"cache_creation":{{"ephemeral_5m_input_tokens":{},"ephemeral_1h_input_tokens":{}}}}}}}}})",
      effort, iso(t.ms), t.request, id, t.model, t.tools, t.input, t.output, t.cache_read, t.creation_5m + t.creation_1h,
      t.creation_5m, t.creation_1h) + "\n";
}
// The leading comma lets the result go straight into ClaudeTurn::tools, after the fixed text item;
// several calls can be joined. The input is raw JSON, not a quoted string.
inline std::string tool(std::string_view name, std::string_view input = "{}") {
  return fmt::format(R"(,{{"type":"tool_use","id":"t","name":"{}","input":{}}})", name, input);
}
// The token count is text placed without quotes, so a test can also pass null or a value that is
// not a number.
inline std::string claude_compaction(int64_t ms, std::string_view pre_tokens) {
  return fmt::format(R"({{"type":"system","subtype":"compact_boundary","timestamp":"{}","compactMetadata":{{"preTokens":{}}}}})",
                     iso(ms), pre_tokens) + "\n";
}

inline std::string codex_turn_context(int64_t ms, std::string_view model, std::string_view effort = "high") {
  return fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"model":"{}","effort":"{}"}}}})", iso(ms),
                     model, effort) + "\n";
}
// The arguments land inside a JSON string, so their quotes must arrive escaped, as in
// {\"cmd\":\"ls\"}.
inline std::string codex_call(int64_t ms, std::string_view name, std::string_view args) {
  return fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"{}","arguments":"{}"}}}})",
                     iso(ms), name, args) + "\n";
}
// A token_count event_msg with totals and last usage; `limits` is the
// rate_limits value ("null" for none).
inline std::string codex_tokens(int64_t ms, int64_t total_in, int64_t total_cached, int64_t total_out, int64_t last_in,
                                int64_t last_cached, int64_t last_out, std::string_view limits = "null",
                                std::string_view window = "258400") {
  // The window is printed before the limits, the reverse of the parameter order. Both are raw
  // JSON.
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}},"model_context_window":{}}},"rate_limits":{}}}}})",
      iso(ms), total_in, total_cached, total_out, last_in, last_cached, last_out, window, limits) + "\n";
}
inline std::string codex_limits_only(int64_t ms, std::string_view limits) {
  return fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":null,"rate_limits":{}}}}})",
                     iso(ms), limits) + "\n";
}
inline std::string codex_compaction(int64_t ms) {
  return fmt::format(R"({{"timestamp":"{}","type":"compacted","payload":{{"message":""}}}})", iso(ms)) + "\n";
}

// Replaces the file unless append is set. The stream closes on return, so a reader opened
// afterwards sees the bytes.
inline void write_file(const fs::path& p, std::string_view bytes, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

inline fs::path claude_log(const fs::path& home, std::string_view project, std::string_view name) {
  return home / ".claude" / "projects" / project / (std::string(name) + ".jsonl");
}
// The folder date is fixed to the day of base_ms; entries stamped on later days still go under it.
inline fs::path codex_log(const fs::path& home, std::string_view name) {
  return home / ".codex" / "sessions" / "2026" / "12" / "10" / ("rollout-" + std::string(name) + ".jsonl");
}

inline file_io::FileIoPolicy full_access(const fs::path& home) {
  file_io::FileIoPolicy policy;
  policy.home_dir = home;
  policy.full_disk_access = true;
  policy.allow_builtin_roots = true;
  return policy;
}

}  // namespace usage_logs
