// Records and operations the AI-history collectors and commands share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "harvest/ai_history.hpp"
#include "harvest/ai_history_walk.hpp"
#include "identity/file_io.hpp"

namespace ai_history {

json::Value to_json(const AiHistoryProject& p) {
  json::Value expiring = json::Value::array();
  for (uint64_t ms : p.expiring_modified_ms) expiring.push(ms);
  return json::obj({{"projectKey", p.project_key},
                    {"label", p.label},
                    {"sessionCount", p.session_count},
                    {"latestModifiedMs", json::Value(p.latest_modified_ms)},
                    {"expiringModifiedMs", std::move(expiring)}});
}

json::Value to_json(const AiHistoryConversationPreview& p) {
  return json::obj({{"stableSourceId", p.stable_source_id},
                    {"title", json::Value(p.title)},
                    {"updatedAt", json::Value(p.updated_at)},
                    {"turnCount", p.turn_count}});
}

// The same object goes into the command result and, through end_staging_document, into the staging
// file, so a renamed key changes both.
json::Value to_json(const AiHistoryExcluded& e) {
  return json::obj({{"toolOutput", e.tool_output},
                    {"toolInput", e.tool_input},
                    {"thinking", e.thinking},
                    {"attachments", e.attachments},
                    {"nonConversationLines", e.non_conversation_lines},
                    {"unreadableLines", e.unreadable_lines},
                    {"unreadableSessions", e.unreadable_sessions}});
}

json::Value to_json(const AiHistoryProjectScan& s) {
  json::Value projects = json::Value::array();
  for (const auto& p : s.projects) projects.push(to_json(p));
  return json::obj(
      {{"provider", s.provider}, {"projects", std::move(projects)}, {"retentionDays", json::Value(s.retention_days)}});
}

// The result carries previews and the path of the staging file, not the conversation text itself.
json::Value to_json(const AiHistoryHarvestResult& r) {
  json::Value conversations = json::Value::array();
  for (const auto& p : r.conversations) conversations.push(to_json(p));
  json::Value keys = json::Value::array();
  for (const auto& k : r.project_keys) keys.push(k);
  return json::obj({{"provider", r.provider},
                    {"conversationCount", r.conversation_count},
                    {"truncated", r.truncated},
                    {"stagingPath", r.staging_path},
                    {"conversations", std::move(conversations)},
                    {"projectKeys", std::move(keys)},
                    {"excluded", to_json(r.excluded)},
                    {"sidechainSessionCount", r.sidechain_session_count}});
}

// Raises exactly one of four counters. A type missing from the table, including the empty text
// passed for a part without a type, counts as an attachment.
void AiHistoryExcluded::part(std::string_view type) {
  static const std::map<std::string_view, int> kinds = {
      {"tool_use", 0},         {"mcp_tool_use", 0},           {"server_tool_use", 0},
      {"function_call", 0},    {"custom_tool_call", 0},       {"local_shell_call", 0},
      {"web_search_call", 0},  {"tool_result", 1},            {"mcp_tool_result", 1},
      {"function_call_output", 1}, {"custom_tool_call_output", 1}, {"web_search_tool_result", 1},
      {"thinking", 2},         {"redacted_thinking", 2},      {"reasoning", 2},
  };
  auto it = kinds.find(type);
  int kind = it == kinds.end() ? 3 : it->second;
  // The order here must match the numbers in the table: 0 input, 1 output, 2 thinking, 3 the rest.
  uint64_t* counters[] = {&tool_input, &tool_output, &thinking, &attachments};
  ++*counters[kind];
}

// Turns a path into a key of ASCII letters, digits and dashes: "/Users/x/my app" becomes
// "-Users-x-my-app" and, once trimmed, "Users-x-my-app". The path cannot be recovered from it,
// since "/a/b" and "/a-b" both give "a-b".
std::string encode_path_key(const fs::path& path) {
  std::string text = text::lossy_path(path);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // std::isalnum is undefined for negative values, so the byte is made unsigned first. The test
    // against 0x80 keeps the locale from admitting other letters.
    unsigned char c = text[i];
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    uint32_t cp;
    // A character of several bytes is decoded whole and becomes one dash, not one for each byte.
    size_t n = c < 0x80 ? 1 : text::utf8_decode_at(text, i, cp);
    out.push_back('-');
    // If decoding reports no length, one byte is skipped so that the loop still ends.
    i += n ? n : 1;
  }
  size_t first = out.find_first_not_of('-');
  // A path with no letter or digit, such as "/", has an empty key.
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Shortens a key for display. With home "/Users/x", the key "Users-x-Documents-GitHub-app" loses
// "Users-x", then the dash, then "Documents-GitHub-", and leaves "app".
std::string project_label(std::string_view key, const fs::path& home) {
  std::string_view rest = key;
  while (rest.starts_with('-')) rest.remove_prefix(1);
  // The home folder goes through the same encoding as the keys, or the two could not be compared.
  // Encoded keys have no leading dash, which is why those of the input were removed above.
  std::string home_key = encode_path_key(home);
  if (!home_key.empty() && rest.starts_with(home_key)) {
    rest.remove_prefix(home_key.size());
    while (rest.starts_with('-')) rest.remove_prefix(1);
  }
  if (rest.empty()) return "Home folder";
  // At most one prefix is removed, the first that matches, so "Documents-GitHub-" has to stand
  // before "Documents-"; the other way round, the label would be "GitHub-app".
  for (std::string_view prefix : {"Documents-GitHub-", "conductor-workspaces-", "Documents-", "Developer-", "GitHub-",
                                  "projects-", "repos-", "code-", "src-"}) {
    if (rest.starts_with(prefix)) {
      // A key that consists of the prefix alone keeps it, so the label is never empty.
      if (rest.size() > prefix.size()) rest.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(rest);
}

namespace {

// Calls `keep` with the text of each text part of an array content that is
// not blank; the parts of other types are counted.
template <class Keep>
void for_each_text_part(const json::Array& content, AiHistoryExcluded& excluded, Keep keep) {
  for (const auto& element : content) {
    const json::Value* type = element.find("type");
    // A type that is missing or not a string is treated as empty text and is counted by part
    // below.
    std::string_view type_text = type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
    if (type_text != "text") {
      excluded.part(type_text);
      continue;
    }
    const json::Value* text_value = element.find("text");
    // A text part without usable text is dropped and not counted.
    if (!text_value || !text_value->is_string() || text::is_blank(text_value->as_string())) continue;
    keep(*text_value);
  }
}

}  // namespace

// Plain text comes back unchanged, and an array is rebuilt with its text parts only. Content of
// another type gives nullopt and counts nothing.
std::optional<json::Value> text_only_content(const json::Value& content, AiHistoryExcluded& excluded) {
  if (content.is_string()) {
    if (text::is_blank(content.as_string())) return std::nullopt;
    return content;
  }
  if (!content.is_array()) return std::nullopt;
  json::Value out = json::Value::array();
  for_each_text_part(content.as_array(), excluded, [&](const json::Value& text_value) {
    out.push(json::obj({{"type", "text"}, {"text", text_value}}));
  });
  // An array holding only tool or thinking parts ends here: its parts have been counted, but there
  // is no content to keep.
  if (out.size() == 0) return std::nullopt;
  return out;
}

// Applies the rules of text_only_content but writes JSON text straight to out, without building a
// value in between. The two must stay in step. When it returns false, out is as it was before the
// call.
bool append_text_only_content(std::string& out, const json::Value& content, AiHistoryExcluded& excluded) {
  if (content.is_string()) {
    if (text::is_blank(content.as_string())) return false;
    json::append_quoted(out, content.as_string());
    return true;
  }
  if (!content.is_array()) return false;
  // The caller may already have text in out, so positions are measured from here.
  const size_t start = out.size();
  out.push_back('[');
  for_each_text_part(content.as_array(), excluded, [&](const json::Value& text_value) {
    // A length of start + 1 means that only the bracket has been written, so the first part takes
    // no leading comma.
    out.append(out.size() == start + 1 ? "{\"type\":\"text\",\"text\":" : ",{\"type\":\"text\",\"text\":");
    json::append_quoted(out, text_value.as_string());
    out.push_back('}');
  });
  if (out.size() == start + 1) {
    // Takes the lone bracket back out.
    out.resize(start);
    return false;
  }
  out.push_back(']');
  return true;
}

// Pairs each .jsonl file with a flag that marks sub-agent logs. in_subagents sets the flag for the
// whole tree; otherwise the folders below directory decide.
void collect_jsonl_files(const fs::path& directory, int depth, bool in_subagents,
                         std::vector<std::pair<fs::path, bool>>& out) {
  walk::files_below(directory, depth, 8, [&](const fs::path& entry) {
    if (entry.extension() != ".jsonl") return;
    bool flagged = in_subagents;
    // Only folders between directory and the file are compared: "s1/subagents/a.jsonl" is flagged,
    // while a file merely named "subagents.jsonl" is not.
    for (const auto& part : entry.lexically_relative(directory).parent_path())
      if (part == "subagents") flagged = true;
    out.emplace_back(entry, flagged);
  });
}

json::Value delivery(uint64_t sessions, uint64_t sidechain_sessions) {
  return json::obj({{"sessions", sessions}, {"sidechainSessions", sidechain_sessions}});
}

// Returns 0 both when stat fails and for times before 1970, and callers treat 0 as unknown. 5 s
// and 250000000 ns give 5250.
uint64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
}

// Unknown times, given as 0, have no text.
std::optional<std::string> updated_at(uint64_t modified_ms) {
  if (modified_ms == 0) return std::nullopt;
  // The cap keeps the value small enough to be counted in nanoseconds in 64 bits without overflow.
  timeutil::SystemTime t{std::chrono::milliseconds(int64_t(std::min<uint64_t>(modified_ms, INT64_MAX / 1000000)))};
  // Milliseconds are written only when there are some: 1500 needs the fraction, 2000 does not.
  return timeutil::format_rfc3339(t, modified_ms % 1000 ? timeutil::Fraction::Millis : timeutil::Fraction::Seconds,
                                  false);
}

// Matches in both directions. A path inside a granted folder counts, and so does a folder above
// one, because the way to the grant leads through it. A folder passing this test does not mean
// that everything in it does, which is why collect_codex asks again for each file.
bool related_to_grant(const fs::path& path, const file_io::FileIoPolicy& policy) {
  for (const auto& granted : policy.granted_directories)
    if (text::path_starts_with(path, granted) || text::path_starts_with(granted, path)) return true;
  return false;
}

bool reachable(const fs::path& path, const file_io::FileIoPolicy& policy) {
  return policy.full_disk_access || related_to_grant(path, policy);
}

// A path outside the home folder is shown in full.
std::string relative_path_text(const fs::path& path, const fs::path& home) {
  fs::path shown = text::path_starts_with(path, home) ? path.lexically_relative(home) : path;
  std::string out = text::lossy_path(shown);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Newest first; files with equal times keep the order they came in.
void sort_sessions(std::vector<SessionFile>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.modified_ms > b.modified_ms; });
}

void sort_projects(std::vector<AiHistoryProject>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const AiHistoryProject& a, const AiHistoryProject& b) {
    // Projects with a time come before those without. After this check both have one or neither
    // has, so the next line dereferences only when both do.
    if (a.latest_modified_ms.has_value() != b.latest_modified_ms.has_value()) return a.latest_modified_ms.has_value();
    if (a.latest_modified_ms != b.latest_modified_ms) return *a.latest_modified_ms > *b.latest_modified_ms;
    return a.label < b.label;
  });
}

