#pragma once
// Read-only connections to Cursor's state databases. cursor_db.cpp is the one
// unit that includes SQLite; everyone else sees this handle.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace ai_history {

// A read-only connection (read-only, no mutex, 5 s busy timeout). When the
// live file could not be read in place it is a connection to a private copy,
// whose folder is removed when the connection closes.
class SqliteReadonly {
 public:
  SqliteReadonly(sqlite3* db, std::optional<std::filesystem::path> copy_dir);
  SqliteReadonly(SqliteReadonly&& other) noexcept;
  SqliteReadonly& operator=(SqliteReadonly&& other) noexcept;
  SqliteReadonly(const SqliteReadonly&) = delete;
  SqliteReadonly& operator=(const SqliteReadonly&) = delete;
  ~SqliteReadonly();

  sqlite3* handle() const { return db_; }
  // The private copy's folder, when the connection reads one.
  const std::optional<std::filesystem::path>& copy_dir() const { return copy_dir_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::optional<std::filesystem::path> copy_dir_;
};

// Opens the database in place, or else a private copy of it (with its
// "-wal" and "-shm" companions when present). A database in write-ahead-log
// mode is always read from a copy: SQLite writes the log's shared-memory
// index even for a read-only connection, and Cursor's files are never
// written. Errors: "copy dir: …", "copy locked db: …", "open copied db: …".
Result<SqliteReadonly> open_sqlite_readonly(const std::filesystem::path& path);

// "cursorDiskKV" or "ItemTable"; "Neither cursorDiskKV nor ItemTable exists
// in state.vscdb" when the database has neither. A failing query answers
// SQLite's own text (a locked database says so).
Result<std::string> detect_kv_table(const SqliteReadonly& db);

// Every conversation row ("composerData:…", "bubbleId:…") of the database's
// key/value table, or, with ids, only the rows of those conversations; each
// row {"key", "value"} with the decoded value (null when it cannot be).
Result<std::vector<json::Value>> extract_cursor_disk_kv(const std::filesystem::path& path,
                                                        const std::optional<std::vector<std::string>>& ids);

// The "composerId"s of a workspace database's "allComposers", in order;
// empty whenever anything on the way fails.
std::vector<std::string> workspace_composer_ids(const std::filesystem::path& path);

// Tests: makes every in-place open fail, so that the copy is read.
void set_in_place_open_fails(bool fails);

}  // namespace ai_history
