// Codex history: rollout files, the project their header names, and the
// collector that keeps the conversation lines.
#include <unistd.h>

#include <cerrno>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "harvest/ai_history.hpp"
#include "harvest/ai_history_walk.hpp"
#include "identity/file_io.hpp"

namespace ai_history {

namespace {

// A header line longer than this is cut off, no longer parses as JSON, and read_codex_meta then
// returns its defaults.
constexpr size_t kHeaderLimit = 1048576;

// member returns a reference, so the missing case needs an object that outlives the call.
const json::Value kNull;

// A null pointer, a value that is not an object and an absent key all yield kNull, so lookups can
// be nested without a check at each level. A found member is a reference into the tree of v and
// lives only as long as that tree.
const json::Value& member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return kNull;
  const json::Value* m = v->find(key);
  return m ? *m : kNull;
}

// A missing member and one of another type both read as empty text, so comparing the result with a
// literal covers both. The view borrows from v.
std::string_view text_of(const json::Value& v) { return v.is_string() ? std::string_view(v.as_string()) : ""; }

// The first line of a file, at most 1 MiB; none on a read failure.
std::optional<std::string> first_line(const fs::path& path) {
  auto fd = files::open_regular(path);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < kHeaderLimit) {
    // Asking for no more than the remaining room keeps the total within the limit even after short
    // reads.
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, kHeaderLimit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      // The newline stays in the result, and the caller trims it. An empty file gives an empty
      // string, not nullopt.
      out.append(chunk.substr(0, nl + 1));
      break;
    }
    out.append(chunk);
  }
  return out;
}

}  // namespace