// Sidechains are skipped before the map is touched, so a project that has nothing else does not
// appear at all.
std::vector<AiHistoryProject> group_session_files(const std::vector<SessionFile>& sessions) {
  std::map<std::string, AiHistoryProject> by_key;
  for (const auto& s : sessions) {
    if (s.is_sidechain) continue;
    auto [it, created] = by_key.try_emplace(s.project_key);
    AiHistoryProject& p = it->second;
    if (created) {
      p.project_key = s.project_key;
      // The label is that of the first session seen for the key, which is the newest one when the
      // list was sorted by sort_sessions.
      p.label = s.label;
    }
    ++p.session_count;
    p.latest_modified_ms = std::max(p.latest_modified_ms.value_or(0), s.modified_ms);
  }
  std::vector<AiHistoryProject> projects;
  for (auto& [key, p] : by_key) projects.push_back(std::move(p));
  // The map yields the projects in key order, so those equal in time and label still come out in a
  // fixed order.
  sort_projects(projects);
  return projects;
}

// Blank keys are dropped, so a list of blanks counts as no selection in the harvest.
std::set<std::string> normalize_project_keys(const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const auto& k : keys) {
    std::string_view trimmed = text::trim(k);
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

// Calls line for each line, without its newline, blank ones included. The view points into a
// buffer that is reused, so it is valid only during the call. Lines delivered before a read error
// are not taken back; the caller has to discard what it built from them.
Status read_lines(const fs::path& path, const std::function<void(std::string_view)>& line) {
  auto fd = files::open_regular(path);
  if (!fd) return fail(fd.error());
  char buf[8192];
  // Holds the start of a line that runs past the end of a chunk. If one read ends in "ab" and the
  // next begins "c\n", the line delivered is "abc".
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      // A line that lies wholly within the chunk is passed on without a copy.
      if (pending.empty()) {
        line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        line(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line of a file may lack a newline.
  if (!pending.empty()) line(pending);
  return {};
}

// A bad line is counted and skipped and does not end the read; the status reports only failures of
// the file itself. Blank lines are neither counted nor passed on.
Status read_json_lines(const fs::path& path, AiHistoryExcluded& excluded,
                       const std::function<void(const json::Value&)>& line) {
  return read_lines(path, [&](std::string_view raw) {
    if (!text::is_valid_utf8(raw)) {
      ++excluded.unreadable_lines;
      return;
    }
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return;
    auto parsed = json::parse(trimmed);
    if (!parsed) {
      ++excluded.unreadable_lines;
      return;
    }
    line(*parsed);
  });
}

// Adds one preview for each session, sidechains included. end_staging_document takes the
// conversation count from the number of previews, so this must run exactly once for each session
// delivered.
void note_session(AiHistoryCollectorOutcome& outcome, std::string_view provider, const SessionFile& session,
                  const std::string& session_id, uint64_t turns) {
  if (session.is_sidechain) ++outcome.sidechain_count;
  outcome.previews.push_back(
      {std::string(provider) + ":" + session_id, std::nullopt, updated_at(session.modified_ms), turns});
}

void add_session_row(AiHistoryCollectorOutcome& outcome, json::Value& rows, std::string_view provider,
                     const SessionFile& session, const fs::path& home, const std::string& session_id,
                     json::Value lines, uint64_t turns) {
  json::Value row = json::obj({{"relativePath", relative_path_text(session.path, home)},
                               {"sessionId", session_id},
                               {"lines", std::move(lines)},
                               {"projectKey", session.project_key}});
  // The member is written only for sidechains; its absence means an ordinary session.
  if (session.is_sidechain) row.append("isSidechain", true);
  // Noting the session together with its row keeps the counts equal to the rows.
  note_session(outcome, provider, session, session_id, turns);
  rows.push(std::move(row));
}

// For collectors with a single payload member; wraps it in a list and passes it to the overload
// below.
void finish_outcome(AiHistoryCollectorOutcome& outcome, std::string_view format, std::string_view provider,
                    const std::set<std::string>& selection, std::string_view payload_key, json::Value rows) {
  std::vector<std::pair<std::string, json::Value>> payload;
  payload.emplace_back(std::string(payload_key), std::move(rows));
  finish_outcome(outcome, format, provider, selection, std::move(payload));
}

// Returns an object left open on purpose. Members are appended after it, each starting with a
// comma, and end_staging_document closes it.
std::string staging_document_head(std::string_view format, std::string_view provider,
                                  const std::set<std::string>& selection) {
  json::Value keys = json::Value::array();
  for (const auto& k : selection) keys.push(k);
  std::string head =
      json::obj({{"format", format}, {"provider", provider}, {"truncated", false}, {"projectKeys", std::move(keys)}})
          .dump();
  head.pop_back();  // the closing brace
  return head;
}

// The counts stand at the end of the document because they are final only after the last session
// has been read. Nothing may be noted or appended after this.
void end_staging_document(AiHistoryCollectorOutcome& outcome, std::string& document) {
  outcome.conversation_count = outcome.previews.size();
  document.append(",\"excluded\":");
  json::append_dump(document, to_json(outcome.excluded));
  document.append(",\"delivery\":");
  json::append_dump(document, delivery(outcome.conversation_count, outcome.sidechain_count));
  document.push_back('}');
}

// For documents built in memory: closes the text and hands it to the outcome, where the harvest
// picks it up for writing.
void close_staging_document(AiHistoryCollectorOutcome& outcome, std::string document) {
  end_staging_document(outcome, document);
  outcome.document = std::move(document);
}

// Writes the head, the payload members in the order given, then the counts and the closing brace.
// For Codex the members after the head are "codexSessions", "excluded" and "delivery".
void finish_outcome(AiHistoryCollectorOutcome& outcome, std::string_view format, std::string_view provider,
                    const std::set<std::string>& selection,
                    std::vector<std::pair<std::string, json::Value>> payload) {
  std::string document = staging_document_head(format, provider, selection);
  for (const auto& [key, value] : payload) {
    document.push_back(',');
    json::append_quoted(document, key);
    document.push_back(':');
    // Appending to the one string avoids a separate copy of the serialized payload, which holds
    // all the conversations.
    json::append_dump(document, value);
  }
  close_staging_document(outcome, std::move(document));
}

}  // namespace ai_history
