// Session-log discovery, incremental reading and the line rules of the two
// tools. The only unit that includes simdjson.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <simdjson.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/saturating.hpp"
#include "core/siphash.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "harvest/ambient_usage.hpp"
#include "identity/file_io.hpp"

namespace ambient_usage {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Raised by read_with after each successful read; a plain count that orders no other memory, so
// relaxed access is enough.
std::atomic<uint64_t> g_bytes_read{0};

// The root is depth 0 and a folder at depth 7 still descends, so logs are found up to eight
// folders below the root.
constexpr int kMaxDepth = 7;

// --- JSON access -------------------------------------------------------------

std::optional<element> field(element value, std::string_view key) {
  // A value that is no object and an absent key both give nullopt, so lookups can be nested with
  // one test per step. A JSON null still comes back as an element.
  object obj;
  if (value.get(obj) != simdjson::SUCCESS) return std::nullopt;
  element out;
  if (obj.at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

// Takes an optional so that it can wrap field() directly. The view points into the parser's
// document and ends with that parser's next parse, so text that must outlive the line has to be
// copied or hashed.
std::optional<std::string_view> str_of(std::optional<element> value) {
  if (!value) return std::nullopt;
  std::string_view s;
  if (value->get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// A signed integer (not a float, not an unsigned beyond the signed range).
std::optional<int64_t> int_of(std::optional<element> value) {
  if (!value || value->type() != element_type::INT64) return std::nullopt;
  return int64_t(*value);
}

// The key's integer clamped below at 0; 0 for anything else.
int64_t json_i64(element value, std::string_view key) {
  auto n = int_of(field(value, key));
  return n ? std::max<int64_t>(*n, 0) : 0;
}

// Reads only "requestId"; a line without it gives an empty view, which leaves the message id alone
// to tell messages apart.
std::string_view str_field(element line) { return str_of(field(line, "requestId")).value_or(std::string_view()); }

// Drops whitespace outside strings, so the same value written with other spacing gets the same
// fingerprint. Key order still counts.
std::string compact(element value) { return simdjson::minify(value); }

// The payload's timestamp is tried only when the line has no such key at all; one of an unusable
// type at the top level gives nullopt, and apply_parsed_line then drops the line.
std::optional<int64_t> timestamp_ms(element line) {
  auto ts = field(line, "timestamp");
  if (!ts) {
    auto payload = field(line, "payload");
    if (!payload) return std::nullopt;
    ts = field(*payload, "timestamp");
    if (!ts) return std::nullopt;
  }
  switch (ts->type()) {
    case element_type::STRING: {
      auto parsed = timeutil::parse_rfc3339(std::string_view(*ts));
      if (!parsed) return std::nullopt;
      auto ms = std::chrono::floor<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
      return int64_t(ms);
    }
    case element_type::INT64: {
      int64_t n = int64_t(*ts);
      // Numbers above 10,000,000,000 are taken as milliseconds, others as seconds: 1700000000
      // becomes 1700000000000, while 1700000000000 stays as it is. Only a large negative number
      // can reach the saturation.
      return n > 10000000000LL ? n : core::saturating_mul(n, 1000);
    }
    default:
      return std::nullopt;
  }
}

bool is_max_effort(std::optional<std::string_view> s) { return s && text::equals_ignore_ascii_case(*s, "max"); }

// --- Claude --------------------------------------------------------------------

bool is_mechanical_tool(std::string_view name) {
  std::string lower = text::ascii_lower(name);
  return lower == "ls" || lower == "read" || lower == "glob" || lower == "grep" || lower == "notebookread";
}

// Content that is not an array, such as plain text, yields no calls, and an item without a string
// name is passed over. A call without input is fingerprinted with empty text.
std::vector<ToolCall> claude_tool_calls(element message) {
  std::vector<ToolCall> calls;
  auto content = field(message, "content");
  simdjson::dom::array items;
  if (!content || content->get(items) != simdjson::SUCCESS) return calls;
  for (element item : items) {
    if (str_of(field(item, "type")) != std::string_view("tool_use")) continue;
    auto name = str_of(field(item, "name"));
    if (!name) continue;
    auto input = field(item, "input");
    calls.push_back({tool_fingerprint(*name, input ? compact(*input) : std::string()), is_mechanical_tool(*name)});
  }
  return calls;
}

// Adds at most one event per line: a compaction mark from a system line, or token counts and tool
// calls from an assistant line. Lines that repeat a known message are folded into its event
// instead. The state lives in the cached entry, so this also works when the lines arrive in
// different harvests.
void parse_claude_line(element line, int64_t timestamp, SessionRecord& session, ClaudeParseState& state) {
  auto type = str_of(field(line, "type"));
  if (type == std::string_view("system")) {
    if (!looks_like_compaction(str_of(field(line, "subtype")).value_or(""))) return;
    UsageEvent ev;
    ev.timestamp_ms = timestamp;
    ev.compaction = true;
    if (auto meta = field(line, "compactMetadata")) ev.pre_compaction_tokens = int_of(field(*meta, "preTokens"));
    session.events.push_back(std::move(ev));
    return;
  }
  if (type != std::string_view("assistant")) return;
  auto message = field(line, "message");
  if (!message) return;
  auto usage = field(*message, "usage");
  if (!usage) return;

  UsageEvent ev;
  ev.timestamp_ms = timestamp;
  // Without the split by lifetime, the single total is booked as five-minute tokens.
  if (auto creation = field(*usage, "cache_creation")) {
    ev.cache_creation_5m_tokens = json_i64(*creation, "ephemeral_5m_input_tokens");
    ev.cache_creation_1h_tokens = json_i64(*creation, "ephemeral_1h_input_tokens");
  } else {
    ev.cache_creation_5m_tokens = json_i64(*usage, "cache_creation_input_tokens");
  }
  ev.input_tokens = json_i64(*usage, "input_tokens");
  ev.output_tokens = json_i64(*usage, "output_tokens");
  ev.cache_read_tokens = json_i64(*usage, "cache_read_input_tokens");
  ev.tool_calls = claude_tool_calls(*message);

  if (auto id = str_of(field(*message, "id"))) {
    uint64_t key = hash_of(*id, str_field(line));
    // The map holds positions, not pointers, because push_back may move the events. Positions stay
    // right as long as events are only appended and the state is reset together with the session.
    if (auto seen = state.messages.find(key); seen != state.messages.end()) {
      // A message written over several lines: one event with the largest
      // reading of each count and every line's tool calls.
      UsageEvent& first = session.events[seen->second];
      // The counts are repeated readings of one message, so they must not be added: outputs of 5
      // and then 120 give 120, not 125. Timestamp, model and effort stay those of the first kept
      // line.
      first.input_tokens = std::max(first.input_tokens, ev.input_tokens);
      first.output_tokens = std::max(first.output_tokens, ev.output_tokens);
      first.cache_read_tokens = std::max(first.cache_read_tokens, ev.cache_read_tokens);
      first.cache_creation_5m_tokens = std::max(first.cache_creation_5m_tokens, ev.cache_creation_5m_tokens);
      first.cache_creation_1h_tokens = std::max(first.cache_creation_1h_tokens, ev.cache_creation_1h_tokens);
      first.tool_calls.insert(first.tool_calls.end(), ev.tool_calls.begin(), ev.tool_calls.end());
      return;
    }
    ev.message_key = key;
  }
  if (auto model = str_of(field(*message, "model")); model && !model->empty() && *model != "<synthetic>")
    ev.model = intern_model(state.last_model, *model);
  auto effort = str_of(field(line, "effort"));
  ev.effort_max = effort && effort->size() == 3 && is_max_effort(effort);
  // Must come before the key is recorded: a line without tokens or tool calls leaves no trace, so
  // a later line of the same message can still create the event.
  if (!ev.is_activity()) return;
  if (ev.model) state.last_model = ev.model;
  // The position is taken before push_back, when size() is still the index the new event will get.
  if (ev.message_key) state.messages.emplace(*ev.message_key, session.events.size());
  session.events.push_back(std::move(ev));
}

// --- Codex ---------------------------------------------------------------------

// The rate-limit entries of a token_count record, sorted into the session
// (at most a day) and weekly slots; the higher percent wins a slot.
void read_rate_limits(std::optional<element> limits, UsageEvent& ev) {
  if (!limits) return;
  for (const char* which : {"primary", "secondary"}) {
    auto entry = field(*limits, which);
    if (!entry) continue;
    auto minutes = int_of(field(*entry, "window_minutes"));
    // 44640 minutes is 31 days; entries outside 1 to 44640 are ignored.
    if (!minutes || *minutes < 1 || *minutes > 44640) continue;
    auto pct_el = field(*entry, "used_percent");
    if (!pct_el) pct_el = field(*entry, "usedPercent");
    double pct;
    if (!pct_el || pct_el->get(pct) != simdjson::SUCCESS || !std::isfinite(pct)) continue;
    RateWindow window{std::clamp(pct, 0.0, 100.0), *minutes};
    // The length decides the slot, not the entry's name: 300 minutes goes to the session slot and
    // 10080 to the weekly one, whichever of the two entries holds it.
    auto& slot = *minutes <= 1440 ? ev.session_window : ev.weekly_window;
    if (!slot || window.used_percent > slot->used_percent) slot = window;
  }
}

// Tool calls, model and effort come on lines of their own, so they are kept in the state until a
// token_count line turns them into an event. The lines must therefore be applied in file order,
// and the state must survive between incremental reads.
void parse_codex_line(element line, int64_t timestamp, SessionRecord& session, CodexParseState& state) {
  std::string_view type = str_of(field(line, "type")).value_or("");
  auto payload = field(line, "payload");
  std::string_view ptype = payload ? str_of(field(*payload, "type")).value_or("") : "";

  if (type == "response_item" &&
      (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "local_shell_call")) {
    std::string_view name = str_of(field(*payload, "name")).value_or("");
    std::optional<element> input;
    // The first key present wins, in this order.
    for (const char* key : {"arguments", "input", "action"})
      if ((input = field(*payload, key))) break;
    // The calls wait here for the next token_count record with new usage, whose event takes them
    // over.
    state.pending_tool_calls.push_back({tool_fingerprint(name, input ? compact(*input) : std::string()), false});
    return;
  }
  if (type == "turn_context") {
    if (!payload) return;
    if (auto model = str_of(field(*payload, "model")); model && !model->empty())
      state.current_model = intern_model(state.current_model, *model);
    // A context without an effort keeps the earlier setting; any string other than "max" switches
    // it off.
    if (auto effort = str_of(field(*payload, "effort"))) state.effort_max = effort->size() == 3 && is_max_effort(effort);
    return;
  }
  if (looks_like_compaction(type) || (type == "event_msg" && looks_like_compaction(ptype))) {
    UsageEvent ev;
    ev.timestamp_ms = timestamp;
    ev.compaction = true;
    // The input size of the latest counted record stands for the context before compaction; it
    // stays unset when no such record has been seen.
    if (state.last_context_tokens > 0) ev.pre_compaction_tokens = state.last_context_tokens;
    ev.model_context_window = state.model_context_window;
    session.events.push_back(std::move(ev));
    return;
  }

  // The record may be the line itself, its payload, or a payload nested in an event_msg payload.
  // In the first and last case the rate limits may sit beside the record, hence the second lookup
  // in the payload below.
  std::optional<element> record;
  if (type == "token_count") {
    record = line;
  } else if (ptype == "token_count") {
    record = payload;
  } else if (ptype == "event_msg") {
    auto inner = field(*payload, "payload");
    if (inner && str_of(field(*inner, "type")) == std::string_view("token_count")) record = inner;
  }
  if (!record) return;

  UsageEvent ev;
  ev.timestamp_ms = timestamp;
  auto limits = field(*record, "rate_limits");
  if (!limits && payload) limits = field(*payload, "rate_limits");
  read_rate_limits(limits, ev);

  auto info = field(*record, "info");
  // Without an info object the record can still carry rate limits, so it goes on with no token
  // counts.
  bool tokens = info && info->type() == element_type::OBJECT;
  if (tokens) {
    if (auto window = int_of(field(*info, "model_context_window"))) state.model_context_window = window;
    std::optional<CodexTotals> totals;
    if (auto total = field(*info, "total_token_usage")) {
      uint64_t fp = hash_of(compact(*total), "");
      // An empty optional never equals a value, so the first total always counts. A repeated total
      // adds no usage and leaves the pending tool calls waiting, though its rate limits may still
      // make an event.
      if (fp == state.last_total_fingerprint) {
        tokens = false;  // the same total written again
      } else {
        state.last_total_fingerprint = fp;
        totals = CodexTotals{json_i64(*total, "input_tokens"), json_i64(*total, "output_tokens"),
                             json_i64(*total, "cached_input_tokens")};
      }
    } else {
      // With no total to compare, the next total counts as new even if it equals an earlier one.
      state.last_total_fingerprint.reset();
    }
    if (tokens) {
      CodexTotals used;
      if (auto last = field(*info, "last_token_usage")) {
        used = {json_i64(*last, "input_tokens"), json_i64(*last, "output_tokens"),
                json_i64(*last, "cached_input_tokens")};
        // The per-turn figures are used as they are, but the running total is still remembered;
        // otherwise a later record with only a total would count this turn again.
        if (totals) state.previous_totals = totals;
      } else if (totals) {
        auto delta = [](int64_t now, std::optional<int64_t> before) {
          // Turns running totals into usage: 1000 and then 1500 gives 500. A total that fell, say
          // from 1500 to 300, means the count began again, so the whole 300 is used. Each of the
          // three counts is judged by itself.
          return !before || now < *before ? now : now - *before;
        };
        const auto& prev = state.previous_totals;
        used = {delta(totals->input, prev ? std::optional(prev->input) : std::nullopt),
                delta(totals->output, prev ? std::optional(prev->output) : std::nullopt),
                delta(totals->cached, prev ? std::optional(prev->cached) : std::nullopt)};
        state.previous_totals = totals;
      }
      ev.input_tokens = used.input;
      ev.output_tokens = used.output;
      // Caps the cached part at the input, so that subtracting it from the input cannot go below
      // zero.
      ev.cache_read_tokens = std::min(used.cached, used.input);
      ev.model = state.current_model;
      ev.effort_max = state.effort_max;
      ev.model_context_window = state.model_context_window;
      ev.tool_calls = std::move(state.pending_tool_calls);
      state.pending_tool_calls.clear();
      if (ev.input_tokens > 0) state.last_context_tokens = ev.input_tokens;
    }
  }
  // A record with only rate limits is kept as well; such an event has no usage and does not count
  // as activity.
  if (ev.has_usage() || ev.session_window || ev.weekly_window) session.events.push_back(std::move(ev));
}

// --- Lines -----------------------------------------------------------------------

bool admitted(Provider provider, std::string_view line) {
  if (provider == Provider::Claude) return contains_bytes(line, "\"usage\"") || contains_bytes(line, "compact");
  return contains_bytes(line, "token_count") || contains_bytes(line, "turn_context") ||
         contains_bytes(line, "_call\"") || contains_bytes(line, "compact");
}

// `padded`: the bytes after the line up to SIMDJSON_PADDING may be read.
void apply_parsed_line(simdjson::dom::parser& parser, CachedFile& entry, std::string_view line, bool padded) {
  // Every early return here leaves the entry's events and state as they were. read_with has
  // already moved the offset past the line, so a rejected line is not tried again on a continued
  // read.
  if (!admitted(entry.session.provider, line)) return;
  element doc;
  if (parser.parse(line.data(), line.size(), !padded).get(doc) != simdjson::SUCCESS) return;
  auto timestamp = timestamp_ms(doc);
  if (!timestamp) return;
  // fresh_entry pairs each provider with its own state type; std::get would throw if neither
  // alternative matched.
  if (auto* claude = std::get_if<ClaudeParseState>(&entry.parse_state))
    parse_claude_line(doc, *timestamp, entry.session, *claude);
  else
    parse_codex_line(doc, *timestamp, entry.session, std::get<CodexParseState>(entry.parse_state));
}

// Shared by all logs of one refresh, so the buffer and the parser's memory are allocated once and
// reused.
struct Reader {
  // The extra bytes let a line that ends at the very end of the buffer be parsed in place, without
  // a copy.
  std::unique_ptr<char[]> buffer{new char[kReadBufferSize + simdjson::SIMDJSON_PADDING]};
  simdjson::dom::parser parser;
  std::string carry;  // a line that spans reads
};

// Reads errno when called, so it must directly follow the call that failed.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Starts the entry again from the beginning of its file.
void restart(CachedFile& entry, const fs::path& path) {
  // Events, parse state, offset and the oversize mark must go together: old events would be
  // counted twice, and old message positions would point into an empty list.
  CachedFile fresh = fresh_entry(path, entry.session.provider);
  fresh.modified = entry.modified;
  fresh.size = entry.size;
  entry = std::move(fresh);
}

// Reads in chunks from the entry's offset and applies each line that ends in a line feed. On
// failure the entry may already hold part of the new lines, so refresh_cache throws it away.
Status read_with(Reader& rd, const fs::path& path, CachedFile& entry) {
  auto opened = files::open_regular(path);
  if (!opened) return fail(opened.error());
  int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text("stat"));
  if (entry.offset > 0) {
    // Continue only in the same file, and only after a line feed: a log that
    // was replaced under its name is read again from the start.
    char before = 0;
    // The offset is only ever set just past a line feed, so the byte before it must be one if the
    // earlier content is still there.
    bool same = st.st_dev == entry.device && st.st_ino == entry.inode &&
                ::pread(fd, &before, 1, off_t(entry.offset - 1)) == 1 && before == '\n';
    if (!same) restart(entry, path);
  }
  // Set after a possible restart, which clears both fields.
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  if (::lseek(fd, off_t(entry.offset), SEEK_SET) < 0) return fail(errno_text("seek"));

  char* buf = rd.buffer.get();
  uint64_t line_start = entry.offset;
  uint64_t line_len = 0;  // bytes of the current line before this chunk
  bool skipping = false;  // the current line is over the limit: consumed, not kept
  rd.carry.clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, kReadBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("read"));
    }
    // An unfinished last line is left alone: the offset still points at its start, so the next
    // read takes it again as a whole.
    if (n == 0) return {};
    g_bytes_read.fetch_add(uint64_t(n), std::memory_order_relaxed);
    size_t p = 0;
    while (p < size_t(n)) {
      auto* nl = static_cast<const char*>(std::memchr(buf + p, '\n', size_t(n) - p));
      // The segment includes its line feed, which counts towards the offset and the limit.
      size_t seg = nl ? size_t(nl - (buf + p)) + 1 : size_t(n) - p;
      uint64_t total = line_len + seg;
      if (!nl) {
        if (!skipping) {
          // Already too long at exactly the limit, since the line feed still to come would push it
          // over. A finished line of exactly 16777216 bytes, line feed included, is accepted.
          if (total >= kLineLimit) {
            skipping = true;
            // Swapping gives the memory back, whereas clear() would keep up to 16 MiB reserved.
            std::string().swap(rd.carry);
          } else {
            rd.carry.append(buf + p, seg);
          }
        }
        line_len = total;
        break;
      }
      // With line_start 100 and a line of 300,000 bytes, a full first chunk leaves line_len at
      // 262,144; the line feed then ends a segment of 37,856, total is 300,000 and the offset
      // becomes 300,100.
      entry.offset = line_start + total;
      if (skipping || total > kLineLimit) {
        entry.oversize_line_seen = true;
      } else if (rd.carry.empty()) {
        // The line lies whole in the buffer, whose tail padding covers the parser's reads past its
        // end. A line joined in the carry has no such guarantee and is parsed with padding off.
        apply_parsed_line(rd.parser, entry, std::string_view(buf + p, seg), true);
      } else {
        rd.carry.append(buf + p, seg);
        apply_parsed_line(rd.parser, entry, rd.carry, false);
      }
      rd.carry.clear();
      skipping = false;
      line_start = entry.offset;
      line_len = 0;
      p += seg;
    }
  }
}

std::optional<FileTime> mtime_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

void collect_in(Provider provider, const fs::path& directory, int depth, int64_t since_ms,
                std::vector<Candidate>& out) {
  core::UniqueFd dfd(::open(directory.c_str(), files::kFolderNoFollowFlags));
  // A folder that cannot be opened is passed over silently, and the search goes on elsewhere.
  if (!dfd) return;
  // On success the stream owns the descriptor, so dfd releases it and closedir closes it; on
  // failure dfd still does.
  DIR* dir = ::fdopendir(dfd.get());
  if (!dir) return;
  (void)dfd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    struct stat st {};
    bool have_stat = false;
    // Some file systems do not report the type in the directory entry, so it has to be asked for,
    // without following a link.
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (depth <= kMaxDepth) collect_in(provider, directory / name, depth + 1, since_ms, out);
      continue;
    }
    if (type != DT_REG) continue;  // links are never followed
    fs::path path = directory / name;
    if (path.extension() != ".jsonl") continue;
    if (provider == Provider::Codex && !name.starts_with("rollout-")) continue;
    if (!have_stat && ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The name may have come to mean something else since the directory was read, so the type is
    // checked again on the fresh stat.
    if (!S_ISREG(st.st_mode)) continue;
    auto modified = mtime_of(st);
    if (modified) {
      // Splits the bound to match the file time: 1500 ms becomes 1 s and 500,000,000 ns.
      // refresh_cache keeps the bound from being negative.
      int64_t since_s = since_ms / 1000, since_ns = (since_ms % 1000) * 1000000;
      if (*modified < FileTime{since_s, since_ns}) continue;
    }
    out.push_back({std::move(path), modified, uint64_t(st.st_size), provider});
  }
}

}  // namespace

