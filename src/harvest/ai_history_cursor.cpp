// Cursor history: the state databases that may be read, the workspaces they
// belong to, the agent transcripts, and the collector that stages both.
#include <algorithm>
#include <map>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "harvest/ai_history.hpp"
#include "harvest/ai_history_walk.hpp"
#include "harvest/cursor_db.hpp"
#include "identity/file_io.hpp"

namespace ai_history {

namespace {

// The prefix of a key decides two things further down: where the conversation id sits in it, and
// which fields of its value StagedRows::push keeps.
constexpr std::string_view kBubblePrefix = "bubbleId:";
constexpr std::string_view kComposerPrefix = "composerData:";
constexpr size_t kWorkspaceJsonLimit = 16 << 20;

// The parent folder, or none for a path that has no parent of its own.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A bare name such as "state.vscdb" has an empty parent, and a root folder is its own parent.
  // Both give none, so a caller going upwards cannot stay on the same folder.
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

// The project folder a workspace.json names: a local file URL's decoded
// path, else the text itself.
fs::path workspace_folder(const std::string& named) {
  auto parsed = url::parse(named);
  bool has_path = parsed && (url::is_special_scheme(parsed->scheme) || parsed->path.starts_with('/'));
  if (has_path && (parsed->host.empty() || parsed->host == "localhost")) return fs::path(text::percent_decode(parsed->path));
  return fs::path(named);
}

std::optional<std::string> workspace_project_folder(const fs::path& db_path) {
  // Reads the workspace.json beside the database. The size is tested again after the read, so a
  // result over the limit is refused before it reaches the parser.
  auto bytes = files::read_regular(db_path.parent_path() / "workspace.json", kWorkspaceJsonLimit, files::Links::Follow);
  if (!bytes || bytes->size() > kWorkspaceJsonLimit) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  // "workspace" is tried only when "folder" is absent. A "folder" that is present but not a string
  // ends in none, without the second try.
  const json::Value* named = doc->find("folder");
  if (!named) named = doc->find("workspace");
  if (!named || !named->is_string()) return std::nullopt;
  return workspace_folder(named->as_string()).native();
}

bool is_bubble(const json::Value& key) { return key.is_string() && key.as_string().starts_with(kBubblePrefix); }

}  // namespace

// --- Databases ---------------------------------------------------------------------

void collect_named_files(const fs::path& directory, int depth, std::vector<fs::path>& out) {
  // The walk starts at the caller's depth and stops below depth 8, so a start at 0 reaches files
  // eight folders down. The name must match exactly, including case.
  walk::files_below(directory, depth, 8, [&](const fs::path& entry) {
    if (entry.filename().native() == "state.vscdb") out.push_back(entry);
  });
}

// The cheap policy flag is tested first, then the file itself, then its folder. The last step lets
// a grant that relates only to the containing folder cover the database; a path without a parent
// is simply tested again.
bool cursor_db_readable(const file_io::FileIoPolicy& policy, const fs::path& path) {
  if (policy.full_disk_access || related_to_grant(path, policy) || policy.allows(path)) return true;
  return related_to_grant(parent_of(path).value_or(path), policy);
}

// Joins the standard locations with whatever lies under the granted folders. A grant can contain a
// standard location, so the same database may turn up twice and must be reduced to one entry, or
// its rows would be staged twice.
std::vector<fs::path> cursor_db_candidates(const fs::path& home, const file_io::FileIoPolicy& policy) {
  std::vector<fs::path> found = file_io::cursor_state_db_paths(home);
  for (const auto& granted : policy.granted_directories) collect_named_files(granted, 0, found);
  if (found.size() > 1) {
    // std::unique drops only neighbours, so the sort has to come first, and path_less and
    // path_equal have to agree on which paths are the same.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return text::path_less(a, b); });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const fs::path& a, const fs::path& b) { return text::path_equal(a, b); }),
                found.end());
  }
  std::vector<fs::path> out;
  for (auto& path : found)
    if (cursor_db_readable(policy, path)) out.push_back(std::move(path));
  return out;
}

// Two signs are accepted: a workspace.json beside the database, or a place such as
// "workspaceStorage/ab12/state.vscdb", where the grandparent has that name. The second sign keeps
// a database without a workspace.json out of the global list; list_cursor_workspaces then leaves
// it out too, because no project folder can be read for it.
bool is_workspace_db(const fs::path& path) {
  auto parent = parent_of(path);
  if (!parent) return false;
  if (files::is_regular_following_links(*parent / "workspace.json")) return true;
  auto grandparent = parent_of(*parent);
  return grandparent && grandparent->filename() == "workspaceStorage";
}

