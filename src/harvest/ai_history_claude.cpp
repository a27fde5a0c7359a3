// Claude Code history: its session logs, their projects, and the collector
// that keeps the conversation text.
#include <sys/stat.h>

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

std::string stem_or(const fs::path& path, std::string_view fallback) {
  std::string stem = path.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

// The kept form of a conversation line, or none when it has no text.
std::optional<json::Value> kept_claude_line(const json::Value& line, std::string_view type,
                                            AiHistoryExcluded& excluded) {
  const json::Value* message = line.find("message");
  const json::Value* content = message ? message->find("content") : nullptr;
  if (!content) content = line.find("content");
  if (!content) return std::nullopt;
  auto text_content = text_only_content(*content, excluded);
  if (!text_content) return std::nullopt;
  json::Value kept = json::Value::object();
  for (const char* key : kKeptMembers) {
    const json::Value* v = line.find(key);
    if (!v || (v->is_null() && std::string_view(key) != "parentUuid")) continue;
    kept.append(key, *v);
  }
  const json::Value* role = message ? message->find("role") : nullptr;
  kept.append("message",
              json::obj({{"role", role ? *role : json::Value(std::string(type))}, {"content", std::move(*text_content)}}));
  return kept;
}

}  // namespace

std::vector<fs::path> claude_code_roots(const fs::path& home, const file_io::FileIoPolicy& policy) {
  std::vector<fs::path> roots;
  fs::path projects = home / ".claude" / "projects";
  struct stat st {};
  if (::stat(projects.c_str(), &st) == 0 && reachable(projects, policy)) roots.push_back(projects);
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
        key = text::utf8_lossy(first->native());
      } else {
        fs::path name = root.filename().empty() ? root.parent_path().filename() : root.filename();
        key = text::utf8_lossy(name.empty() ? root.native() : name.native());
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
                                                      const file_io::FileIoPolicy& policy) {
  std::vector<const SessionFile*> chosen;
  for (const auto& s : sessions)
    if (selection.contains(s.project_key)) chosen.push_back(&s);
  if (chosen.empty()) return fail("No Claude Code sessions found in the selected projects.");

  AiHistoryCollectorOutcome outcome;
  AiHistoryExcluded& excluded = outcome.excluded;
  json::Value rows = json::Value::array();
  for (const SessionFile* s : chosen) {
    if (!policy.allows(s->path) && !reachable(s->path, policy)) continue;
    json::Value lines = json::Value::array();
    auto read = read_json_lines(s->path, excluded, [&](const json::Value& parsed) {
      const json::Value* type = parsed.find("type");
      if (!type || !type->is_string() || !is_conversation_type(type->as_string())) {
        ++excluded.non_conversation_lines;
        return;
      }
      if (auto kept = kept_claude_line(parsed, type->as_string(), excluded)) lines.push(std::move(*kept));
    });
    if (!read) {
      ++excluded.unreadable_sessions;
      diag::raw_line("[AiHistory] Claude jsonl " + s->path.string() + ": " + read.error());
      continue;
    }
    if (lines.size() == 0) continue;
    uint64_t turns = lines.size();
    std::string session_id = stem_or(s->path, "session");
    add_session_row(outcome, rows, kClaudeCode, *s, home, session_id, std::move(lines), turns);
  }
  if (rows.size() == 0) return fail("Claude Code jsonl files contained no session lines.");

  finish_outcome(outcome, "tessivar.claude_code_local.v1", kClaudeCode, selection, "sessions", std::move(rows));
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
