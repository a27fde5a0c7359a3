// Cursor's state databases through SQLite: read-only connections (in place,
// or on a private copy), the key/value table, conversation rows and the
// composer ids of workspaces.
#include "harvest/cursor_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "harvest/ai_history.hpp"

namespace ai_history {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

std::atomic<bool> g_in_place_fails{false};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Opens with the connection settings; the handle is closed on failure.
Result<sqlite3*> open_connection(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Whether the live file may be opened in place: a regular file (a FIFO
// would hold the open) in rollback-journal mode with no log beside it, so
// that SQLite touches no companion file while it only reads.
bool readable_in_place(const fs::path& path) {
  fs::path wal = path;
  wal += "-wal";
  struct stat st {};
  if (::lstat(wal.c_str(), &st) == 0) return false;
  auto fd = files::open_regular(path, files::Links::Follow);
  if (!fd) return false;
  unsigned char header[20];
  ssize_t n = ::pread(fd->get(), header, sizeof header, 0);
  return !(n == ssize_t(sizeof header) && (header[18] == 2 || header[19] == 2));
}

// Copies a regular file (opened without following a link, never waiting on
// a FIFO) into a new private file of the folder. The error is the system's.
Status copy_into(const fs::path& source, int dir_fd, const char* name) {
  auto in = files::open_regular(source);
  if (!in) return fail(in.error());
  core::UniqueFd out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(core::last_os_error());
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::last_os_error());
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(core::last_os_error());
      }
      done += w;
    }
  }
}

uint64_t nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : uint64_t(ns.count());
}

Result<SqliteReadonly> open_copy(const fs::path& path) {
  auto base = files::private_temp_base();
  if (!base) return fail("copy dir: " + base.error());
  fs::path dir = *base / ("tessivar-vscdb-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_epoch()));
  // Created here and now, never one that already exists.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail("copy dir: " + core::last_os_error());
  auto remove_dir = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  core::UniqueFd dir_fd(::open(dir.c_str(), files::kFolderNoFollowFlags));
  if (!dir_fd) {
    std::string error = core::last_os_error();
    remove_dir();
    return fail("copy dir: " + error);
  }
  if (auto copied = copy_into(path, dir_fd.get(), "state.vscdb"); !copied) {
    remove_dir();
    return fail("copy locked db: " + copied.error());
  }
  std::string name = path.filename().native();
  if (text::is_valid_utf8(name)) {
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path companion = path.parent_path() / (name + suffix);
      struct stat st {};
      if (::lstat(companion.c_str(), &st) != 0) continue;
      std::string target = std::string("state.vscdb") + suffix;
      if (!copy_into(companion, dir_fd.get(), target.c_str())) ::unlinkat(dir_fd.get(), target.c_str(), 0);
    }
  }
  auto db = open_connection(dir / "state.vscdb");
  if (!db) {
    remove_dir();
    return fail("open copied db: " + db.error());
  }
  return SqliteReadonly(*db, dir);
}

// The column's bytes: the blob, the text's bytes, else nothing.
std::string column_bytes(sqlite3_stmt* stmt, int column) {
  int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return {};
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, column)
                                         : static_cast<const void*>(sqlite3_column_text(stmt, column));
  int size = sqlite3_column_bytes(stmt, column);
  if (!data || size <= 0) return {};
  return std::string(static_cast<const char*>(data), size_t(size));
}

// The rows of one run of the statement; a stepping error ends the run.
void read_rows(sqlite3_stmt* stmt, std::vector<json::Value>& out) {
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) continue;
    std::string key = text::utf8_lossy(column_bytes(stmt, 0));
    if (!key.starts_with("composerData:") && !key.starts_with("bubbleId:")) continue;
    auto value = parse_kv_value(column_bytes(stmt, 1));
    out.push_back(json::obj({{"key", std::move(key)}, {"value", value ? std::move(*value) : json::Value()}}));
  }
}

}  // namespace

SqliteReadonly::SqliteReadonly(sqlite3* db, std::optional<fs::path> copy_dir)
    : db_(db), copy_dir_(std::move(copy_dir)) {}

SqliteReadonly::SqliteReadonly(SqliteReadonly&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), copy_dir_(std::exchange(other.copy_dir_, std::nullopt)) {}

