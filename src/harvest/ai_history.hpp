#pragma once
// The AI-history import: the chat histories that local agent tools keep,
// listed as projects and read into one staging document per tool, reduced
// to conversation text with a count of everything left out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace file_io {
struct FileIoPolicy;
class FileIoGrantState;
}  // namespace file_io

namespace files {
class AtomicWriter;
}  // namespace files

namespace ai_history {

namespace fs = std::filesystem;

inline constexpr std::string_view kClaudeCode = "claude_code_local";
inline constexpr std::string_view kCodex = "codex_local";
inline constexpr std::string_view kCursor = "cursor_local";
inline constexpr size_t kPreviewLimit = 20;

struct SessionFile {
  fs::path path;
  std::string project_key;
  std::string label;
  uint64_t modified_ms = 0;  // 0: unknown
  bool is_sidechain = false;
};

struct AiHistoryProject {
  std::string project_key;
  std::string label;
  uint64_t session_count = 0;
  std::optional<uint64_t> latest_modified_ms;
  std::vector<uint64_t> expiring_modified_ms;
};
json::Value to_json(const AiHistoryProject& project);

struct AiHistoryConversationPreview {
  std::string stable_source_id;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  uint64_t turn_count = 0;
};
json::Value to_json(const AiHistoryConversationPreview& preview);

struct AiHistoryExcluded {
  uint64_t tool_output = 0;
  uint64_t tool_input = 0;
  uint64_t thinking = 0;
  uint64_t attachments = 0;
  uint64_t non_conversation_lines = 0;
  uint64_t unreadable_lines = 0;
  uint64_t unreadable_sessions = 0;

