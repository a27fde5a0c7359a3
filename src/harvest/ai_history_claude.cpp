// Claude Code history: its session logs, their projects, and the collector
// that keeps the conversation text.
#include <sys/stat.h>

#include <new>
#include <unordered_set>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "harvest/ai_history.hpp"
#include "identity/file_io.hpp"

namespace ai_history {

namespace {

bool is_conversation_type(std::string_view t) { return t == "user" || t == "human" || t == "assistant"; }

const char* const kKeptMembers[] = {"type",        "timestamp",        "uuid",
                                    "parentUuid",  "sessionId",        "isSidechain",
                                    "isMeta",      "isCompactSummary", "isVisibleInTranscriptOnly",
                                    "userType",    "agentId"};

// Room for the staging document: half the logs' bytes (the kept form drops
// tool output and thinking), at most 1 GiB. Growing a document of hundreds
// of megabytes by doubling copies it again and again into fresh memory; the
// room that stays unused is never touched.
size_t expected_document_size(const std::vector<const SessionFile*>& chosen) {
  constexpr uint64_t kCap = uint64_t(1) << 30;
  uint64_t total = 0;
  for (const SessionFile* s : chosen) {
    struct stat st {};
    if (::stat(s->path.c_str(), &st) == 0 && st.st_size > 0) total += static_cast<uint64_t>(st.st_size);
    if (total >= 2 * kCap) break;
  }
  return static_cast<size_t>(std::min(total / 2, kCap));
}

std::string stem_or(const fs::path& path, std::string_view fallback) {
  std::string stem = path.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

// Appends the kept form of a conversation line (its listed members as they
// were, then its message reduced to text) to `out` as JSON text, built from
// the parsed line without copying any of it; false, and nothing appended,
// when the line has no text.
bool append_kept_claude_line(std::string& out, const json::Value& line, std::string_view type,
                             AiHistoryExcluded& excluded) {
  const json::Value* message = line.find("message");
  const json::Value* content = message ? message->find("content") : nullptr;
  if (!content) content = line.find("content");
  if (!content) return false;
  const size_t start = out.size();
  out.push_back('{');
  for (const char* key : kKeptMembers) {
    const json::Value* v = line.find(key);
    if (!v || (v->is_null() && std::string_view(key) != "parentUuid")) continue;
    if (out.size() != start + 1) out.push_back(',');
    json::append_quoted(out, key);
    out.push_back(':');
    json::append_dump(out, *v);
  }
  out.append(out.size() != start + 1 ? ",\"message\":{\"role\":" : "\"message\":{\"role\":");
  const json::Value* role = message ? message->find("role") : nullptr;
  if (role)
    json::append_dump(out, *role);
  else
    json::append_quoted(out, type);
  out.append(",\"content\":");
  if (!append_text_only_content(out, *content, excluded)) {
    out.resize(start);
    return false;
  }
  out.append("}}");
  return true;
}

}  // namespace

std::vector<fs::path> claude_code_roots(const fs::path& home, const file_io::FileIoPolicy& policy) {
  std::vector<fs::path> roots;
  fs::path projects = home / ".claude" / "projects";
  if (files::exists_following_links(projects) && reachable(projects, policy)) roots.push_back(projects);
  for (const auto& granted : policy.granted_directories) {
    bool known = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return text::path_equal(r, granted); });
    if (!known) roots.push_back(granted);
  }
  return roots;
}

std::vector<SessionFile> list_claude_code_sessions(const fs::path& home, const std::vector<fs::path>& roots) {
  std::vector<SessionFile> sessions;
  std::unordered_set<std::string> seen;
  for (const auto& root : roots) {
    std::vector<std::pair<fs::path, bool>> files;
    collect_jsonl_files(root, 0, false, files);
    for (auto& [path, sidechain] : files) {
      if (!seen.insert(text::path_key(path)).second) continue;
      fs::path relative = path.lexically_relative(root);
      auto first = relative.begin();
      std::string key;
      if (std::distance(relative.begin(), relative.end()) >= 2) {
        key = text::lossy_path(*first);
      } else {
        fs::path name = root.filename().empty() ? root.parent_path().filename() : root.filename();
        key = text::lossy_path(name.empty() ? root : name);
      }
      SessionFile s;
      s.path = std::move(path);
      s.label = project_label(key, home);
      s.project_key = std::move(key);
      s.modified_ms = mtime_ms(s.path);
      s.is_sidechain = sidechain;
      sessions.push_back(std::move(s));
    }
  }
  sort_sessions(sessions);
  return sessions;
}

