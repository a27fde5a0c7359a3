/*
 * Finds the application's folders from the environment, and reads, replaces, appends to and locks
 * files through open descriptors. Reads pass through open_regular_detail, which checks the opened
 * file itself, and then read_to_end, which applies the size limit. Replacement runs through
 * AtomicWriter: open_at creates a temporary file, the pieces go into it, and commit syncs it,
 * renames it and syncs the folder, in that order. Two process-wide atomic hooks let a caller step
 * in after a data sync or before a rename. FileLock holds its lock for as long as it owns its
 * descriptor.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "core/text.hpp"

namespace files {

using core::last_os_error;
using core::os_error;
using core::UniqueFd;

namespace {
// An empty variable counts as unset, so an empty HOME gives the same error as a missing one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

Result<fs::path> home_dir() {
  auto home = env("HOME");
  if (!home) return fail("HOME is not set");
  return fs::path(*home);
}

namespace {
// $`variable` when it is an absolute path, else `fallback` in the home folder.
Result<fs::path> xdg_home(const char* variable, const char* fallback) {
  // A relative value is ignored rather than resolved: XDG_DATA_HOME=data still gives
  // ~/.local/share. HOME is consulted only after this, so an absolute value works even without it.
  if (auto xdg = env(variable); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fallback;
}

// Hands a failed base on unchanged, so the caller sees the error text of the lookup that failed.
Result<fs::path> app_dir_in(Result<fs::path> base) {
  if (!base) return base;
  return *base / kAppIdentifier;
}
}  // namespace

Result<fs::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> state_home() { return xdg_home("XDG_STATE_HOME", ".local/state"); }
Result<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> app_data_dir() { return app_dir_in(data_home()); }
Result<fs::path> app_config_dir() { return app_dir_in(config_home()); }
Result<fs::path> app_state_dir() { return app_dir_in(state_home()); }
Result<fs::path> app_cache_dir() { return app_dir_in(cache_home()); }

Result<fs::path> log_dir() {
  auto base = app_data_dir();
  if (!base) return base;
  return *base / "logs";
}

Result<fs::path> private_temp_base() {
  fs::path dir;
  // The user id keeps users apart in the shared folder: user 1000 gets /tmp/tessivar-desktop-1000.
  if (auto rt = env("XDG_RUNTIME_DIR"); rt && fs::path(*rt).is_absolute())
    dir = fs::path(*rt) / kProgramName;
  else
    dir = fs::path("/tmp") / (std::string(kProgramName) + "-" + std::to_string(::getuid()));
  // The base must be ours and private; a folder planted by someone else in a
  // shared location is refused rather than used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create private temporary folder " + dir.string() + ": " + last_os_error());
  // EEXIST says nothing about what stands at the name. lstat looks at the name itself, so a
  // symbolic link fails the folder check even when it leads to a folder of this user.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail("inspect " + dir.string() + ": " + last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("private temporary folder " + dir.string() + " is not a folder owned by this user");
  // The mode is touched only after ownership is established. A folder found with 0755, for
  // example, is narrowed to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("secure " + dir.string() + ": " + last_os_error());
  return dir;
}

Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + os_error(ec.value()));
  // Only the last folder is narrowed, also when it existed before. Parents made by
  // create_directories get the default mode less the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("secure " + dir.string() + ": " + last_os_error());
  return {};
}

// Tries the deepest folder first and climbs only on ENOENT. For a/b/c where only a exists, c
// fails, the recursive call makes b, and then c is tried again.
Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return fail(os_error(ENOENT));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    // stat follows links, so a link to a folder is accepted here, while a file or a dangling link
    // is an error.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  if (err != ENOENT) return fail(os_error(err));
  fs::path parent = dir.parent_path();
  // Ends the recursion: the root is its own parent, and a single relative name such as "logs" has
  // an empty one.
  if (parent == dir || parent.empty()) return fail(os_error(err));
  TRY_STATUS(create_private_dirs(parent));
  // Another process may have made the folder since the first attempt, so EEXIST is no failure
  // here.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(last_os_error());
}

bool is_regular_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Carries errno beside the text so that the _if_exists functions can tell a missing path from
// other failures. When err is set, fd is empty.
struct RegularOpen {
  UniqueFd fd;
  int err = 0;  // errno of the failed open, 0 when the open worked
  std::string text;
};

RegularOpen open_regular_detail(const fs::path& path, Links links) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::NoFollow) flags |= O_NOFOLLOW;
  RegularOpen r;
  r.fd = UniqueFd(::open(path.c_str(), flags));
  if (!r.fd) {
    // errno is saved before the text is built, because later calls may overwrite it.
    r.err = errno;
    // O_NOFOLLOW reports a link at the last component as ELOOP.
    r.text = r.err == ELOOP && links == Links::NoFollow ? std::string("not a regular file") : os_error(r.err);
    return r;
  }
  struct stat st{};
  if (::fstat(r.fd.get(), &st) != 0) {
    r.err = errno;
    r.text = os_error(r.err);
    r.fd.reset();
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    // No system call failed here, so a code is supplied. It must not be ENOENT or ENOTDIR, or a
    // folder at the path would be reported as missing by the _if_exists functions.
    r.err = EINVAL;
    r.text = "not a regular file";
    r.fd.reset();
  }
  return r;
}
}  // namespace

Result<UniqueFd> open_regular(const fs::path& path, Links links) {
  auto r = open_regular_detail(path, links);
  if (!r.fd) return fail(std::move(r.text));
  return std::move(r.fd);
}

Result<std::optional<UniqueFd>> open_regular_if_exists(const fs::path& path, Links links) {
  auto r = open_regular_detail(path, links);
  if (!r.fd) {
    // ENOTDIR means that a part before the last is not a folder, so nothing can exist at the path.
    // With Links::Follow a dangling link also ends here, as ENOENT.
    if (r.err == ENOENT || r.err == ENOTDIR) return std::optional<UniqueFd>();
    return fail(std::move(r.text));
  }
  return std::optional<UniqueFd>(std::move(r.fd));
}

Result<std::string> read_file(const fs::path& path) { return read_regular(path, SIZE_MAX, Links::Follow); }

Result<std::string> read_regular(const fs::path& path, size_t max_bytes, Links links) {
  auto fd = open_regular(path, links);
  if (!fd) return fail(fd.error());
  return read_to_end(fd->get(), max_bytes);
}

Result<std::optional<std::string>> read_regular_if_exists(const fs::path& path, size_t max_bytes, Links links) {
  auto r = open_regular_detail(path, links);
  if (!r.fd) {
    if (r.err == ENOENT || r.err == ENOTDIR) return std::optional<std::string>();
    return fail(std::move(r.text));
  }
  // An empty file gives an empty string, which stays distinct from the nullopt of a missing one.
  auto bytes = read_to_end(r.fd.get(), max_bytes);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

Result<fs::path> real_path(const fs::path& path) {
  // realpath with a null buffer allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(core::last_os_error());
  return fs::path(resolved.get());
}

std::optional<std::string> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink cuts a long target without an error, so a completely filled buffer is treated as a
  // failure. The extra byte lets a target of exactly PATH_MAX bytes still count as whole.
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  // The kernel's text is returned as it stands: for an unlinked file it ends in " (deleted)".
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> read_to_end(int fd, size_t max_bytes) {
  constexpr size_t kChunk = 65536;
  std::string out;
  struct stat st{};
  // The size is only a hint, since files under /proc report 0 and a file may grow. One byte more
  // than the size is reserved for the read that finds the end; taking the minimum with max_bytes -
  // 1 first keeps that addition from overflowing at SIZE_MAX.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes - 1) + 1));
  while (out.size() <= max_bytes) {
    size_t room = max_bytes - out.size();  // still within the limit
    // Near the limit one byte beyond it is asked for, which is how a caller learns that there was
    // more. With a limit of 10 the result holds at most 11 bytes.
    size_t want = room >= kChunk ? kChunk : room + 1;
    size_t held = out.size();
    // Within the room reserved for the file's size, so that the read that
    // finds its end does not move all that was read into a larger buffer.
    if (out.capacity() > held) want = std::min(want, out.capacity() - held);
    out.resize(held + want);
    ssize_t n = ::read(fd, out.data() + held, want);
    if (n < 0) {
      // The string was grown before the read, so it is cut back to the bytes that really arrived,
      // here and after a successful read.
      out.resize(held);
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    out.resize(held + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Status sync_dir(const fs::path& dir) {
  // An empty path stands for the current folder, since parent_path() of a bare file name is empty.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  return {};
}

namespace {
std::atomic<void (*)(int)> after_data_sync_hook{nullptr};
}  // namespace

Status write_synced(int fd, std::string_view bytes) {
  if (!core::write_all(fd, bytes.data(), bytes.size())) return fail(last_os_error());
  // fdatasync also covers a changed file size, which is needed to read appended data back, but may
  // leave out details such as the modification time.
  if (::fdatasync(fd) != 0) return fail(last_os_error());
  if (auto hook = after_data_sync_hook.load()) hook(fd);
  return {};
}

void set_after_data_sync_hook(void (*hook)(int fd)) { after_data_sync_hook.store(hook); }

namespace {
std::atomic<void (*)()> before_rename_hook{nullptr};

// ".<name>.tmp-<12 hex digits>", the form remove_stale_temporaries knows.
// The digits come from the kernel's random source itself rather than the
// crypto library, so that a small program using files (the sandbox launcher)
// need not load that library.
std::string temporary_name(const std::string& name) {
  char bytes[6];
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all six
  // are filled; they become the twelve hex digits.
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) core::panic("secure random source failed");
    got += static_cast<size_t>(n);
  }
  return "." + name + ".tmp-" + text::hex_lower(std::string_view(bytes, sizeof bytes));
}
}  // namespace

size_t remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  fs::path dir = path.parent_path();
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* listing = ::fdopendir(dir_fd);
  // fdopendir takes over the descriptor only on success, so the failure path closes it by hand.
  if (!listing) {
    ::close(dir_fd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // For notes.json the prefix ".notes.json.tmp-" has 16 characters, so only names of 28 pass.
    // Checking the length first also keeps the substr below in range.
    if (name.size() != prefix.size() + 12 || !name.starts_with(prefix)) continue;
    if (!text::is_lower_hex(name.substr(prefix.size()))) continue;
    struct stat st{};
    // The look and the removal both go through dir_fd, so they stay in the folder that was listed
    // even if its path changes meanwhile.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes dir_fd
  return removed;
}

std::string journal_copy_name(std::string_view journal, int number) {
  // Number 0 ends the name in "00" and 31 in "1f". The cast keeps the low byte alone, so numbers
  // 256 apart would share a name.
  const unsigned char byte = static_cast<unsigned char>(number);
  return "." + std::string(journal) + ".tessivar-" +
         text::hex_lower(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

// Looks at the name, opens it, locks it and looks again. Between the first look and the lock the
// name may have passed to another file; the comparison of device and inode catches that.
bool remove_unheld_copy(int dir_fd, const std::string& name) {
  struct stat named {
  }, held{};
  // Checked before the open as well, because merely opening a device can have effects.
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid())
    return false;
  // Open for writing where it may be: an NFS client takes an exclusive
  // flock as a write lock, which it refuses on a read-only descriptor.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd copy(::openat(dir_fd, name.c_str(), O_RDWR | kFlags));
  if (!copy) copy = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | kFlags));
  // LOCK_NB turns a held lock into an immediate refusal, so a copy whose maker still runs stays
  // where it is and the caller does not wait.
  if (!copy || ::fstat(copy.get(), &held) != 0 || !S_ISREG(held.st_mode) || ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0)
    return false;
  // Still the file locked here: no maker takes a name while a file stands
  // at it, so none can until it is removed.
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return false;
  // The lock is still held during the removal; it goes when `copy` closes on return.
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

void remove_unheld_journal_copies(int dir_fd, std::string_view journal) {
  for (int number = 0; number < kJournalCopyNames; ++number)
    (void)remove_unheld_copy(dir_fd, journal_copy_name(journal, number));
}

void set_before_rename_hook(void (*hook)()) { before_rename_hook.store(hook); }

std::expected<AtomicWriter, WriteError> AtomicWriter::open(const fs::path& path, mode_t mode) {
  fs::path dir = path.parent_path();
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(WriteError{WriteStep::Write, last_os_error()});
  auto writer = open_at(dir_fd.get(), path.filename().string(), mode);
  // open_at only borrows the folder's descriptor. Handing its owner to the writer keeps the folder
  // open until the rename or the removal of the temporary.
  if (writer) writer->own_dir_ = std::move(dir_fd);
  return writer;
}

std::expected<AtomicWriter, WriteError> AtomicWriter::open_via(const fs::path& temp_dir, const fs::path& path,
                                                               mode_t mode) {
  fs::path dir = path.parent_path();
  // Opened before the temporary is made, so a missing target folder fails without leaving anything
  // to remove.
  UniqueFd target_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_fd) return std::unexpected(WriteError{WriteStep::Write, last_os_error()});
  auto writer = open(temp_dir / path.filename(), mode);
  if (writer) {
    // open has pointed both folders at temp_dir. Only the rename target and its sync are
    // redirected; removal of the temporary still uses temp_dir. If the two folders are on
    // different file systems, the rename in commit fails with EXDEV, as step Replace.
    writer->target_dir_fd_ = target_fd.get();
    writer->own_target_dir_ = std::move(target_fd);
  }
  return writer;
}

// The temporary sibling is created inside the open folder without following a
// link, and renamed over the name in the same folder, so a link or hard link
// planted at the name is replaced, never written through.
std::expected<AtomicWriter, WriteError> AtomicWriter::open_at(int dir_fd, const std::string& name, mode_t mode) {
  std::string tmp = temporary_name(name);
  // O_EXCL fails when anything, even a dangling link, already bears the name, so the file written
  // to is a new one.
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(WriteError{WriteStep::Write, last_os_error()});
  AtomicWriter writer(dir_fd, name, std::move(tmp), std::move(fd));
  // The umask may have narrowed the mode; the file ends with exactly `mode`.
  if (::fchmod(writer.fd_.get(), mode) != 0) {
    // The text is taken first, since removing the sibling may change errno.
    std::string err = last_os_error();
    writer.give_up(err);
    return std::unexpected(WriteError{WriteStep::Write, std::move(err)});
  }
  return writer;
}

AtomicWriter::AtomicWriter(int dir_fd, std::string name, std::string tmp, UniqueFd fd)
    : dir_fd_(dir_fd), target_dir_fd_(dir_fd), name_(std::move(name)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

// tmp_ is exchanged for an empty string because the content of a moved-from string is unspecified.
// A name left behind would make the old object's destructor remove the file this one is still
// writing.
AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : own_dir_(std::move(other.own_dir_)),
      dir_fd_(other.dir_fd_),
      own_target_dir_(std::move(other.own_target_dir_)),
      target_dir_fd_(other.target_dir_fd_),
      name_(std::move(other.name_)),
      tmp_(std::exchange(other.tmp_, std::string())),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      error_(std::move(other.error_)) {}

AtomicWriter::~AtomicWriter() { remove_sibling(); }

// May run more than once: the cleared tmp_ marks that nothing is left to remove, so the destructor
// does nothing more after give_up or commit.
void AtomicWriter::remove_sibling() {
  fd_.reset();
  if (!tmp_.empty()) ::unlinkat(dir_fd_, tmp_.c_str(), 0);
  tmp_.clear();
}

void AtomicWriter::give_up(std::string error) {
  remove_sibling();
  // A fresh string lets go of the buffer's memory, which clear() would normally keep. The first
  // error is the one kept for commit.
  buffer_ = std::string();
  if (!error_) error_ = std::move(error);
}

// On failure give_up replaces buffer_, so a view of it passed in here must not be used after a
// false answer.
bool AtomicWriter::write_out(std::string_view bytes) {
  if (error_) return false;
  if (!core::write_all(fd_.get(), bytes.data(), bytes.size())) {
    give_up(last_os_error());
    return false;
  }
  written_ += bytes.size();
  return true;
}

bool AtomicWriter::write(std::string_view bytes) {
  if (error_) return false;
  // kChunk is 1048576. With 600000 bytes held, a piece of 400000 is only appended; a further
  // 100000 would make 1100000, so the held 1000000 go out first and the new piece follows
  // directly.
  if (buffer_.size() + bytes.size() < kChunk) {
    buffer_.append(bytes);
    return true;
  }
  // A piece that fills the buffer goes out after what is held, straight from
  // where it is: a whole text given at once is never copied.
  if (!buffer_.empty()) {
    if (!write_out(buffer_)) return false;
    buffer_.clear();
  }
  return write_out(bytes);
}

bool AtomicWriter::spill() {
  if (error_) return false;
  // The producer appends without a check, so the buffer can exceed kChunk by the size of its last
  // append. Everything held goes out at once, and clear() normally keeps the allocation for the
  // next round.
  if (buffer_.size() < kChunk) return true;
  if (!write_out(buffer_)) return false;
  buffer_.clear();
  return true;
}

// The content is synced before the rename, as otherwise a power cut could leave the name on an
// incomplete file. Each step is skipped once error_ is set, so the first failure is what the
// caller gets.
std::expected<void, WriteError> AtomicWriter::commit(std::string_view last) {
  auto failed = [](WriteStep step, std::string err) { return std::unexpected(WriteError{step, std::move(err)}); };
  if (!error_ && !buffer_.empty() && write_out(buffer_)) buffer_.clear();
  if (!error_ && !last.empty()) write_out(last);
  if (!error_ && ::fsync(fd_.get()) != 0) give_up(last_os_error());
  if (error_) return failed(WriteStep::Write, *error_);
  fd_.reset();
  if (auto hook = before_rename_hook.load()) hook();
  // Emptying tmp_ ends the destructor's duty to remove the sibling: after the rename the name is
  // gone, and a failed rename is cleaned up right here.
  std::string tmp = std::exchange(tmp_, std::string());
  if (::renameat(dir_fd_, tmp.c_str(), target_dir_fd_, name_.c_str()) != 0) {
    std::string err = last_os_error();
    ::unlinkat(dir_fd_, tmp.c_str(), 0);
    return failed(WriteStep::Replace, err);
  }
  // At this point the new content already stands at the name. Step Replace therefore does not tell
  // the caller whether the old or the new file is there.
  if (::fsync(target_dir_fd_) != 0) return failed(WriteStep::Replace, last_os_error());
  return {};
}

namespace {
// Takes the writer by value, so a failed commit leaves no sibling open beyond this call. The bytes
// go in as the last piece and bypass the buffer.
std::expected<void, WriteError> write_whole(std::expected<AtomicWriter, WriteError> writer, std::string_view bytes) {
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->commit(bytes);
}
}  // namespace

std::expected<void, WriteError> write_atomic_steps(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_whole(AtomicWriter::open(path, mode), bytes);
}

Status write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode) {
  auto written = write_whole(AtomicWriter::open_at(dir_fd, name, mode), bytes);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto written = write_atomic_steps(path, bytes, mode);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

Status write_private_nofollow(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_os_error());
  // The mode given to open applies only to a new file. An existing one is narrowed here, before
  // the new bytes go in. The file is rewritten in place, so a failed write leaves it partial,
  // unlike write_atomic.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_os_error());
  if (!core::write_all(fd.get(), bytes.data(), bytes.size())) return fail(last_os_error());
  return {};
}

Result<UniqueFd> write_nofollow(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return fail(last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  // A FIFO that has a reader opens without an error, so the type is checked on the descriptor
  // before a byte is written.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (!core::write_all(fd.get(), bytes.data(), bytes.size())) return fail(last_os_error());
  return fd;
}

Result<UniqueFd> open_append_private(const fs::path& path) {
  // O_APPEND moves to the current end with each write, so bytes added by another process meanwhile
  // are not overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  // A link at the last component (ELOOP), or a FIFO without a reader
  // (ENXIO), is refused as it stands.
  if (!fd) return fail(errno == ELOOP || errno == ENXIO ? std::string("not a regular file") : last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Skips the call when the mode is already right. An existing file with 0644 becomes 0600 before
  // the descriptor is handed out.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fail(last_os_error());
  return fd;
}

Status append_private(const fs::path& path, std::string_view bytes) {
  auto fd = open_append_private(path);
  if (!fd) return fail(fd.error());
  if (!core::write_all(fd->get(), bytes.data(), bytes.size())) return fail(last_os_error());
  return {};
}

namespace {
// The content is neither read nor truncated, as only the file's identity counts. Deleting a lock
// file in use would let a second holder lock a new file under the same name.
Result<UniqueFd> open_lock_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error());
  return fd;
}
}  // namespace

std::expected<FileLock, FileLock::Error> FileLock::exclusive_steps(const fs::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(Error{Step::Open, fd.error()});
  // Waits without a time limit; a signal that interrupts the wait starts it again.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(Error{Step::Lock, last_os_error()});
  }
  // flock belongs to the open file description, and each call opens its own. That is why two
  // holders in one process exclude each other and closing the descriptor releases the lock.
  return FileLock(std::move(*fd));
}

Result<FileLock> FileLock::exclusive(const fs::path& path) {
  auto lock = exclusive_steps(path);
  if (!lock) return fail(std::move(lock.error().text));
  return std::move(*lock);
}

Result<std::optional<FileLock>> FileLock::try_exclusive(const fs::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is an ordinary answer, not an error; the descriptor opened here closes
    // on return.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return fail(last_os_error());
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace files