SqliteReadonly& SqliteReadonly::operator=(SqliteReadonly&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    copy_dir_ = std::exchange(other.copy_dir_, std::nullopt);
  }
  return *this;
}

SqliteReadonly::~SqliteReadonly() { close(); }

void SqliteReadonly::close() {
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
  // The copy holds chat history and editor tokens: none is left behind.
  if (copy_dir_) {
    std::error_code ec;
    fs::remove_all(*copy_dir_, ec);
    copy_dir_.reset();
  }
}

void set_in_place_open_fails(bool fails) { g_in_place_fails = fails; }

Result<SqliteReadonly> open_sqlite_readonly(const fs::path& path) {
  if (!g_in_place_fails && readable_in_place(path)) {
    if (auto db = open_connection(path)) return SqliteReadonly(*db, std::nullopt);
  }
  return open_copy(path);
}

Result<std::string> detect_kv_table(const SqliteReadonly& db) {
  for (const char* table : {"cursorDiskKV", "ItemTable"}) {
    Statement q;
    if (sqlite3_prepare_v2(db.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                           &q.stmt, nullptr) != SQLITE_OK)
      return fail(sqlite3_errmsg(db.handle()));
    if (sqlite3_bind_text(q.stmt, 1, table, -1, SQLITE_STATIC) != SQLITE_OK) return fail(sqlite3_errmsg(db.handle()));
    int rc = sqlite3_step(q.stmt);
    if (rc == SQLITE_ROW) return std::string(table);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db.handle()));
  }
  return fail("Neither cursorDiskKV nor ItemTable exists in state.vscdb");
}

Result<std::vector<json::Value>> extract_cursor_disk_kv(const fs::path& path,
                                                        const std::optional<std::vector<std::string>>& ids) {
  auto db = open_sqlite_readonly(path);
  if (!db) return fail(db.error());
  auto table = detect_kv_table(*db);
  if (!table) return fail(table.error());
  // The table name is one of the two fixed names, never outside text. A
  // conversation's messages are the keys from "bubbleId:{id}:" up to, not
  // including, "bubbleId:{id};" (the next byte): a range the key's unique
  // index answers, where a prefix test would read the whole table once per
  // id. Rows come in the table's own order, as a scan gives them.
  std::string sql =
      ids ? "SELECT key, value FROM " + *table + " WHERE key = ?1 OR (key >= ?2 AND key < ?3) ORDER BY rowid"
          : "SELECT key, value FROM " + *table;
  Statement q;
  if (sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &q.stmt, nullptr) != SQLITE_OK)
    return fail("prepare: " + std::string(sqlite3_errmsg(db->handle())));
  if (sqlite3_bind_parameter_count(q.stmt) != (ids ? 3 : 0))
    return fail("query: " + std::string(sqlite3_errmsg(db->handle())));
  std::vector<json::Value> rows;
  if (!ids) {
    read_rows(q.stmt, rows);
    return rows;
  }
  for (const std::string& id : *ids) {
    std::string conversation = "composerData:" + id;
    std::string messages = "bubbleId:" + id + ":";
    std::string past_messages = "bubbleId:" + id + ";";
    sqlite3_reset(q.stmt);
    if (sqlite3_bind_text(q.stmt, 1, conversation.data(), int(conversation.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(q.stmt, 2, messages.data(), int(messages.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(q.stmt, 3, past_messages.data(), int(past_messages.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return fail("query: " + std::string(sqlite3_errmsg(db->handle())));
    read_rows(q.stmt, rows);
  }
  return rows;
}

std::vector<std::string> workspace_composer_ids(const fs::path& path) {
  std::vector<std::string> ids;
  auto db = open_sqlite_readonly(path);
  if (!db) return ids;
  Statement q;
  if (sqlite3_prepare_v2(db->handle(), "SELECT value FROM ItemTable WHERE key = 'composer.composerData'", -1, &q.stmt,
                         nullptr) != SQLITE_OK)
    return ids;
  if (sqlite3_step(q.stmt) != SQLITE_ROW) return ids;
  auto value = parse_kv_value(column_bytes(q.stmt, 0));
  const json::Value* all = value && value->is_object() ? value->find("allComposers") : nullptr;
  if (!all || !all->is_array()) return ids;
  for (const json::Value& element : all->as_array()) {
    const json::Value* id = element.is_object() ? element.find("composerId") : nullptr;
    if (id && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

}  // namespace ai_history