std::vector<CursorWorkspace> list_cursor_workspaces(const std::vector<fs::path>& candidates, const fs::path& home) {
  std::vector<CursorWorkspace> out;
  for (const auto& candidate : candidates) {
    if (!is_workspace_db(candidate)) continue;
    auto folder = workspace_project_folder(candidate);
    if (!folder) continue;
    CursorWorkspace w;
    // The key comes from the project folder, not from the database path. Two databases that name
    // the same folder give two entries with one key, and selecting that key takes both.
    w.project_key = encode_path_key(*folder);
    w.label = project_label(w.project_key, home);
    w.db_path = candidate;
    w.composer_ids = workspace_composer_ids(candidate);
    w.modified_ms = mtime_ms(candidate);
    out.push_back(std::move(w));
  }
  return out;
}

// The complement of the is_workspace_db test, so a candidate cannot be staged once as a workspace
// and again as a global database.
std::vector<fs::path> cursor_global_dbs(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> out;
  for (const auto& c : candidates)
    if (!is_workspace_db(c)) out.push_back(c);
  return out;
}

// Tries the bytes as they are, then a trimmed copy with invalid UTF-8 replaced. A result that is
// itself a string holding JSON is unwrapped by one level: "{\"a\":1}" stored as a string becomes
// the object. A string whose text does not parse stays a string.
std::optional<json::Value> parse_kv_value(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) parsed = json::parse(text::trim(text::utf8_lossy(bytes)));
  if (!parsed) return std::nullopt;
  if (parsed->is_string())
    if (auto inner = json::parse(parsed->as_string())) return std::move(*inner);
  return std::move(*parsed);
}

// --- Staging ---------------------------------------------------------------------------

std::optional<std::string> composer_id_from_key(std::string_view key) {
  if (key.starts_with(kComposerPrefix)) return std::string(key.substr(kComposerPrefix.size()));
  if (!key.starts_with(kBubblePrefix)) return std::nullopt;
  std::string_view rest = key.substr(kBubblePrefix.size());
  // "bubbleId:abc:def" leaves "abc:def" here, which is cut to "abc". Without a second colon, find
  // gives npos and the whole rest is the id.
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// An allow-list copy: a member not named in keys is dropped. The output follows the order of keys,
// absent members leave no trace, and a value that is not an object gives an empty object.
json::Value pick_fields(const json::Value& value, std::initializer_list<std::string_view> keys) {
  json::Value out = json::Value::object();
  if (!value.is_object()) return out;
  for (std::string_view key : keys)
    if (const json::Value* member = value.find(key)) out.append(std::string(key), *member);
  return out;
}

// Reduces one database row to its staged form and notes its conversation id. The row is taken by
// value because its key and value are moved out of it. A row without a string key is still staged,
// with an empty key and the short field list of the else branch.
void StagedRows::push(json::Value row, const std::string& project_key) {
  json::Value* key_value = row.is_object() ? row.find("key") : nullptr;
  std::string key = key_value && key_value->is_string() ? std::move(key_value->as_string()) : std::string();
  if (auto id = composer_id_from_key(key)) composer_ids.insert(std::move(*id));
  json::Value* stored = row.is_object() ? row.find("value") : nullptr;
  json::Value value = stored ? std::move(*stored) : json::Value();
  json::Value kept;
  if (key.starts_with(kBubblePrefix)) {
    // A member stored as null counts as absent, so an empty slot does not raise the excluded
    // counts.
    auto present = [&](std::string_view name) {
      const json::Value* m = value.is_object() ? value.find(name) : nullptr;
      return m && !m->is_null();
    };
    if (present("toolFormerData")) ++excluded.tool_output;
    if (present("thinking")) ++excluded.thinking;
    // Tool data and thinking are counted above but not copied, because their names are missing
    // from this list. Adding a name here sends that field into the payload.
    kept = pick_fields(value, {"type", "bubbleType", "role", "createdAt", "created_at", "timestamp", "text"});
    const json::Value* text_value = value.is_object() ? value.find("text") : nullptr;
    // The alternative text fields are copied only when "text" is missing, not a string or blank.
    // Otherwise the same message would be carried more than once.
    if (!text_value || !text_value->is_string() || text::is_blank(text_value->as_string())) {
      json::Value extra = pick_fields(value, {"rawText", "richText", "content"});
      for (auto& m : extra.as_object()) kept.append(std::move(m.key), std::move(m.value));
    }
  } else {
    // Rows other than bubbles keep only a title and times, so the rest of a composer's stored
    // state does not reach the payload.
    kept = pick_fields(value, {"name", "title", "createdAt", "created_at", "updatedAt", "updated_at"});
  }
  rows.push(json::obj({{"key", std::move(key)}, {"value", std::move(kept)}, {"projectKey", project_key}}));
}

// --- Transcripts -----------------------------------------------------------------------

std::vector<SessionFile> cursor_transcript_files(const fs::path& home, const file_io::FileIoPolicy& policy) {
  std::vector<SessionFile> out;
  fs::path root = home / ".cursor" / "projects";
  // Checks the policy before listing anything; a missing or unreachable root gives an empty list,
  // not an error.
  if (!files::is_directory_following_links(root) || !reachable(root, policy)) return out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  // Errors go to ec instead of being thrown. A failure in mid-listing ends the loop, and the
  // sessions found so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path transcripts = it->path() / "agent-transcripts";
    if (!files::is_directory_following_links(transcripts)) continue;
    // The folder name itself serves as the project key and is later looked up in the same
    // selection as the workspace keys.
    std::string key = text::lossy_path(it->path().filename());
    std::string label = project_label(key, home);
    std::vector<std::pair<fs::path, bool>> found;
    collect_jsonl_files(transcripts, 0, false, found);
    for (auto& [path, sidechain] : found) {
      SessionFile s;
      // Must run before the next line, which moves the path away.
      s.modified_ms = mtime_ms(path);
      s.path = std::move(path);
      s.project_key = key;
      s.label = label;
      s.is_sidechain = sidechain;
      out.push_back(std::move(s));
    }
  }
  sort_sessions(out);
  return out;
}