std::string_view provider_name(Provider p) { return p == Provider::Claude ? "claude" : "codex"; }

uint64_t tool_fingerprint(std::string_view name, std::string_view input_json) {
  core::SipHasher h;
  h.write(name);
  // The separator keeps the two parts apart, so ("ab", "c") and ("a", "bc") feed different bytes.
  // 0xFF cannot occur in valid UTF-8 text.
  h.write_byte(0xFF);
  h.write(input_json);
  h.write_byte(0xFF);
  return h.finish();
}
uint64_t hash_of(std::string_view a, std::string_view b) { return tool_fingerprint(a, b); }

Model intern_model(const Model& previous, std::string_view text) {
  // Runs of events with the same model share one string. Only the previous model is compared, so a
  // switch back to an earlier one allocates again.
  if (previous && *previous == text) return previous;
  return std::make_shared<const std::string>(text);
}

// Matches anywhere and in any letter case, so "compact_boundary" and "Compacted" both count.
bool looks_like_compaction(std::string_view text) { return contains_bytes(text::ascii_lower(text), "compact"); }

bool contains_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

uint64_t log_bytes_read() { return g_bytes_read.load(std::memory_order_relaxed); }

std::vector<ScanRoot> scan_roots(const file_io::FileIoPolicy& policy) {
  std::vector<ScanRoot> roots;
  if (!policy.home_dir) return roots;
  const std::pair<Provider, fs::path> candidates[] = {
      {Provider::Claude, *policy.home_dir / ".claude" / "projects"},
      {Provider::Codex, *policy.home_dir / ".codex" / "sessions"},
  };
  for (const auto& [provider, raw] : candidates) {
    // Links in the root's own path are resolved first, so that grants are compared with the real
    // location.
    auto resolved = files::canonical_or_none(raw);
    if (!resolved || !files::is_directory_following_links(*resolved)) continue;
    const fs::path& root = *resolved;
    if (policy.full_disk_access) {
      roots.push_back({provider, root});
      continue;
    }
    for (const auto& granted : policy.granted_directories) {
      // A grant that covers the root opens all of it; a grant inside the root opens only that
      // part, and there may be several of those.
      if (text::path_starts_with(root, granted)) {
        roots.push_back({provider, root});
        break;
      }
      if (text::path_starts_with(granted, root)) roots.push_back({provider, granted});
    }
  }
  return roots;
}