  // Counts one dropped content part by its type name.
  void part(std::string_view type);
};
json::Value to_json(const AiHistoryExcluded& excluded);

struct AiHistoryCollectorOutcome {
  std::vector<AiHistoryConversationPreview> previews;
  std::string document;  // the whole staging document's text
  uint64_t conversation_count = 0;
  AiHistoryExcluded excluded;
  uint64_t sidechain_count = 0;
  bool truncated = false;
};

struct AiHistoryProjectScan {
  std::string provider;
  std::vector<AiHistoryProject> projects;
  std::optional<uint64_t> retention_days;
};
json::Value to_json(const AiHistoryProjectScan& scan);

struct AiHistoryHarvestResult {
  std::string provider;
  uint64_t conversation_count = 0;
  bool truncated = false;
  std::string staging_path;
  std::vector<AiHistoryConversationPreview> conversations;
  std::vector<std::string> project_keys;
  AiHistoryExcluded excluded;
  uint64_t sidechain_session_count = 0;
};
json::Value to_json(const AiHistoryHarvestResult& result);

// --- Shared operations ---------------------------------------------------------

// "/Users/ana/my.app" -> "Users-ana-my-app".
std::string encode_path_key(const fs::path& path);
std::string project_label(std::string_view key, const fs::path& home);
// The text-only form of a message's content; dropped parts are counted.
std::optional<json::Value> text_only_content(const json::Value& content, AiHistoryExcluded& excluded);
// The same appended to `out` as JSON text, without building it; false (and
// nothing appended) when there is no text.
bool append_text_only_content(std::string& out, const json::Value& content, AiHistoryExcluded& excluded);
// Appends the ".jsonl" files below the folder (at most eight levels down),
// each with whether it lies below a folder named "subagents". A folder
// already on the way down from the first one is never entered again.
void collect_jsonl_files(const fs::path& directory, int depth, bool in_subagents,
                         std::vector<std::pair<fs::path, bool>>& out);
json::Value delivery(uint64_t sessions, uint64_t sidechain_sessions);
// Modification time in milliseconds (links followed); 0 when unknown.
uint64_t mtime_ms(const fs::path& path);
// "2026-03-01T14:00:00+00:00", with milliseconds only when not zero; none for 0.
std::optional<std::string> updated_at(uint64_t modified_ms);
// Under, over or equal to a granted directory, whole components compared.
bool related_to_grant(const fs::path& path, const file_io::FileIoPolicy& policy);
// Full disk access, or related to a granted directory.
bool reachable(const fs::path& path, const file_io::FileIoPolicy& policy);
// The path relative to home (whole when outside), "/"-separated text.
std::string relative_path_text(const fs::path& path, const fs::path& home);
// Newest first, stable.
void sort_sessions(std::vector<SessionFile>& sessions);
// Time descending (none last), then label ascending, stable.
void sort_projects(std::vector<AiHistoryProject>& projects);
std::vector<AiHistoryProject> group_session_files(const std::vector<SessionFile>& sessions);
std::set<std::string> normalize_project_keys(const std::vector<std::string>& keys);

// Reads a session log line by line (no length limit), calling `line` with
// each line's bytes without its line feed. The error is the system's text.
Status read_lines(const fs::path& path, const std::function<void(std::string_view)>& line);
// read_lines of a JSON-lines log: a line that is not UTF-8 or not JSON adds to
// unreadableLines, a blank one is skipped, the others are handed on parsed.
Status read_json_lines(const fs::path& path, AiHistoryExcluded& excluded,
                       const std::function<void(const json::Value&)>& line);
// Appends the row of one session log and its preview: "relativePath",
// "sessionId", "lines", "projectKey" and, for a sub-agent's log,
// "isSidechain" (counted).
void add_session_row(AiHistoryCollectorOutcome& outcome, json::Value& rows, std::string_view provider,
                     const SessionFile& session, const fs::path& home, const std::string& session_id,
                     json::Value lines, uint64_t turns);
// Keeps the preview of one staged session and counts it when it is a
// sub-agent's.
void note_session(AiHistoryCollectorOutcome& outcome, std::string_view provider, const SessionFile& session,
                  const std::string& session_id, uint64_t turns);
// The text of the staging document's common frame up to its payload members
// (its closing brace left off): "format", "provider", "truncated" and
// "projectKeys". A collector that writes its payload as text appends it.
std::string staging_document_head(std::string_view format, std::string_view provider,
                                  const std::set<std::string>& selection);
// Ends the text begun by staging_document_head and its payload with the
// frame's last members ("excluded", "delivery").
void end_staging_document(AiHistoryCollectorOutcome& outcome, std::string& document);
// end_staging_document, then the text is the outcome's document.
void close_staging_document(AiHistoryCollectorOutcome& outcome, std::string document);
// The outcome's staging document: the common frame around the payload rows.
void finish_outcome(AiHistoryCollectorOutcome& outcome, std::string_view format, std::string_view provider,
                    const std::set<std::string>& selection, std::string_view payload_key, json::Value rows);
// The same with several payload members, in order.
void finish_outcome(AiHistoryCollectorOutcome& outcome, std::string_view format, std::string_view provider,
                    const std::set<std::string>& selection,
                    std::vector<std::pair<std::string, json::Value>> payload);

// --- Claude Code -----------------------------------------------------------------

std::vector<fs::path> claude_code_roots(const fs::path& home, const file_io::FileIoPolicy& policy);
std::vector<SessionFile> list_claude_code_sessions(const fs::path& home, const std::vector<fs::path>& roots);
// With a file, the staging document is written into it as the logs are
// read (its commit is the caller's) and the outcome's document stays empty.
Result<AiHistoryCollectorOutcome> collect_claude_code(const fs::path& home, const std::vector<SessionFile>& sessions,
                                                      const std::set<std::string>& selection,
                                                      const file_io::FileIoPolicy& policy,
                                                      files::AtomicWriter* file = nullptr);
// The retention of Claude Code's history in days (30 unless its settings say).
uint64_t claude_retention_days(const fs::path& home);

// --- Codex ---------------------------------------------------------------------------

struct CodexMeta {
  std::string key = "cwd:unknown";
  std::string label = "Unknown project";
  bool sub_agent = false;
};
void collect_rollout_files(const fs::path& folder, int depth, std::vector<fs::path>& out);
std::vector<SessionFile> list_codex_sessions(const fs::path& home, const fs::path& root);
CodexMeta read_codex_meta(const fs::path& path, const fs::path& home);
std::optional<std::string> repo_name_from_url(std::string_view url);
// The kept form of a rollout line, or none (counted into `excluded`).
std::optional<json::Value> codex_kept_line(const json::Value& line, AiHistoryExcluded& excluded);
Result<AiHistoryCollectorOutcome> collect_codex(const fs::path& home, const std::vector<SessionFile>& sessions,
                                                const std::set<std::string>& selection,
                                                const file_io::FileIoPolicy& policy);

// --- Cursor ------------------------------------------------------------------------

struct CursorWorkspace {
  std::string project_key;
  std::string label;
  fs::path db_path;
  std::vector<std::string> composer_ids;
  uint64_t modified_ms = 0;
};

// Cursor's state databases that may be read: the built-in ones and every
// "state.vscdb" below a granted folder, sorted, each once.
std::vector<fs::path> cursor_db_candidates(const fs::path& home, const file_io::FileIoPolicy& policy);
// Appends every "state.vscdb" in the folder and below it (eight levels).
void collect_named_files(const fs::path& directory, int depth, std::vector<fs::path>& out);
bool cursor_db_readable(const file_io::FileIoPolicy& policy, const fs::path& path);
bool is_workspace_db(const fs::path& path);
std::vector<CursorWorkspace> list_cursor_workspaces(const std::vector<fs::path>& candidates, const fs::path& home);
// The candidates that are not workspace databases, in order.
std::vector<fs::path> cursor_global_dbs(const std::vector<fs::path>& candidates);
// A stored value: JSON (also after a lossy UTF-8 reading, trimmed), a JSON
// string holding JSON unwrapped once; none when it is not JSON at all.
std::optional<json::Value> parse_kv_value(std::string_view bytes);

// "composerData:<id>" and "bubbleId:<id>[:…]" give the id.
std::optional<std::string> composer_id_from_key(std::string_view key);
// The listed members the value has, in list order.
json::Value pick_fields(const json::Value& value, std::initializer_list<std::string_view> keys);

// The database rows staged for the import.
struct StagedRows {
  json::Value rows = json::Value::array();
  std::set<std::string> composer_ids;
  AiHistoryExcluded excluded;

