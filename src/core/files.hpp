#pragma once
// The application's own folders and the safe ways to write its files.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os.hpp"
#include "core/result.hpp"

namespace files {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.tessivar.desktop";
// The program's name, by which its web view names its own data and cache
// folders (under data_home() and cache_home()).
inline constexpr const char* kProgramName = "tessivar-desktop";

// Opens a folder only as itself: a link in its place fails with ELOOP.
inline constexpr int kFolderNoFollowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// $XDG_DATA_HOME/com.tessivar.desktop, or ~/.local/share/com.tessivar.desktop.
// Not created here.
Result<fs::path> app_data_dir();
// The application's folders of the other kinds, beside its data folder and
// named the same way; the program keeps nothing there yet. Not created.
Result<fs::path> app_config_dir();
Result<fs::path> app_state_dir();
Result<fs::path> app_cache_dir();
// The "logs" folder inside the application data folder.
Result<fs::path> log_dir();
// The user's home folder ($HOME).
Result<fs::path> home_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Not created.
Result<fs::path> config_home();
// The same for $XDG_DATA_HOME (~/.local/share), $XDG_STATE_HOME
// (~/.local/state) and $XDG_CACHE_HOME (~/.cache).
Result<fs::path> data_home();
Result<fs::path> state_home();
Result<fs::path> cache_home();

// A per-user private base for temporary files (0700), never the shared /tmp
// itself: $XDG_RUNTIME_DIR/tessivar-desktop, or /tmp/tessivar-desktop-<uid>.
Result<fs::path> private_temp_base();

// Creates the folder and its missing parents; the folder itself ends 0700.
Status create_private_dir(const fs::path& dir);

// Creates the folder and each missing parent with mode 0700; folders that
// exist keep their mode. The error is the bare system text.
Status create_private_dirs(const fs::path& dir);

// Reads a whole regular file, following a link at the last component: it is
// read_regular with Links::Follow. For the application's own files use
// read_regular, which does not follow.
Result<std::string> read_file(const fs::path& path);

// Whether the path names a regular file, following symbolic links; any
// failure counts as no.
bool is_regular_following_links(const fs::path& path);
// Whether the path leads to anything, following symbolic links (a dangling
// link leads nowhere); any failure counts as no.
bool exists_following_links(const fs::path& path);
// Whether the path names a folder, following symbolic links; any failure
// counts as no.
bool is_directory_following_links(const fs::path& path);

// Whether opening may follow a symbolic link at the last component.
enum class Links { NoFollow, Follow };

// Opens a file for reading that must be a regular file: opened non-blocking
// (a FIFO or device never holds the caller), without following a link at the
// last component unless asked, and checked on the opened descriptor, so a
// swap between a check and the read changes nothing. Anything else answers
// "not a regular file".
Result<core::UniqueFd> open_regular(const fs::path& path, Links links = Links::NoFollow);

// open_regular answering nullopt when the path (or a folder on it) does not
// exist; every other failure is an error.
Result<std::optional<core::UniqueFd>> open_regular_if_exists(const fs::path& path, Links links = Links::NoFollow);

// open_regular, then read_to_end with the limit: an answer longer than
// `max_bytes` means the file is larger than the limit.
Result<std::string> read_regular(const fs::path& path, size_t max_bytes = SIZE_MAX, Links links = Links::NoFollow);

// read_regular answering nullopt when the path (or a folder on it) does not
// exist; every other failure is an error.
Result<std::optional<std::string>> read_regular_if_exists(const fs::path& path, size_t max_bytes = SIZE_MAX,
                                                          Links links = Links::NoFollow);

// std::filesystem::canonical: the absolute path with every link followed,
// or the path as given when that fails (a missing part, a loop, no access).
fs::path canonical_or_self(const fs::path& path);
// The same, or nothing when it fails.
std::optional<fs::path> canonical_or_none(const fs::path& path);

// realpath(3): the absolute path with every link followed, or the system's
// error text.
Result<fs::path> real_path(const fs::path& path);

// Where an open descriptor really leads, as the kernel sees it
// (/proc/self/fd); nothing when that cannot be read.
std::optional<std::string> descriptor_path(int fd);

// Reads an open descriptor to its end (retrying interrupted reads). Stops as
// soon as more than `max_bytes` are held, so a caller with a limit sees an
// answer longer than the limit instead of reading on.
Result<std::string> read_to_end(int fd, size_t max_bytes = SIZE_MAX);

// Writes the whole file through a temporary sibling: created with `mode`
// from the start, written, fsynced, renamed over the target, and the folder
// fsynced. An interruption leaves the old content or the new, never a mix.
Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0600);

// write_atomic telling where it failed: Write covers the temporary sibling
// (create, write, fsync; the sibling is removed), Replace the rename over the
// target and the folder fsync after it.
enum class WriteStep { Write, Replace };
struct WriteError {
  WriteStep step;
  std::string text;
};
std::expected<void, WriteError> write_atomic_steps(const fs::path& path, std::string_view bytes,
                                                   mode_t mode = 0600);

// write_atomic for a text that comes in pieces, so that a large one never
// stands whole in memory: the temporary sibling is made as write_atomic makes
// it (same name, `mode` from the start, no link followed) when the writer is
// opened, the pieces go out through one reused buffer of about kChunk bytes,
// and commit() fsyncs, renames over the target (after the before-rename hook)
// and fsyncs the folder. A writer given up or destroyed before commit()
// removes its sibling, leaving the old file as it was. The first failed write
// removes the sibling too; later pieces are dropped and commit() answers that
// error (step Write).
class AtomicWriter {
 public:
  static constexpr size_t kChunk = size_t(1) << 20;

