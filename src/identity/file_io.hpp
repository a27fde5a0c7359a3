#pragma once
// Which local files the system may read and hand to the web interface: one
// rule over a snapshot of the user's grants (folders picked in a dialog and
// kept in the grants file, files and folders dropped on the main window for
// this run), the built-in history locations, and the staging folder. Then the
// guarded reads themselves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace file_io {

namespace fs = std::filesystem;

inline constexpr std::string_view kGrantsFileName = "file-io-grants.json";
inline constexpr std::string_view kStagingDirName = "ai-history-staging";
inline constexpr std::string_view kSettingsStoreName = "tessivar-desktop.json";
inline constexpr uint64_t kReadLimit = 104857600;

// Whether the built-in locations may be read without a grant, for the home
// folder given (none when unknown). Linux has no per-application file
// permission: the default answers true whenever the home folder is known, and
// the user's explicit step (allowBuiltinRoots, set by
// enable_builtin_ai_history_roots) stands in for the permission: the policy's
// full-disk-access flag is both together.
using FullDiskAccessProbe = std::function<bool(const std::optional<fs::path>& home)>;
bool linux_full_disk_access(const std::optional<fs::path>& home);

struct GrantInner {
  std::vector<fs::path> granted_directories;  // persisted, in grant order
  std::vector<fs::path> dropped_paths;        // this run only
  bool allow_builtin_roots = false;           // kept in the grants file
};

// Shared state. Its lock is taken over when poisoned.
class FileIoGrantState {
 public:
  FileIoGrantState() : probe_(linux_full_disk_access) {}
  explicit FileIoGrantState(FullDiskAccessProbe probe) : probe_(std::move(probe)) {}
  FileIoGrantState(const FileIoGrantState&) = delete;
  FileIoGrantState& operator=(const FileIoGrantState&) = delete;

  core::Guarded<GrantInner>& inner() { return inner_; }
  bool probe(const std::optional<fs::path>& home) const { return probe_(home); }

 private:
  core::Guarded<GrantInner> inner_;
  FullDiskAccessProbe probe_;
};

// An independent snapshot of the grants for one request.
struct FileIoPolicy {
  std::vector<fs::path> granted_directories;
  std::vector<fs::path> dropped_paths;
  std::vector<fs::path> staging_roots;
  // Folders whose files are never handed out, whatever the grants: the
  // private secret store (device key, refresh token, generic secrets) when
  // the Secret Service is not available.
  std::vector<fs::path> private_roots;
  std::optional<fs::path> home_dir;
  bool full_disk_access = false;
  bool allow_builtin_roots = false;

  // For canonical paths; touches no file.
  bool allows(const fs::path& path) const;
};

FileIoPolicy current_policy(FileIoGrantState& state);

// Also true for a path with no components at all (""), which every path
// would count as being inside.
bool is_overbroad_grant(const fs::path& path, const std::optional<fs::path>& home);
bool is_refused_credential_path(const fs::path& path);
bool path_has_codex_sessions_components(const fs::path& path);
bool is_cursor_state_db(const fs::path& path, const fs::path& home);
// Linux: H/.config/Cursor, H/.config/Cursor Nightly, H/.cursor.
std::vector<fs::path> cursor_app_roots(const fs::path& home);
std::vector<fs::path> cursor_state_db_paths(const fs::path& home);

Result<fs::path> staging_dir();
Result<fs::path> grants_file_path();
Status persist_grants(FileIoGrantState& state);
// Start-up: the grants file into the state. Never fails; a malformed file is
// reported on standard error and ignored.
void restore_persisted_grants(FileIoGrantState& state);
// The paths of one drop on the main window (only drops grant; a drag that
// merely enters the window grants nothing).
void grant_native_drag_paths(FileIoGrantState& state, const std::vector<fs::path>& dropped);
// The folder the user picked in the dialog (nullopt: cancelled). Answers the
// granted canonical path, or nullopt when cancelled.
Result<std::optional<std::string>> grant_user_selected_directory(FileIoGrantState& state,
                                                                 const std::optional<fs::path>& picked);

// --- Guarded reads -----------------------------------------------------------

struct FileIoAccessStatus {
  bool full_disk_access = false;
  bool not_applicable = false;
  bool builtin_roots_allowed = false;
  std::vector<std::string> granted_directories;
  bool cursor_available = false;
  bool claude_code_available = false;
};
json::Value to_json(const FileIoAccessStatus& status);

Result<fs::path> assert_readable_path(const FileIoPolicy& policy, std::string_view path);
// Opens the canonical path once (no link at any component may have been
// swapped in since it was checked) and reads it whole, within the limit.
Result<std::string> read_limited(const fs::path& canonical);

// IPC bodies.
Result<std::string> read_file_text(FileIoGrantState& state, std::string_view path);
Result<std::string> read_file_bytes(FileIoGrantState& state, std::string_view path);
// The bytes as a JSON array of numbers.
json::Value bytes_to_json(std::string_view bytes);
// read_limited answering the JSON text of that array, written while the file
// is read: the bytes are never held whole, and no value is built per byte.
Result<std::string> read_limited_json_array(const fs::path& canonical);
// read_file_bytes answering that text as a raw JSON value (the IPC answer).
Result<json::Value> read_file_bytes_json(FileIoGrantState& state, std::string_view path);
FileIoAccessStatus file_io_access_status(FileIoGrantState& state);
// Sets allowBuiltinRoots, writes the grants file ("write grants: {}" and the
// like) and answers the access status.
Result<FileIoAccessStatus> enable_builtin_ai_history_roots(FileIoGrantState& state);
Status harden_desktop_json_store_permissions();

// Runs between the policy check and the open of a guarded read. Tests use it
// to swap the path underneath.
void set_before_open_hook(std::function<void(const fs::path&)> hook);

}  // namespace file_io