// The file name without its extension becomes the session id. A path with no file name has an
// empty stem and gets a fixed word, so the id is not empty.
std::string transcript_id(const fs::path& path) {
  std::string stem = path.stem().native();
  return stem.empty() ? "transcript" : text::utf8_lossy(stem);
}

// --- Collector ----------------------------------------------------------------------------

std::vector<AiHistoryConversationPreview> composer_previews(const std::set<std::string>& composer_ids,
                                                            const std::set<std::string>& seen_ids,
                                                            const json::Value& rows) {
  // Counts messages from the staged bubble rows, not from the database. Three rows
  // "bubbleId:abc:1" to "bubbleId:abc:3" give "abc" a count of 3; composer rows add nothing.
  std::map<std::string, uint64_t> messages;
  for (const json::Value& row : rows.as_array()) {
    const json::Value* key = row.find("key");
    if (!key || !is_bubble(*key)) continue;
    if (auto id = composer_id_from_key(key->as_string())) ++messages[*id];
  }
  std::vector<AiHistoryConversationPreview> out;
  for (const std::string& id : composer_ids) {
    // Built in the same form as the transcript previews in collect_cursor, so a conversation
    // present in both sources is listed once, through its transcript. A composer without bubble
    // rows is still listed, with a count of 0.
    std::string stable = std::string(kCursor) + ":" + id;
    if (seen_ids.contains(stable)) continue;
    auto count = messages.find(id);
    out.push_back({std::move(stable), std::nullopt, std::nullopt, count == messages.end() ? 0 : count->second});
  }
  return out;
}

namespace {

// One failed database: counted and reported; the import goes on.
void report_db_failure(StagedRows& staged, const fs::path& db, const std::string& error) {
  ++staged.excluded.unreadable_sessions;
  diag::raw_line("[AiHistory] Cursor DB " + db.string() + ": " + error);
}

// The kept form of a transcript line, or none (counted).
std::optional<json::Value> transcript_line(const json::Value& line, bool sidechain, AiHistoryExcluded& excluded) {
  // Lines with a role other than user or assistant are counted here. A line that has a proper role
  // but no content gives none without touching that count.
  const json::Value* role = line.is_object() ? line.find("role") : nullptr;
  if (!role || !role->is_string() || (role->as_string() != "user" && role->as_string() != "assistant")) {
    ++excluded.non_conversation_lines;
    return std::nullopt;
  }
  const json::Value* message = line.find("message");
  const json::Value* content = message && message->is_object() ? message->find("content") : nullptr;
  if (!content) return std::nullopt;
  auto text_only = text_only_content(*content, excluded);
  if (!text_only) return std::nullopt;
  // Builds a new object instead of trimming the old one, so other members of the line cannot slip
  // through.
  json::Value kept = json::obj({{"role", *role}, {"message", json::obj({{"content", std::move(*text_only)}})}});
  if (sidechain) kept.append("isSidechain", true);
  return kept;
}

}  // namespace