  static std::expected<AtomicWriter, WriteError> open(const fs::path& path, mode_t mode = 0600);
  // Inside a folder open as `dir_fd`, which must stay open until the writer
  // is done (see write_atomic_at).
  static std::expected<AtomicWriter, WriteError> open_at(int dir_fd, const std::string& name, mode_t mode = 0600);
  // With the temporary made in `temp_dir` (on the same file system) rather
  // than beside the target, for a folder whose readers take every file in
  // it for a finished one: a writer killed midway leaves its temporary in
  // `temp_dir` alone.
  static std::expected<AtomicWriter, WriteError> open_via(const fs::path& temp_dir, const fs::path& path,
                                                          mode_t mode = 0600);

  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  ~AtomicWriter();

  // Takes a piece; answers false once a write has failed.
  bool write(std::string_view bytes);
  // The bytes held and not yet written: a producer that writes its text
  // with string appends appends here, then calls spill().
  std::string& pending() { return buffer_; }
  // Writes out what pending() holds once it has kChunk bytes or more;
  // answers false once a write has failed.
  bool spill();
  // The bytes taken so far.
  uint64_t size() const { return written_ + buffer_.size(); }
  // Writes what is held, then `last` straight from where it lies (a whole
  // text given here is never copied), and puts the file in place.
  std::expected<void, WriteError> commit(std::string_view last = {});

 private:
  AtomicWriter(int dir_fd, std::string name, std::string tmp, core::UniqueFd fd);
  bool write_out(std::string_view bytes);
  void remove_sibling();
  void give_up(std::string error);

  core::UniqueFd own_dir_;
  int dir_fd_ = -1;
  // Where the temporary is renamed to: the folder above unless open_via.
  core::UniqueFd own_target_dir_;
  int target_dir_fd_ = -1;
  std::string name_;
  std::string tmp_;  // empty once nothing is left to remove
  core::UniqueFd fd_;
  std::string buffer_;
  uint64_t written_ = 0;
  std::optional<std::string> error_;
};

// Removes the temporary siblings that write_atomic leaves for `path` when
// the process is killed mid-write (".<name>.tmp-<12 hex digits>"), when they
// are regular files of this user. Only a caller that holds the lock every
// writer of `path` takes may call it: a sibling is then never one still
// being written. Answers how many were removed.
size_t remove_stale_temporaries(const fs::path& path);

// The copies of an SQLite journal that the sandbox launcher puts beside it,
// each renamed over the journal once it is whole: ".<journal>.tessivar-"
// and one of kJournalCopyNames numbers in two hex digits. Whoever makes a
// copy holds an exclusive lock (flock) on it for as long as it bears such
// a name, so a copy no one holds is one left by a maker ended first.
inline constexpr int kJournalCopyNames = 32;
std::string journal_copy_name(std::string_view journal, int number);

// Removes `name` in the folder `dir_fd` where a regular file of this user
// stands there that no one holds a lock on (flock); answers whether it did.
bool remove_unheld_copy(int dir_fd, const std::string& name);

// Removes the copies of `journal` in the folder `dir_fd` that no one holds:
// a look at each copy name, whatever else the folder holds.
void remove_unheld_journal_copies(int dir_fd, std::string_view journal);

// write_atomic inside a folder open as `dir_fd`, for folders that must not
// be reached through a path again (a worktree an agent can change): the
// temporary sibling is never created through a link, and the rename replaces
// whatever is at `name` (a planted link or hard link) without touching its
// target.
Status write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// Runs just before write_atomic renames its temporary sibling into place.
// Tests use it to interrupt a write at its most delicate point.
void set_before_rename_hook(void (*hook)());

// Creates or truncates the file with mode 0600 from the start, without
// following a link at the last component, and leaves it 0600.
Status write_private_nofollow(const fs::path& path, std::string_view bytes);

// Creates or truncates a file without following a link at the last
// component and without waiting on a FIFO, and writes the bytes; anything
// but a regular file in its place is refused ("not a regular file"). A new
// file gets `mode` less the umask; an existing one keeps its mode. Answers
// the open descriptor, for callers that inspect or change the written file.
Result<core::UniqueFd> write_nofollow(const fs::path& path, std::string_view bytes, mode_t mode = 0666);

// Appends one record to a private file: created 0600 when missing, narrowed
// to 0600 when wider; a link, FIFO or anything but a regular file in its
// place is refused ("not a regular file"), and nothing blocks.
Status append_private(const fs::path& path, std::string_view bytes);
// The open descriptor that append_private writes through, for callers that
// look at the file before they write.
Result<core::UniqueFd> open_append_private(const fs::path& path);

// fsync of a folder, so that a rename inside it is durable.
Status sync_dir(const fs::path& dir);

// Writes the bytes through the descriptor, then waits (fdatasync) until they
// are on the disk: a write-ahead log calls it before it acknowledges a
// record, so the record outlives a power cut as well as a kill.
Status write_synced(int fd, std::string_view bytes);
// Runs after each fdatasync of write_synced, with its descriptor. Tests use
// it to see that a record was synced before it was acknowledged.
void set_after_data_sync_hook(void (*hook)(int fd));

// An exclusive advisory lock (flock) on a lock file, created 0600 when
// missing; released when the object goes away. Two holders exclude each
// other even inside one process.
class FileLock {
 public:
  static Result<FileLock> exclusive(const fs::path& path);
  // exclusive telling an open failure of the lock file from a failed flock.
  enum class Step { Open, Lock };
  struct Error {
    Step step;
    std::string text;
  };
  static std::expected<FileLock, Error> exclusive_steps(const fs::path& path);
  // Answers nullopt when another holder has it.
  static Result<std::optional<FileLock>> try_exclusive(const fs::path& path);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

}  // namespace files