void collect_candidates(Provider provider, const fs::path& directory, int depth, int64_t since_ms,
                        std::vector<Candidate>& out) {
  collect_in(provider, directory, depth, since_ms, out);
}

bool order_and_cap(std::vector<Candidate>& candidates) {
  // Sorting by path puts repeats side by side, as std::unique needs. The stable sort by time then
  // keeps path order among equal times, so the same files are cut on every run.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return text::path_less(a.path, b.path); });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return text::path_equal(a.path, b.path); }),
                   candidates.end());
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    // Files without a time go last and are the first to be cut.
    return a.modified.has_value() && !b.modified.has_value();
  });
  if (candidates.size() <= kCandidatesPerRoot) return false;
  candidates.resize(kCandidatesPerRoot);
  return true;
}

CachedFile fresh_entry(const fs::path& path, Provider provider) {
  CachedFile entry;
  // The variant starts out as the Claude state, its first alternative, so only Codex needs
  // setting.
  if (provider == Provider::Codex) entry.parse_state = CodexParseState{};
  entry.session.provider = provider;
  entry.session.source = text::lossy_path(path);
  auto utf8_name = [](const fs::path& p) -> std::optional<std::string> {
    std::string s = p.native();
    if (s.empty() || !text::is_valid_utf8(s)) return std::nullopt;
    return s;
  };
  std::optional<std::string> key;
  // A subagent's log counts under its parent session: both p/s1.jsonl and p/s1/subagents/a.jsonl
  // give "s1". A folder name that is empty or not valid UTF-8 falls back to the file's stem, and
  // then to "session".
  if (provider == Provider::Claude && path.parent_path().filename() == "subagents")
    key = utf8_name(path.parent_path().parent_path().filename());
  if (!key) key = utf8_name(path.stem());
  entry.session.session_key = key.value_or("session");
  return entry;
}

