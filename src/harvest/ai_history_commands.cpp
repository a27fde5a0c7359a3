// The scan and harvest commands of the AI-history import.
#include <chrono>
#include <map>

#include "core/files.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "harvest/ai_history.hpp"
#include "identity/file_io.hpp"

namespace ai_history {

namespace {

bool is_provider(std::string_view p) { return p == kClaudeCode || p == kCodex || p == kCursor; }

std::string unsupported(std::string_view provider) {
  return "Unsupported local AI-history provider: " + text::echo(provider);
}

// Scan and harvest both list through here, so the project keys offered by one match those the
// other selects by.
std::vector<SessionFile> claude_sessions(const fs::path& home, const file_io::FileIoPolicy& policy) {
  return list_claude_code_sessions(home, claude_code_roots(home, policy));
}

// Sessions already past the retention period, or reaching it within seven
// days, newest first.
void mark_expiring(std::vector<AiHistoryProject>& projects, const std::vector<SessionFile>& sessions,
                   uint64_t retention_days, uint64_t now_ms) {
  // The horizon is now plus 7 × 86400000 ms. With 30 days of retention, a file modified 24 days
  // ago expires in 6 days and is listed, while one from 22 days ago has 8 days left and is not.
  // Saturating arithmetic keeps a huge retention setting at the maximum instead of wrapping round
  // to an early expiry.
  uint64_t horizon = core::saturating_add(now_ms, 604800000);
  uint64_t period = core::saturating_mul(retention_days, 86400000);
  std::map<std::string, AiHistoryProject*> by_key;
  // These pointers go into the vector, so projects must not grow or be reordered while the map is
  // in use.
  for (auto& p : projects) by_key[p.project_key] = &p;
  for (const auto& s : sessions) {
    // A time of 0 means that mtime_ms could not tell the age. Sidechains are left out, as they are
    // in the session counts of group_session_files.
    if (s.is_sidechain || s.modified_ms == 0 || core::saturating_add(s.modified_ms, period) > horizon) continue;
    // Times are added in the order of sessions, so they are newest first only if the given list
    // is.
    if (auto it = by_key.find(s.project_key); it != by_key.end()) it->second->expiring_modified_ms.push_back(s.modified_ms);
  }
}

// Cursor's projects: transcript folders, and workspaces once a global
// database can tell their conversations apart; sessions are counted once
// per conversation id.
std::vector<AiHistoryProject> cursor_projects(const fs::path& home, const file_io::FileIoPolicy& policy) {
  auto candidates = cursor_db_candidates(home, policy);
  auto workspaces = list_cursor_workspaces(candidates, home);
  auto transcripts = cursor_transcript_files(home, policy);
  bool has_global = !cursor_global_dbs(candidates).empty();
  // Each project carries the set of conversation ids seen so far. A conversation found both as a
  // transcript and in a workspace enters the set once.
  std::map<std::string, std::pair<AiHistoryProject, std::set<std::string>>> by_key;
  // Adds one source to its project. The label comes from the first source seen, and transcripts
  // are fed before workspaces, so theirs wins. The count is taken again from the set after each
  // insertion, since adding up the sizes would count shared ids twice.
  auto feed = [&](const std::string& key, const std::string& label, uint64_t modified_ms,
                  const std::vector<std::string>& ids) {
    auto [it, created] = by_key.try_emplace(key);
    auto& [project, conversations] = it->second;
    if (created) {
      project.project_key = key;
      project.label = label;
    }
    conversations.insert(ids.begin(), ids.end());
    project.session_count = conversations.size();
    project.latest_modified_ms = std::max(project.latest_modified_ms.value_or(0), modified_ms);
  };
  for (const auto& t : transcripts)
    if (!t.is_sidechain) feed(t.project_key, t.label, t.modified_ms, {transcript_id(t.path)});
  // A workspace without conversation ids still creates its project, with a count of 0.
  if (has_global)
    for (const auto& w : workspaces) feed(w.project_key, w.label, w.modified_ms, w.composer_ids);
  std::vector<AiHistoryProject> projects;
  for (auto& [key, entry] : by_key) projects.push_back(std::move(entry.first));
  sort_projects(projects);
  return projects;
}

// A clock set before 1970 gives 0 instead of a huge unsigned number.
uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace

// The current time is a parameter, so the expiry result depends only on the arguments and the
// files on disk.
Result<AiHistoryProjectScan> scan_local_ai_history(const file_io::FileIoPolicy& policy, const std::string& provider,
                                                   uint64_t now_ms) {
  if (!policy.home_dir) return fail("Could not resolve home directory");
  if (!is_provider(provider)) return fail(unsupported(provider));
  const fs::path& home = *policy.home_dir;
  AiHistoryProjectScan scan;
  scan.provider = provider;
  if (provider == kCodex) {
    fs::path root = home / ".codex" / "sessions";
    // An absent or unreachable folder leaves the project list empty and is not an error here,
    // unlike in the harvest, which fails when the folder is unreachable.
    if (files::exists_following_links(root) && reachable(root, policy))
      scan.projects = group_session_files(list_codex_sessions(home, root));
  } else if (provider == kClaudeCode) {
    auto sessions = claude_sessions(home, policy);
    scan.projects = group_session_files(sessions);
    // Only this provider gets a retention period, and the same number decides the expiring files
    // and is reported to the caller.
    uint64_t days = claude_retention_days(home);
    mark_expiring(scan.projects, sessions, days, now_ms);
    scan.retention_days = days;
  } else {
    scan.projects = cursor_projects(home, policy);
  }
  return scan;
}

Result<AiHistoryHarvestResult> harvest_local_ai_history(const file_io::FileIoPolicy& policy,
                                                        const std::string& provider,
                                                        const std::vector<std::string>& project_keys) {
  // Selection, home and provider are checked before any lock is taken or file touched.
  std::set<std::string> selection = normalize_project_keys(project_keys);
  if (selection.empty()) return fail("Choose at least one project to read.");
  if (!policy.home_dir) return fail("Could not resolve home directory");
  if (!is_provider(provider)) return fail(unsupported(provider));
  const fs::path& home = *policy.home_dir;

  // The staging file is written whole through a private temporary sibling:
  // never readable by others, never half-written, and a failure keeps the
  // earlier file. Claude Code's document, which can run to hundreds of
  // megabytes, is written into its sibling while its logs are read.
  auto staging_file = [&]() -> Result<fs::path> {
    auto dir = file_io::staging_dir();
    if (!dir) return fail(dir.error());
    // The provider has passed is_provider by now, so the file name is one of a fixed set.
    return *dir / (provider + ".json");
  };
  // Imports of one tool take turns on its staging file. Under that lock a
  // temporary copy found is one an import left when the program was ended
  // mid-way (it can hold hundreds of megabytes of conversations): removed.
  auto lock_staging = [](const fs::path& staging) -> Result<files::FileLock> {
    // The lock is a file of its own next to the staging file, because the staging file is replaced
    // by each import.
    fs::path lock_path = staging;
    lock_path.replace_extension("lock");
    auto lock = files::FileLock::exclusive(lock_path);
    if (!lock) return fail("write staging: " + lock.error());
    // This must come after the lock is taken, or it could delete the temporary file of an import
    // still running.
    files::remove_stale_temporaries(staging);
    return lock;
  };
  // Declared before the writer so that it is destroyed after it: on an early return the writer
  // goes away while the lock is still held.
  std::optional<files::FileLock> staging_lock;
  std::optional<files::AtomicWriter> streamed;
  // A placeholder that each branch below overwrites or returns past.
  Result<AiHistoryCollectorOutcome> outcome = fail("");
  if (provider == kCodex) {
    fs::path root = home / ".codex" / "sessions";
    if (!reachable(root, policy)) return fail("Grant Full Disk Access or choose the ~/.codex folder, then import again.");
    outcome = collect_codex(home, list_codex_sessions(home, root), selection, policy);
  } else if (provider == kClaudeCode) {
    auto staging = staging_file();
    if (!staging) return fail(staging.error());
    // This branch locks before it reads, since it writes while reading. The other two build the
    // document in memory and lock only for the final write.
    auto lock = lock_staging(*staging);
    if (!lock) return fail(lock.error());
    staging_lock.emplace(std::move(*lock));
    auto file = files::AtomicWriter::open(*staging, 0600);
    if (!file) return fail("write staging: " + file.error().text);
    streamed.emplace(std::move(*file));
    outcome = collect_claude_code(home, claude_sessions(home, policy), selection, policy, &*streamed);
  } else {
    auto candidates = cursor_db_candidates(home, policy);
    outcome = collect_cursor(home, list_cursor_workspaces(candidates, home), cursor_global_dbs(candidates),
                             cursor_transcript_files(home, policy), selection, policy);
  }
  // Leaving here means the streamed writer is never committed.
  if (!outcome) return fail(outcome.error());

  auto staging = staging_file();
  if (!staging) return fail(staging.error());
  // The Claude Code branch already holds the lock and must not take it a second time.
  if (!staging_lock) {
    auto lock = lock_staging(*staging);
    if (!lock) return fail(lock.error());
    staging_lock.emplace(std::move(*lock));
  }
  // With a streamed writer the text is already in the temporary file and only needs committing;
  // otherwise the document in the outcome is written now.
  auto written = streamed ? streamed->commit() : files::write_atomic_steps(*staging, outcome->document, 0600);
  if (!written) return fail("write staging: " + written.error().text);

  AiHistoryHarvestResult result;
  result.provider = provider;
  result.conversation_count = outcome->conversation_count;
  result.truncated = outcome->truncated;
  result.staging_path = text::lossy_path(*staging);
  // Only the previews are limited. conversation_count keeps the full number, so it can be larger
  // than the list.
  size_t shown = std::min(outcome->previews.size(), kPreviewLimit);
  // The previews are moved out, so outcome->previews must not be read after this.
  result.conversations.assign(std::make_move_iterator(outcome->previews.begin()),
                              std::make_move_iterator(outcome->previews.begin() + shown));
  // These are the normalized keys, sorted and without duplicates: " a" and "a" come back as one
  // "a".
  result.project_keys.assign(selection.begin(), selection.end());
  result.excluded = outcome->excluded;
  result.sidechain_session_count = outcome->sidechain_count;
  return result;
}

// The policy is taken from the grants on each call and not kept between calls.
Result<AiHistoryProjectScan> scan_local_ai_history_cmd(file_io::FileIoGrantState& grants, const std::string& provider) {
  return scan_local_ai_history(file_io::current_policy(grants), provider, now_millis());
}

Result<AiHistoryHarvestResult> harvest_local_ai_history_cmd(file_io::FileIoGrantState& grants,
                                                            const std::string& provider,
                                                            const std::vector<std::string>& project_keys) {
  return harvest_local_ai_history(file_io::current_policy(grants), provider, project_keys);
}

}  // namespace ai_history