Result<AiHistoryCollectorOutcome> collect_claude_code(const fs::path& home, const std::vector<SessionFile>& sessions,
                                                      const std::set<std::string>& selection,
                                                      const file_io::FileIoPolicy& policy, files::AtomicWriter* file) {
  std::vector<const SessionFile*> chosen;
  for (const auto& s : sessions)
    if (selection.contains(s.project_key)) chosen.push_back(&s);
  if (chosen.empty()) return fail("No Claude Code sessions found in the selected projects.");

  AiHistoryCollectorOutcome outcome;
  AiHistoryExcluded& excluded = outcome.excluded;
  // The staging document is written as text while the logs are read: the
  // kept lines of a large history never stand as values all at once. Into a
  // file it goes out a buffer at a time after each session, so that a large
  // history never stands whole in memory either; a session's row is only
  // ever dropped while it is still held.
  std::string own_document;
  std::string& document = file ? file->pending() : own_document;
  document.append(staging_document_head("tessivar.claude_code_local.v1", kClaudeCode, selection));
  // Only an estimate: where that much room cannot be had at once, the
  // document grows as it is written instead.
  if (!file) {
    try {
      document.reserve(document.size() + expected_document_size(chosen));
    } catch (const std::bad_alloc&) {
    }
  }
  document.append(",\"sessions\":[");
  bool any_row = false;
  for (const SessionFile* s : chosen) {
    if (!policy.allows(s->path) && !reachable(s->path, policy)) continue;
    const size_t row_start = document.size();
    const std::string session_id = stem_or(s->path, "session");
    if (any_row) document.push_back(',');
    document.append("{\"relativePath\":");
    json::append_quoted(document, relative_path_text(s->path, home));
    document.append(",\"sessionId\":");
    json::append_quoted(document, session_id);
    document.append(",\"lines\":[");
    const size_t lines_start = document.size();
    uint64_t turns = 0;
    auto read = read_json_lines(s->path, excluded, [&](const json::Value& parsed) {
      const json::Value* type = parsed.find("type");
      if (!type || !type->is_string() || !is_conversation_type(type->as_string())) {
        ++excluded.non_conversation_lines;
        return;
      }
      const size_t line_start = document.size();
      if (line_start != lines_start) document.push_back(',');
      if (append_kept_claude_line(document, parsed, type->as_string(), excluded))
        ++turns;
      else
        document.resize(line_start);
    });
    if (!read || turns == 0) document.resize(row_start);
    if (!read) {
      ++excluded.unreadable_sessions;
      diag::raw_line("[AiHistory] Claude jsonl " + s->path.string() + ": " + read.error());
      continue;
    }
    if (turns == 0) continue;
    document.append("],\"projectKey\":");
    json::append_quoted(document, s->project_key);
    if (s->is_sidechain) document.append(",\"isSidechain\":true");
    document.push_back('}');
    any_row = true;
    note_session(outcome, kClaudeCode, *s, session_id, turns);
    // A failed write ends the reading: the file keeps the error for its commit.
    if (file && !file->spill()) break;
  }
  if (!any_row) return fail("Claude Code jsonl files contained no session lines.");
  document.push_back(']');
  end_staging_document(outcome, document);
  if (!file) outcome.document = std::move(own_document);
  return outcome;
}

uint64_t claude_retention_days(const fs::path& home) {
  auto text = files::read_regular(home / ".claude" / "settings.json", 16 << 20);
  if (!text || text->size() > (16u << 20)) return 30;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return 30;
  const json::Value* days = doc->find("cleanupPeriodDays");
  if (!days || !days->is_number() || days->number_kind() != json::NumberKind::Unsigned) return 30;
  uint64_t n = days->as_u64();
  return n > 0 ? n : 30;
}

}  // namespace ai_history