Status read_appended(const fs::path& path, CachedFile& entry) {
  Reader rd;
  return read_with(rd, path, entry);
}

void apply_line(CachedFile& entry, std::string_view line) {
  simdjson::dom::parser parser;
  // The caller's bytes may end right after the line, so the parser is told not to rely on padding.
  apply_parsed_line(parser, entry, line, false);
}

// Finds the logs in the window, forgets cached ones no longer among them, then reads only what
// changed. A log that fails is skipped and counted without stopping the others.
RefreshOutcome refresh_cache(const file_io::FileIoPolicy& policy, HarvestCache& cache, int64_t window_start_ms) {
  RefreshOutcome outcome;
  int64_t since_ms = std::max<int64_t>(window_start_ms, 0);
  std::vector<Candidate> candidates;
  for (const auto& root : scan_roots(policy)) {
    std::vector<Candidate> found;
    collect_candidates(root.provider, root.path, 0, since_ms, found);
    // The cap holds for each root separately, so many logs in one cannot crowd out those of
    // another.
    if (order_and_cap(found)) outcome.truncated = true;
    std::move(found.begin(), found.end(), std::back_inserter(candidates));
  }

  std::set<std::string> selected;
  for (const auto& c : candidates) selected.insert(c.path.native());
  // Keeps the cache bounded by the current selection; a log that returns later is read from its
  // beginning.
  std::erase_if(cache, [&](const auto& item) { return !selected.contains(item.first); });

  Reader rd;
  for (const auto& c : candidates) {
    const std::string& key = c.path.native();
    auto it = cache.find(key);
    // A default Status is a success, so the unchanged branch, which reads nothing, passes the
    // check below.
    Status status;
    const CachedFile* entry = nullptr;
    // Same size and time: reuse the entry. Larger: continue from its offset. New, shrunk, or the
    // same size with another time: read it all into a fresh entry, since the old offset may no
    // longer fit the content.
    if (it != cache.end() && it->second.size == c.size && it->second.modified == c.modified) {
      entry = &it->second;
    } else if (it != cache.end() && it->second.session.provider == c.provider && c.size > it->second.size) {
      status = read_with(rd, c.path, it->second);
      if (status) {
        // This is the size seen at discovery. If the log grew before the read, the next harvest
        // sees a larger size and continues from the offset, so nothing is counted twice.
        it->second.size = c.size;
        it->second.modified = c.modified;
        entry = &it->second;
      }
    } else {
      CachedFile fresh = fresh_entry(c.path, c.provider);
      status = read_with(rd, c.path, fresh);
      if (status) {
        fresh.size = c.size;
        fresh.modified = c.modified;
        entry = &(cache[key] = std::move(fresh));
      }
    }
    if (!status) {
      // A half-updated entry must not be reused; without it the next harvest reads the log from
      // the start.
      cache.erase(key);
      ++outcome.files_skipped;
      continue;
    }
    ++outcome.files_scanned;
    // The mark stays with the cached entry, so later harvests report truncation even when the log
    // is unchanged.
    if (entry->oversize_line_seen) outcome.truncated = true;
  }
  return outcome;
}

}  // namespace ambient_usage