// Adds to out without clearing it.
void collect_rollout_files(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  walk::files_below(folder, depth, 8, [&](const fs::path& entry) {
    std::string name = entry.filename().native();
    if (text::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl")) out.push_back(entry);
  });
}

// Takes the last segment of the address. For "host:team/app.git/" the slash goes, then ".git", and
// the text after the last separator is "app". An input with nothing left, such as ".git", gives
// nullopt.
std::optional<std::string> repo_name_from_url(std::string_view url) {
  std::string_view s = text::trim(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  // This has to follow the removal of slashes, or "app.git/" would keep its suffix.
  if (s.size() >= 4 && s.ends_with(".git")) s.remove_suffix(4);
  // The colon counts as a separator for the short form "host:app", which has no slash.
  size_t cut = s.find_last_of("/:");
  std::string_view last = text::trim(cut == std::string_view::npos ? s : s.substr(cut + 1));
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

// Any failure, from an unreadable file to a first line of another type, returns the meta as filled
// so far instead of an error. The repository name is preferred to the working directory, so
// checkouts of one repository in different folders share a project.
CodexMeta read_codex_meta(const fs::path& path, const fs::path& home) {
  CodexMeta meta;
  auto line = first_line(path);
  if (!line || !text::is_valid_utf8(*line)) return meta;
  auto doc = json::parse(text::trim(*line));
  if (!doc || text_of(member(&*doc, "type")) != "session_meta") return meta;
  const json::Value& payload = member(&*doc, "payload");
  const json::Value& source = member(&payload, "source");
  // A sub-agent is marked in either of two ways: the text "subagent" in thread_source, or a source
  // object that has a "subagent" member. This is set before the early return below, so it holds
  // for both kinds of key.
  meta.sub_agent = text_of(member(&payload, "thread_source")) == "subagent" ||
                   (source.is_object() && source.find("subagent") != nullptr);
  const json::Value& url = member(&member(&payload, "git"), "repository_url");
  if (url.is_string()) {
    if (auto name = repo_name_from_url(url.as_string())) {
      // The "repo:" and "cwd:" prefixes keep a repository and a folder of the same name from
      // becoming one project.
      meta.key = "repo:" + *name;
      meta.label = *name;
      return meta;
    }
  }
  std::string_view cwd = text_of(member(&payload, "cwd"));
  if (!cwd.empty()) {
    // With home "/Users/x", the folder "/Users/x/Documents/app" gets the key
    // "cwd:Users-x-Documents-app" and the label "app".
    std::string encoded = encode_path_key(fs::path(std::string(cwd)));
    meta.key = "cwd:" + encoded;
    meta.label = project_label(encoded, home);
  }
  return meta;
}

std::vector<SessionFile> list_codex_sessions(const fs::path& home, const fs::path& root) {
  std::vector<fs::path> paths;
  collect_rollout_files(root, 0, paths);
  std::vector<SessionFile> sessions;
  for (auto& path : paths) {
    CodexMeta meta = read_codex_meta(path, home);
    SessionFile s;
    // The time must be read before the next line moves the path away.
    s.modified_ms = mtime_ms(path);
    s.path = std::move(path);
    s.project_key = std::move(meta.key);
    s.label = std::move(meta.label);
    s.is_sidechain = meta.sub_agent;
    sessions.push_back(std::move(s));
  }
  sort_sessions(sessions);
  return sessions;
}

// Builds a new, smaller object from named fields instead of copying the line, so a field not
// listed here never reaches the staging document. A line that is not kept raises exactly one
// excluded counter.
std::optional<json::Value> codex_kept_line(const json::Value& line, AiHistoryExcluded& excluded) {
  const json::Value& type = member(&line, "type");
  const json::Value* payload = line.is_object() ? line.find("payload") : nullptr;
  std::string_view t = text_of(type);
  std::string_view pt = text_of(member(payload, "type"));
  if (type.is_string() && payload) {
    const json::Value& timestamp = member(&line, "timestamp");
    if (t == "event_msg" && (pt == "agent_message" || pt == "user_message")) {
      return json::obj({{"type", "event_msg"},
                        {"timestamp", timestamp},
                        {"payload", json::obj({{"type", member(payload, "type")}, {"message", member(payload, "message")}})}});
    }
    // The header is kept for its context. The git object is rebuilt with the address alone, and
    // fields that are absent come out as null.
    if (t == "session_meta") {
      return json::obj(
          {{"type", "session_meta"},
           {"timestamp", timestamp},
           {"payload", json::obj({{"id", member(payload, "id")},
                                  {"cwd", member(payload, "cwd")},
                                  {"thread_source", member(payload, "thread_source")},
                                  {"source", member(payload, "source")},
                                  {"git", json::obj({{"repository_url",
                                                      member(&member(payload, "git"), "repository_url")}})}})}});
    }
    std::string_view role = text_of(member(payload, "role"));
    if (t == "response_item" && pt == "message" && (role == "assistant" || role == "user")) {
      return json::obj({{"type", "response_item"},
                        {"timestamp", timestamp},
                        {"payload", json::obj({{"type", "message"},
                                               {"role", member(payload, "role")},
                                               {"content", member(payload, "content")}})}});
    }
  }
  // A dropped line is counted by its kind: a response_item "function_call" goes to part as tool
  // input, while a "message" with a role other than assistant or user counts as a non-conversation
  // line.
  if (t == "event_msg" && (pt == "agent_reasoning" || pt == "agent_reasoning_raw_content")) ++excluded.thinking;
  else if (t == "response_item" && pt != "message") excluded.part(pt);
  else ++excluded.non_conversation_lines;
  return std::nullopt;
}

Result<AiHistoryCollectorOutcome> collect_codex(const fs::path& home, const std::vector<SessionFile>& sessions,
                                                const std::set<std::string>& selection,
                                                const file_io::FileIoPolicy& policy) {
  std::vector<const SessionFile*> chosen;
  for (const auto& s : sessions)
    if (selection.contains(s.project_key)) chosen.push_back(&s);
  if (chosen.empty()) return fail("No Codex sessions found in the selected projects.");

  AiHistoryCollectorOutcome outcome;
  AiHistoryExcluded& excluded = outcome.excluded;
  json::Value rows = json::Value::array();
  for (const SessionFile* s : chosen) {
    // A file the policy does not cover is passed over without being counted as unreadable.
    if (!reachable(s->path, policy)) continue;
    json::Value lines = json::Value::array();
    uint64_t turns = 0;
    auto read = read_json_lines(s->path, excluded, [&](const json::Value& parsed) {
      if (auto kept = codex_kept_line(parsed, excluded)) {
        // The header line is stored but is not a turn. The lookup needs no check because each
        // object codex_kept_line returns has a string type.
        if (kept->find("type")->as_string() != "session_meta") ++turns;
        lines.push(std::move(*kept));
      }
    });
    // A read that fails midway discards the lines gathered from that file, but the excluded counts
    // it raised remain.
    if (!read) {
      ++excluded.unreadable_sessions;
      diag::raw_line("[AiHistory] Codex rollout " + s->path.string() + ": " + read.error());
      continue;
    }
    // A rollout with only a header would be an empty conversation, so it gets no row.
    if (turns == 0) continue;
    std::string stem = s->path.stem().native();
    std::string session_id = !stem.empty() && text::is_valid_utf8(stem) ? stem : "rollout";
    add_session_row(outcome, rows, kCodex, *s, home, session_id, std::move(lines), turns);
  }
  if (rows.size() == 0) return fail("Codex rollouts in the selected projects had no messages.");

  finish_outcome(outcome, "tessivar.codex_local.v1", kCodex, selection, "codexSessions", std::move(rows));
  return outcome;
}

}  // namespace ai_history