// The order of the steps matters. The first builds the map from conversation to project that the
// second uses to filter and label global rows, and the last needs the transcript previews before
// it adds those of the composers.
Result<AiHistoryCollectorOutcome> collect_cursor(const fs::path& home, const std::vector<CursorWorkspace>& workspaces,
                                                 const std::vector<fs::path>& global_dbs,
                                                 const std::vector<SessionFile>& transcripts,
                                                 const std::set<std::string>& selection,
                                                 const file_io::FileIoPolicy& policy) {
  StagedRows staged;
  // 1. The selected workspaces: their composers, and every conversation row.
  std::map<std::string, std::string> composer_projects;
  for (const auto& w : workspaces) {
    if (!selection.contains(w.project_key)) continue;
    // Recorded before the access check, so the conversations of a workspace database that may not
    // be read can still be found in a global one. If two workspaces list the same id, the later
    // one gets it.
    for (const auto& id : w.composer_ids) composer_projects[id] = w.project_key;
    if (!cursor_db_readable(policy, w.db_path)) continue;
    auto rows = extract_cursor_disk_kv(w.db_path, std::nullopt);
    if (!rows) {
      report_db_failure(staged, w.db_path, rows.error());
      continue;
    }
    for (auto& row : *rows) staged.push(std::move(row), w.project_key);
  }

  // 2. The rows of the same conversations that the global databases hold.
  if (!composer_projects.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, project] : composer_projects) ids.push_back(id);
    for (const auto& db : global_dbs) {
      if (!cursor_db_readable(policy, db)) continue;
      auto rows = extract_cursor_disk_kv(db, ids);
      if (!rows) {
        report_db_failure(staged, db, rows.error());
        continue;
      }
      for (auto& row : *rows) {
        // A global database serves many projects, so each row is matched again by id. One whose id
        // is not in the map has no selected project to belong to and is dropped.
        const json::Value* key = row.find("key");
        if (!key || !key->is_string()) continue;
        auto id = composer_id_from_key(key->as_string());
        if (!id) continue;
        if (auto project = composer_projects.find(*id); project != composer_projects.end())
          staged.push(std::move(row), project->second);
      }
    }
  }

  // 3. The agent transcripts of the selected projects.
  AiHistoryCollectorOutcome outcome;
  // A reference into staged, so database and transcript steps add to one tally. It is copied into
  // the outcome only after both are done.
  AiHistoryExcluded& excluded = staged.excluded;
  json::Value transcript_rows = json::Value::array();
  for (const SessionFile& file : transcripts) {
    if (!selection.contains(file.project_key) || !cursor_db_readable(policy, file.path)) continue;
    json::Value lines = json::Value::array();
    auto read = read_json_lines(file.path, excluded, [&](const json::Value& parsed) {
      // Lines gather in a per-file array. If the read fails later, the array is dropped with the
      // file, while the counts already added to excluded remain.
      if (auto kept = transcript_line(parsed, file.is_sidechain, excluded)) lines.push(std::move(*kept));
    });
    if (!read) {
      ++excluded.unreadable_sessions;
      diag::raw_line("[AiHistory] Cursor transcript " + file.path.string() + ": " + read.error());
      continue;
    }
    // Taken before lines is moved into the row below. A file with no kept line gives neither a row
    // nor a preview.
    uint64_t turns = lines.size();
    if (turns == 0) continue;
    std::string session_id = transcript_id(file.path);
    auto updated = updated_at(file.modified_ms);
    transcript_rows.push(json::obj({{"sessionId", session_id},
                                    {"relativePath", relative_path_text(file.path, home)},
                                    {"updatedAt", json::Value(updated)},
                                    {"isSidechain", file.is_sidechain},
                                    {"lines", std::move(lines)},
                                    {"projectKey", file.project_key}}));
    outcome.previews.push_back({std::string(kCursor) + ":" + session_id, std::nullopt, updated, turns});
    if (file.is_sidechain) ++outcome.sidechain_count;
  }

  // 4. The document.
  if (staged.rows.size() == 0 && transcript_rows.size() == 0)
    return fail("No Cursor conversations found in the selected projects.");
  // Holds the transcript ids only, because outcome.previews has no others yet.
  std::set<std::string> seen;
  for (const auto& p : outcome.previews) seen.insert(p.stable_source_id);
  for (auto& p : composer_previews(staged.composer_ids, seen, staged.rows)) outcome.previews.push_back(std::move(p));
  outcome.excluded = staged.excluded;
  std::vector<std::pair<std::string, json::Value>> payload;
  // The rows are moved here, so composer_previews, which counts messages in them, has to run
  // first.
  payload.emplace_back("cursorDiskKv", std::move(staged.rows));
  payload.emplace_back("cursorTranscripts", std::move(transcript_rows));
  finish_outcome(outcome, "tessivar.cursor_local.v1", kCursor, selection, std::move(payload));
  return outcome;
}

}  // namespace ai_history