  // Stages a {"key", "value"} row with its kept fields and its project.
  void push(json::Value row, const std::string& project_key);
};

// Cursor's agent transcripts (~/.cursor/projects/*/agent-transcripts), newest first.
std::vector<SessionFile> cursor_transcript_files(const fs::path& home, const file_io::FileIoPolicy& policy);
std::string transcript_id(const fs::path& path);
// One preview per staged composer without a preview yet, ascending.
std::vector<AiHistoryConversationPreview> composer_previews(const std::set<std::string>& composer_ids,
                                                            const std::set<std::string>& seen_ids,
                                                            const json::Value& rows);
Result<AiHistoryCollectorOutcome> collect_cursor(const fs::path& home, const std::vector<CursorWorkspace>& workspaces,
                                                 const std::vector<fs::path>& global_dbs,
                                                 const std::vector<SessionFile>& transcripts,
                                                 const std::set<std::string>& selection,
                                                 const file_io::FileIoPolicy& policy);

// --- Commands -----------------------------------------------------------------------

Result<AiHistoryProjectScan> scan_local_ai_history(const file_io::FileIoPolicy& policy, const std::string& provider,
                                                   uint64_t now_ms);
Result<AiHistoryHarvestResult> harvest_local_ai_history(const file_io::FileIoPolicy& policy,
                                                        const std::string& provider,
                                                        const std::vector<std::string>& project_keys);
// The IPC bodies: a policy snapshot, then the operation.
Result<AiHistoryProjectScan> scan_local_ai_history_cmd(file_io::FileIoGrantState& grants, const std::string& provider);
Result<AiHistoryHarvestResult> harvest_local_ai_history_cmd(file_io::FileIoGrantState& grants,
                                                            const std::string& provider,
                                                            const std::vector<std::string>& project_keys);

}  // namespace ai_history
