#include "sandbox/file_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/files.hpp"
#include "sandbox/filter_program.hpp"
#include "sandbox/landlock.hpp"

// Newer than the system headers may be; the values are the kernel's ABI.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif
#ifndef RENAME_WHITEOUT
#define RENAME_WHITEOUT (1 << 2)
#endif

namespace sandbox {

namespace {

void say(const std::string& line) {
  std::string text = "tessivar-sandbox: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The bits of an opening that write to a file or may make one.
constexpr uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// What the filter hands over: each opening that writes (its flags in the
// argument given), and every removal, every link and node made, every
// address bound and every opening whose flags a filter cannot see; with
// journals, every sync and truncation of a file.
struct Watched {
  long nr;
  int flags_arg;  // -1: every call
};

constexpr Watched kWatched[] = {
    {SYS_openat, 2}, {SYS_openat2, -1}, {SYS_unlinkat, -1}, {SYS_symlinkat, -1}, {SYS_mknodat, -1}, {SYS_bind, -1},
#ifdef SYS_open
    {SYS_open, 1},   {SYS_creat, -1},   {SYS_unlink, -1},   {SYS_symlink, -1},   {SYS_mknod, -1},
#endif
};

constexpr long kJournalWatched[] = {SYS_fsync, SYS_fdatasync, SYS_ftruncate};

// What opens a file to other users: the special bits, and writing for the
// group or for others.
constexpr mode_t kOpenToOthers = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

// The eight bytes that end an SQLite journal's super-journal record (and
// begin each journal header).
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

}  // namespace

bool is_journal_place(std::string_view name) { return name.size() > 8 && name.ends_with("-journal"); }

int first_journal_slot() {
  // Room for a few journals above the first slot, or every file's syncs.
  constexpr rlim_t kRoom = 16;
  rlimit open{};
  if (::getrlimit(RLIMIT_NOFILE, &open) != 0) return 0;
  return open.rlim_cur >= kFirstJournalSlot + kRoom ? kFirstJournalSlot : 0;
}

Result<core::UniqueFd> install_file_place_filter(bool journals, int journal_slot) {
  if (kNativeArch == 0) return fail("no system call filter for this architecture");
  FilterProgram program;
  const auto go_on = program.label(), hand_over = program.label(), refuse = program.label(), renamed = program.label(),
             journal_slots = program.label();
  program.load(offsetof(seccomp_data, arch));
  // Another table's calls: the other filter ends the process for them.
  program.jump(BPF_JEQ, kNativeArch, FilterProgram::kNext, go_on);
  program.load(offsetof(seccomp_data, nr));
  std::vector<FilterProgram::Label> checks;
  for (const Watched& w : kWatched) {
    checks.push_back(w.flags_arg < 0 ? hand_over : program.label());
    program.jump(BPF_JEQ, static_cast<uint32_t>(w.nr), checks.back());
  }
  if (journals)
    for (long nr : kJournalWatched)
      program.jump(BPF_JEQ, static_cast<uint32_t>(nr), journal_slot <= 0 ? hand_over : journal_slots);
  program.jump(BPF_JEQ, SYS_renameat2, renamed);
  program.give(SECCOMP_RET_ALLOW);
  if (journals && journal_slot > 0) {
    // A sync or truncation of a descriptor among the journals' (the kernel
    // takes its low word).
    program.place(journal_slots);
    program.load_arg(0);
    program.jump(BPF_JGE, static_cast<uint32_t>(journal_slot), hand_over, go_on);
  }
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    if (kWatched[i].flags_arg < 0) continue;
    program.place(checks[i]);
    program.load_arg(kWatched[i].flags_arg);
    program.jump(BPF_JSET, kWriting, hand_over, go_on);
  }
  // A rename that leaves a whiteout in the place of what it moved.
  program.place(renamed);
  program.load_arg(4);
  program.jump(BPF_JSET, RENAME_WHITEOUT, refuse, go_on);
  program.place(go_on);
  program.give(SECCOMP_RET_ALLOW);
  program.place(hand_over);
  program.give(SECCOMP_RET_USER_NOTIF);
  program.place(refuse);
  program.give(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  std::vector<sock_filter> code = program.finish();
  sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
  const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (fd < 0) return fail("hand the program's file places to the launcher: " + core::last_os_error());
  return core::UniqueFd(static_cast<int>(fd));
}

namespace {

// Reads at most `size` bytes at `address` in process `pid`: fewer where its
// memory ends, none where it cannot be read.
size_t read_remote(pid_t pid, uint64_t address, char* into, size_t size) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // A range that reaches unmapped memory is read up to the page where it
  // stops: one piece per page, as the kernel reads no piece in part.
  iovec remote[2];
  size_t pieces = 0;
  for (uint64_t at = address, left = size; left > 0 && pieces < 2; ++pieces) {
    const uint64_t in_page = std::min<uint64_t>(left, page - at % page);
    remote[pieces] = {reinterpret_cast<void*>(at), in_page};
    at += in_page;
    left -= in_page;
  }
  iovec local{into, size};
  const ssize_t n = ::process_vm_readv(pid, &local, 1, remote, pieces, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// The path at `address`, when it ends within PATH_MAX bytes. Most paths end
// in the page they begin in, which is read first.
std::optional<std::string> remote_path(pid_t pid, uint64_t address) {
  char buf[PATH_MAX];
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const size_t first = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), page - address % page));
  size_t n = read_remote(pid, address, buf, first);
  const void* end = std::memchr(buf, '\0', n);
  if (!end && n == first && first < sizeof(buf)) {
    n += read_remote(pid, address + first, buf + first, sizeof(buf) - first);
    end = std::memchr(buf, '\0', n);
  }
  if (!end) return std::nullopt;
  return std::string(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
}

// What a handed-over call asks.
struct Asked {
  enum class What { Open, Remove, Link, Node, Bind, Sync, Truncate } what = What::Open;
  int dirfd = AT_FDCWD;  // for Sync, Truncate and Bind: the descriptor
  uint64_t path = 0;     // for Bind: the address
  uint64_t flags = 0;    // for Truncate: the length; for Bind: the address's length
  uint64_t mode = 0;
  uint64_t target = 0;  // what a link leads to; a node's device
};

std::optional<Asked> asked_by(const seccomp_notif& call) {
  using What = Asked::What;
  const auto& a = call.data.args;
  switch (call.data.nr) {
    case SYS_openat: return Asked{What::Open, static_cast<int>(a[0]), a[1], a[2], a[3]};
    case SYS_unlinkat:
      if (a[2] & AT_REMOVEDIR) return std::nullopt;
      return Asked{What::Remove, static_cast<int>(a[0]), a[1]};
    case SYS_symlinkat: return Asked{What::Link, static_cast<int>(a[1]), a[2], 0, 0, a[0]};
    case SYS_mknodat: return Asked{What::Node, static_cast<int>(a[0]), a[1], 0, a[2], a[3]};
    case SYS_bind: return Asked{What::Bind, static_cast<int>(a[0]), a[1], a[2]};
    case SYS_fsync:
    case SYS_fdatasync: return Asked{What::Sync, static_cast<int>(a[0])};
    case SYS_ftruncate: return Asked{What::Truncate, static_cast<int>(a[0]), 0, a[1]};
    case SYS_openat2: {
      open_how how{};
      if (a[3] < sizeof(how) ||
          read_remote(static_cast<pid_t>(call.pid), a[2], reinterpret_cast<char*>(&how), sizeof(how)) != sizeof(how) ||
          how.resolve != 0)
        return std::nullopt;
      return Asked{What::Open, static_cast<int>(a[0]), a[1], how.flags, how.mode};
    }
#ifdef SYS_open
    case SYS_open: return Asked{What::Open, AT_FDCWD, a[0], a[1], a[2]};
    case SYS_creat: return Asked{What::Open, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, a[1]};
    case SYS_unlink: return Asked{What::Remove, AT_FDCWD, a[0]};
    case SYS_symlink: return Asked{What::Link, AT_FDCWD, a[1], 0, 0, a[0]};
    case SYS_mknod: return Asked{What::Node, AT_FDCWD, a[0], 0, a[1], a[2]};
#endif
  }
  return std::nullopt;
}

// The folder a path names an entry of, looked up as the kernel would for
// the caller `pid`, in its own view (its root and its working folder, in
// whatever mounts it made), and the entry's name; nothing when it cannot be
// looked up so.
core::UniqueFd parent_named(pid_t pid, int dirfd, const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string where = path.starts_with('/') ? proc + "/root"
                            : dirfd == AT_FDCWD   ? proc + "/cwd"
                                                  : proc + "/fd/" + std::to_string(dirfd);
  core::UniqueFd base(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return {};
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // An absolute path is looked up from the caller's root, as the kernel
  // does, not from this side's.
  const std::string inside = dir.starts_with('/') ? "." + dir : dir;
  return core::UniqueFd(::openat(base.get(), inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A number its status gives for process `pid`, in `base`.
std::optional<unsigned long> status_number(pid_t pid, std::string_view field, int base) {
  auto status = files::read_regular("/proc/" + std::to_string(pid) + "/status", 1 << 16, files::Links::Follow);
  if (!status) return std::nullopt;
  const std::string key = "\n" + std::string(field) + ":\t";
  const size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoul(status->c_str() + at + key.size(), nullptr, base);
}

// The process's file-creation mask, as its status gives it.
mode_t umask_of(pid_t pid) {
  const auto mask = status_number(pid, "Umask", 8);
  return mask ? static_cast<mode_t>(*mask & 0777) : 022;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The file the caller `pid` holds as descriptor `fd`, as it stands.
std::optional<Identity> held_by(pid_t pid, int fd) {
  struct stat st{};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The descriptors process `pid` holds, in order; or the error that kept
// them from being listed.
std::expected<std::vector<int>, int> descriptors_of(pid_t pid) {
  const std::string listed = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(listed.c_str());
  if (!listing) return std::unexpected(-errno);
  std::vector<int> held;
  while (const dirent* entry = ::readdir(listing)) {
    int fd = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, fd).ptr == end && entry->d_name != end) held.push_back(fd);
  }
  ::closedir(listing);
  std::sort(held.begin(), held.end());
  return held;
}

// The mounts of this side's view (made by the host, bubblewrap and the
// launcher), by their numbers.
std::vector<uint64_t> mounts_in_view() {
  std::vector<uint64_t> ids;
  auto table = files::read_regular("/proc/self/mountinfo", 64 << 20, files::Links::Follow);
  if (!table) return ids;
  for (size_t at = 0; at < table->size();) {
    ids.push_back(std::strtoull(table->c_str() + at, nullptr, 10));
    const size_t end = table->find('\n', at);
    at = end == std::string::npos ? table->size() : end + 1;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whether the folder `fd` is the root of a mount that is not one of
// `view` (a mount the program made, in a namespace of its own, where its
// copies of every mount are new too); so too where the kernel cannot say
// (older than 5.8, which has no user notification to act on).
bool foreign_mount_root(int fd, const std::vector<uint64_t>& view) {
  struct statx st{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) return true;
  if (!(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(st.stx_mask & STATX_MNT_ID)) return true;
  return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) && !std::binary_search(view.begin(), view.end(), st.stx_mnt_id);
}

// The folders at `paths`, as this side sees them; those missing or a link
// left out.
std::vector<Identity> folders_at(const std::vector<std::string>& paths) {
  std::vector<Identity> found;
  for (const std::string& path : paths) {
    core::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) found.push_back(identity_of(fd.get()));
  }
  return found;
}

// What a file's status says of it, to tell whether another has written or
// replaced it since.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // Seconds and nanoseconds apart: their product in nanoseconds passes
  // what 64 bits hold in 2262.
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// Copies the bytes [at, end) of `from` to the same place in `to`: in the
// file system where it can (a shared copy of the blocks, where it shares
// them), through this side's memory where it cannot. A file that ends
// sooner (cut meanwhile) is copied as far as it goes. 0, or the error.
int copy_range(int from, int to, off_t at, off_t end) {
  loff_t in = at, out = at;
  while (in < end) {
    const ssize_t n =
        ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<off_t>(end - in, 1 << 30)), 0);
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
  }
  char buf[1 << 16];
  for (off_t off = in; off < end;) {
    const ssize_t n = ::pread(from, buf, static_cast<size_t>(std::min<off_t>(sizeof(buf), end - off)), off);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (::lseek(to, off, SEEK_SET) != off || !core::write_all(to, buf, static_cast<size_t>(n))) return -errno;
    off += n;
  }
  return 0;
}

// Copies all of `from` into `to`, an empty file, its holes left holes: a
// file lengthened without being written (a cut to a larger size) costs the
// disk nothing, in the copy either. 0, or the error.
int copy_whole(int from, int to) {
  struct stat st{};
  if (::fstat(from, &st) != 0) return -errno;
  const off_t size = st.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) data = at;                // no holes known: all of it
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (data >= hole) break;
    if (const int copied = copy_range(from, to, data, hole); copied != 0) return copied;
    at = hole;
  }
  return ::ftruncate(to, size) == 0 ? 0 : -errno;
}

// What the program is told of a copy of its journal that failed: that the
// disk (or the user's quota) is full, as its own writes there would be
// told; any other failure is an I/O error of the journal's.
int copy_failure(int error) { return error == -ENOSPC || error == -EDQUOT ? error : -EIO; }

// The program's own SQLite journal at a journal place (see file_places.hpp).
struct Journal {
  size_t folder = 0;  // in the server's folders
  std::string name;
  // The program's journal, an unnamed file; none until it opens one.
  core::UniqueFd file;
  Identity identity;
  mode_t mode = 0600;
  // The host's journal as this side last left it; none where it has left
  // none since the program's journal was made.
  std::optional<Stamp> left;
};

// Binds sockets for the program as the program would be let bind them: on
// a thread of this side's, made at the first bind and kept while it lives,
// that holds no capability (a port below 1024 stays refused) and, where the
// kernel has network rules, Landlock's rule for the program's binds (this
// side's other threads read the program's memory, which a Landlock domain
// of theirs would forbid).
class Binder {
 public:
  Binder() = default;
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;
  // The thread ends with the server that owns it, whenever that ends.
  ~Binder() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // From the serving thread, one bind at a time: 0 or the error to answer.
  int bind(int socket, const sockaddr_storage& address, socklen_t length) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        broken_ = true;
      }
    }
    if (broken_) return -EAGAIN;
    job_ = Job{socket, &address, length};
    done_.reset();
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_.has_value(); });
    return *done_;
  }

 private:
  struct Job {
    int socket;
    const sockaddr_storage* address;
    socklen_t length;
  };

  void serve() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    // Not confined as the program is: no bind of its is made then.
    const bool confined = ::syscall(SYS_capset, &header, none) == 0 && forbid_tcp_binds_to_this_thread();
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return job_.has_value() || ending_; });
      if (ending_) return;
      const Job job = *job_;
      job_.reset();
      int result = -EACCES;
      if (confined)
        result = ::bind(job.socket, reinterpret_cast<const sockaddr*>(job.address), job.length) == 0 ? 0 : -errno;
      done_ = result;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;
  std::optional<int> done_;
  bool started_ = false;
  bool broken_ = false;
  bool ending_ = false;
  std::thread thread_;
};

class Server {
 public:
  Server(core::UniqueFd listener, std::vector<FilePlaceFolder> folders, const LinkRules& links, int journal_slot)
      : listener_(std::move(listener)),
        journal_slot_(std::max(journal_slot, 0)),
        folders_(std::move(folders)),
        writable_(folders_at(links.writable)),
        link_free_(folders_at(links.link_free)),
        view_(mounts_in_view()) {
    for (size_t i = 0; i < folders_.size(); ++i) {
      identities_.push_back(identity_of(folders_[i].folder.get()));
      for (const std::string& name : folders_[i].names)
        if (is_journal_place(name)) {
          // What launchers ended while they made a copy left there.
          files::remove_unheld_journal_copies(folders_[i].folder.get(), name);
          Journal journal;
          journal.folder = i;
          journal.name = name;
          journals_.push_back(std::move(journal));
        }
    }
  }

  void run() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
      return say("serve the program's file places: " + core::last_os_error());
    // The program waits for each answer: let the kernel switch straight to
    // this side and back (Linux 6.6; older ones wake it as usual).
    (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
    std::vector<char> call_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answer_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    // Waits in the receive itself, for the rest of the run: this side ends
    // with the program, and a thread left waiting here ends with it.
    while (true) {
      std::fill(call_buf.begin(), call_buf.end(), 0);
      auto* call = reinterpret_cast<seccomp_notif*>(call_buf.data());
      if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;  // the caller went meanwhile
        return say("serve the program's file places: " + core::last_os_error());
      }
      std::fill(answer_buf.begin(), answer_buf.end(), 0);
      auto* answer = reinterpret_cast<seccomp_notif_resp*>(answer_buf.data());
      answer->id = call->id;
      const Done done = act(*call, *answer);
      if (done == Done::Answered) continue;
      if (done == Done::GoOn) answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      // A caller that went meanwhile needs no answer.
      (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
  }

 private:
  // What came of a call: the kernel runs it as it stands, the answer is
  // filled in, or the caller has its answer already (the opened file).
  enum class Done { GoOn, Answer, Answered };

  Done answer_with(seccomp_notif_resp& answer, int error) {
    answer.error = error;
    return Done::Answer;
  }

  // Read from a caller that may have gone meanwhile (and its number been
  // taken by another): no answer is owed then.
  bool gone(const seccomp_notif& call) const {
    return ::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0;
  }

  // Acts on the call when it names a place, a link or node, a socket's
  // name, or the program's journal.
  Done act(const seccomp_notif& call, seccomp_notif_resp& answer) {
    using What = Asked::What;
    const pid_t pid = static_cast<pid_t>(call.pid);
    auto asked = asked_by(call);
    if (!asked) return Done::GoOn;
    switch (asked->what) {
      case What::Sync:
      case What::Truncate: return journal_written(call, *asked, answer);
      case What::Bind: return bind_asked(call, *asked, answer);
      default: break;
    }
    auto path = remote_path(pid, asked->path);
    if (asked->what == What::Link) return make_link(call, *asked, path, answer);
    if (asked->what == What::Node) return make_node(call, *asked, path, answer);
    if (!path) return Done::GoOn;
    std::string name;
    const size_t folder = place_named(pid, *asked, *path, name);
    if (folder == kNone) return Done::GoOn;
    if (gone(call)) return Done::Answered;
    Journal* journal = journal_at(folder, name);
    if (asked->what == What::Remove) {
      if (!journal)
        return answer_with(answer, ::unlinkat(folders_[folder].folder.get(), name.c_str(), 0) == 0 ? 0 : -errno);
      return answer_with(answer, remove_journal(*journal));
    }
    return open_for(call, *asked, folder, journal, name, answer);
  }

  static constexpr size_t kNone = ~size_t{0};

  // The folder of places that `path` (as process `pid` names it) lies in,
  // with the place's name, when that name is one of its places. Where the
  // path's links lead only decides whether the caller gets a place it could
  // ask for anyway.
  size_t place_named(pid_t pid, const Asked& asked, const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < folders_.size(); ++i)
      if (std::find(folders_[i].names.begin(), folders_[i].names.end(), last) != folders_[i].names.end())
        candidates.push_back(i);
    if (candidates.empty()) return kNone;
    core::UniqueFd parent = parent_named(pid, asked.dirfd, path, name);
    if (!parent) return kNone;
    const Identity at = identity_of(parent.get());
    for (size_t i : candidates)
      if (identities_[i] == at) return i;
    return kNone;
  }

  Journal* journal_at(size_t folder, const std::string& name) {
    for (Journal& journal : journals_)
      if (journal.folder == folder && journal.name == name) return &journal;
    return nullptr;
  }

  // Looks up the folder a link or node is to be made in for the caller, as
  // it stands now (a link swapped in meanwhile cannot move it elsewhere):
  // the folder, or the error to answer.
  std::variant<core::UniqueFd, int> folder_to_make_in(pid_t pid, const Asked& asked,
                                                      const std::optional<std::string>& path, std::string& name) {
    if (!path) return -EFAULT;
    core::UniqueFd parent = parent_named(pid, asked.dirfd, *path, name);
    if (!parent) return -ENOENT;
    if (name.empty() || name == "." || name == "..") return name.empty() ? -ENOENT : -EEXIST;
    switch (holder_of(parent.get())) {
      case Holder::LinkFree: return -EPERM;
      case Holder::None: return -EACCES;
      case Holder::Writable: break;
    }
    return parent;
  }

  // Makes a link for the caller, where it may write and not in a folder it
  // shares with the host's tool, which would follow the link to the user's
  // files.
  Done make_link(const seccomp_notif& call, const Asked& asked, const std::optional<std::string>& path,
                 seccomp_notif_resp& answer) {
    const pid_t pid = static_cast<pid_t>(call.pid);
    auto target = remote_path(pid, asked.target);
    if (!target) return answer_with(answer, -EFAULT);
    std::string name;
    auto parent = folder_to_make_in(pid, asked, path, name);
    if (gone(call)) return Done::Answered;
    if (const int* error = std::get_if<int>(&parent)) return answer_with(answer, *error);
    const int at = std::get<core::UniqueFd>(parent).get();
    return answer_with(answer, ::symlinkat(target->c_str(), at, name.c_str()) == 0 ? 0 : -errno);
  }

  // A FIFO, a socket or a whiteout, which the host's tool would block on or
  // be misled by, made as a link is; a regular file, or a device (which the
  // kernel refuses the program), as the kernel makes it.
  Done make_node(const seccomp_notif& call, const Asked& asked, const std::optional<std::string>& path,
                 seccomp_notif_resp& answer) {
    const mode_t type = static_cast<mode_t>(asked.mode) & S_IFMT;
    const bool whiteout = type == S_IFCHR && asked.target == 0;
    if (type != S_IFIFO && type != S_IFSOCK && !whiteout) return Done::GoOn;
    const pid_t pid = static_cast<pid_t>(call.pid);
    std::string name;
    auto parent = folder_to_make_in(pid, asked, path, name);
    if (gone(call)) return Done::Answered;
    if (const int* error = std::get_if<int>(&parent)) return answer_with(answer, *error);
    const mode_t mode = type | (static_cast<mode_t>(asked.mode) & 07777 & ~umask_of(pid));
    const int at = std::get<core::UniqueFd>(parent).get();
    return answer_with(answer, ::mknodat(at, name.c_str(), mode, static_cast<dev_t>(asked.target)) == 0 ? 0 : -errno);
  }

  // The program's binds are made here, on the socket this side takes from
  // it and with this side's copy of the address: what the program changes
  // after the look (its memory, its descriptors) decides nothing. A Unix
  // socket is given no name, in the file system (a node like any other) or
  // abstract, as the program's Unix sockets are connected pairs that a name
  // serves no one.
  Done bind_asked(const seccomp_notif& call, const Asked& asked, seccomp_notif_resp& answer) {
    auto taken = descriptor_of(call, asked.dirfd);
    // Read once, as the kernel would read it (its length a signed int).
    sockaddr_storage address{};
    const int length = static_cast<int>(asked.flags);
    const bool fits = length >= 0 && static_cast<size_t>(length) <= sizeof(address);
    const bool read = fits && read_remote(static_cast<pid_t>(call.pid), asked.path, reinterpret_cast<char*>(&address),
                                          static_cast<size_t>(length)) == static_cast<size_t>(length);
    if (gone(call)) return Done::Answered;
    if (const int* error = std::get_if<int>(&taken)) return answer_with(answer, *error);
    const int socket = std::get<core::UniqueFd>(taken).get();
    int domain = 0;
    socklen_t size = sizeof(domain);
    if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return answer_with(answer, -errno);
    if (domain == AF_UNIX) return answer_with(answer, -EACCES);
    if (!read) return answer_with(answer, fits ? -EFAULT : -EINVAL);
    return answer_with(answer, bind_for_the_program(socket, address, static_cast<socklen_t>(length)));
  }

  // The file the caller holds as `fd`, taken from its own descriptors (its
  // thread's, where the kernel can tell them apart), or the error to
  // answer; never a way for the call to go on unchecked.
  static std::variant<core::UniqueFd, int> descriptor_of(const seccomp_notif& call, int fd) {
    const pid_t pid = static_cast<pid_t>(call.pid);
    core::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, PIDFD_THREAD)));
    if (!process && errno == EINVAL) {
      // Before Linux 6.9 a pidfd is a thread group's, opened by its leader.
      const auto group = status_number(pid, "Tgid", 10);
      process.reset(static_cast<int>(::syscall(SYS_pidfd_open, group ? static_cast<pid_t>(*group) : pid, 0)));
    }
    if (!process) return errno == ENOSYS ? -EPERM : -errno;
    core::UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
    if (!taken) return errno == ENOSYS ? -EPERM : -errno;
    return taken;
  }

  int bind_for_the_program(int socket, const sockaddr_storage& address, socklen_t length) {
    return binder_.bind(socket, address, length);
  }

  enum class Holder { None, Writable, LinkFree };

  // The nearest of the folders the program may write, or of those where it
  // may make no link, at or above the folder `fd`, as the file system holds
  // them: the walk up stops at the root of a mount the program made (which
  // may show any folder anywhere).
  Holder holder_of(int fd) const {
    core::UniqueFd at(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; at && depth < 4096; ++depth) {
      const Identity here = identity_of(at.get());
      if (std::find(link_free_.begin(), link_free_.end(), here) != link_free_.end()) return Holder::LinkFree;
      if (std::find(writable_.begin(), writable_.end(), here) != writable_.end()) return Holder::Writable;
      if (foreign_mount_root(at.get(), view_)) break;
      core::UniqueFd above(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!above || identity_of(above.get()) == here) break;  // the root
      at = std::move(above);
    }
    return Holder::None;
  }

  // Opens the place for the caller, never through a link and only where a
  // regular file stands or none does, and hands it over; for a journal,
  // the program's own.
  Done open_for(const seccomp_notif& call, const Asked& asked, size_t folder_index, Journal* journal,
                const std::string& name, seccomp_notif_resp& answer) {
    const int flags = static_cast<int>(asked.flags);
    // A folder, a bare reference or an unnamed file is none of these
    // places: the kernel refuses it in the read-only folder.
    if (flags & (O_DIRECTORY | O_PATH | __O_TMPFILE)) return Done::GoOn;
    const int dir = folders_[folder_index].folder.get();
    struct stat st{};
    const bool stands = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stands && !S_ISREG(st.st_mode)) return answer_with(answer, S_ISLNK(st.st_mode) ? -ELOOP : -EACCES);
    // Made for no one but the user, whatever the program's mask says (which
    // only a file that may be made needs).
    const bool may_make = (flags & O_CREAT) && (!stands || journal);
    const mode_t mode =
        may_make ? static_cast<mode_t>(asked.mode) & 0777 & ~umask_of(static_cast<pid_t>(call.pid)) & ~kOpenToOthers
                 : 0;
    constexpr int kKept = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | O_SYNC |
                          O_NOATIME | O_DIRECT | O_LARGEFILE | O_NOCTTY;
    core::UniqueFd file;
    if (journal) {
      auto opened = open_journal(*journal, flags, stands, mode);
      if (!opened) return answer_with(answer, opened.error());
      file = std::move(*opened);
    } else {
      file.reset(::openat(dir, name.c_str(), (flags & kKept) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
      if (!file) return answer_with(answer, -errno);
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return answer_with(answer, -EACCES);
      if (!(flags & O_NONBLOCK)) (void)::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    }
    seccomp_notif_addfd add{};
    add.id = call.id;
    add.srcfd = static_cast<uint32_t>(file.get());
    add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
    // A journal at a descriptor of the journals', whose syncs the filter
    // hands over (none free, and its syncs would not be), below the limit
    // the program has at the addition: looked for again where it lowered
    // that limit meanwhile.
    const uint32_t at = journal ? SECCOMP_ADDFD_FLAG_SETFD : 0;
    for (int look = 0;; ++look) {
      if (journal) {
        const auto slot = free_journal_slot(static_cast<pid_t>(call.pid));
        if (!slot) return answer_with(answer, slot.error());
        add.newfd = static_cast<uint32_t>(*slot);
      }
      add.flags = at | SECCOMP_ADDFD_FLAG_SEND;
      if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0 || errno == ENOENT) return Done::Answered;
      if (errno != EBADF || !journal || look == 2) break;
    }
    if (errno != EINVAL) return answer_with(answer, -errno);
    // A kernel that cannot answer with the file: added, then answered.
    add.flags = at;
    const int added = ::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (added < 0) return answer_with(answer, -errno);
    answer.val = added;
    return Done::Answer;
  }

  // A descriptor of the journals' that process `pid` holds no file at,
  // below its limit on open files as it stands now: the highest below 1024
  // where there is one, out of the way of the files the program opens
  // next (the kernel hands out the lowest free), else the lowest above (in
  // a program that raised its limit and holds all those); EMFILE where it
  // has none, or the error that kept it from being looked for.
  std::expected<int, int> free_journal_slot(pid_t pid) const {
    constexpr int kEveryProgramMay = 1024;
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::unexpected(-errno);
    const int end = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    auto held = descriptors_of(pid);
    if (!held) return std::unexpected(held.error());
    const auto free = [&](int fd) { return !std::binary_search(held->begin(), held->end(), fd); };
    const int below = std::min(end, kEveryProgramMay);
    for (int fd = below - 1; fd >= journal_slot_; --fd)
      if (free(fd)) return fd;
    for (int fd = std::max(below, journal_slot_); fd < end; ++fd)
      if (free(fd)) return fd;
    return std::unexpected(-EMFILE);
  }

  // The program's journal at a journal place, opened with the caller's
  // flags. It holds what the host's journal holds where that is not this
  // side's (the user's own SQLite left it, to be rolled back), and what the
  // program wrote where it is.
  std::expected<core::UniqueFd, int> open_journal(Journal& journal, int flags, bool stands, mode_t mode) {
    const int dir = folders_[journal.folder].folder.get();
    // The host's journal, unless it is gone since it was looked at (the
    // user's SQLite removes one it has rolled back).
    core::UniqueFd host;
    struct stat st{};
    if (stands) {
      host.reset(::openat(dir, journal.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!host && errno != ENOENT) return std::unexpected(-errno);
      if (host && (::fstat(host.get(), &st) != 0 || !S_ISREG(st.st_mode))) return std::unexpected(-EACCES);
    }
    // The program's journal stands for the host's while the host's is as
    // this side left it (or none stands, where this side has left none).
    const bool current = journal.file && (host ? journal.left == stamp_of(st) : !journal.left);
    if (current || host) {
      if ((flags & O_CREAT) && (flags & O_EXCL)) return std::unexpected(-EEXIST);
    } else if (!(flags & O_CREAT)) {
      return std::unexpected(-ENOENT);
    }
    if (!current) {
      // Unnamed, beside the host's journal where the file system allows it
      // (its copies then cost least), in memory where it does not; never a
      // file that can be given a name.
      core::UniqueFd own(::openat(dir, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
      if (!own) own.reset(::memfd_create(journal.name.c_str(), MFD_CLOEXEC));
      if (!own) return std::unexpected(-errno);
      journal.left.reset();
      journal.mode = mode;
      if (host) {
        if (const int copied = flags & O_TRUNC ? 0 : copy_whole(host.get(), own.get()); copied != 0)
          return std::unexpected(copy_failure(copied));
        journal.left = stamp_of(st);
        journal.mode = st.st_mode & 0777 & ~kOpenToOthers;
      }
      journal.identity = identity_of(own.get());
      journal.file = std::move(own);
    }
    // An opening of its own, with the caller's access and flags.
    constexpr int kJournalKept = O_ACCMODE | O_TRUNC | O_APPEND | O_NONBLOCK | O_LARGEFILE;
    const std::string self = "/proc/self/fd/" + std::to_string(journal.file.get());
    core::UniqueFd opened(::open(self.c_str(), (flags & kJournalKept) | O_CLOEXEC));
    if (!opened) return std::unexpected(-errno);
    return opened;
  }

  // The program removes its journal: the host's goes, whoever left it.
  int remove_journal(Journal& journal) {
    const bool had = static_cast<bool>(journal.file);
    journal.file.reset();
    journal.left.reset();
    if (::unlinkat(folders_[journal.folder].folder.get(), journal.name.c_str(), 0) == 0) return 0;
    return had && errno == ENOENT ? 0 : -errno;
  }

  // A sync or a truncation of one of the program's journals: the host's
  // journal then holds a copy of it. Any other file's, as the kernel runs it.
  Done journal_written(const seccomp_notif& call, const Asked& asked, seccomp_notif_resp& answer) {
    if (journals_.empty()) return Done::GoOn;
    const auto held = held_by(static_cast<pid_t>(call.pid), asked.dirfd);
    if (!held) return Done::GoOn;
    Journal* journal = nullptr;
    for (Journal& j : journals_)
      if (j.file && j.identity == *held) journal = &j;
    if (!journal) return Done::GoOn;
    if (gone(call)) return Done::Answered;
    if (asked.what == Asked::What::Truncate) {
      if (static_cast<int64_t>(asked.flags) < 0) return answer_with(answer, -EINVAL);
      if (::ftruncate(journal->file.get(), static_cast<off_t>(asked.flags)) != 0) return answer_with(answer, -errno);
    }
    return answer_with(answer, leave_journal(*journal, asked.what == Asked::What::Sync));
  }

  // Puts a copy of the program's journal at the host's name: a fresh file,
  // its super-journal record (if any) made unreadable, synced where the
  // program synced, renamed over what stands there, so that a reader finds
  // the whole old journal or the whole new one, and never written again.
  // The copy has no name until it is whole where the file system allows it
  // (a kill meanwhile leaves nothing), and is locked before it has one, so
  // that no sweep of the copies that launchers ended first left takes it.
  // It is readable and writable by its owner until it is renamed, whatever
  // mode the program gave the journal, so that a sweep can open and lock a
  // copy a launcher ended first left.
  int leave_journal(Journal& journal, bool synced) {
    const int dir = folders_[journal.folder].folder.get();
    const mode_t making = journal.mode | S_IRUSR | S_IWUSR;
    std::string aside;
    core::UniqueFd copy(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, making));
    if (copy && ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return -errno;
    if (!copy) {
      auto named = copy_made_at_a_copy_name(dir, journal.name, making);
      if (!named) return named.error();
      copy = std::move(named->first);
      aside = std::move(named->second);
    }
    int error = 0;
    struct stat st{};
    unsigned char tail[sizeof(kJournalMagic)] = {};
    if (const int copied = copy_whole(journal.file.get(), copy.get()); copied != 0) {
      error = copy_failure(copied);
    } else if (::fstat(copy.get(), &st) != 0) {
      error = -EIO;
    } else if (st.st_size >= static_cast<off_t>(sizeof(tail)) &&
               ::pread(copy.get(), tail, sizeof(tail), st.st_size - static_cast<off_t>(sizeof(tail))) ==
                   static_cast<ssize_t>(sizeof(tail)) &&
               std::memcmp(tail, kJournalMagic, sizeof(tail)) == 0) {
      // SQLite reads the super-journal's name only before these eight
      // bytes at the journal's end; without them it reads none, and rolls
      // back the pages as ever.
      std::memset(tail, 0, sizeof(tail));
      const ssize_t wrote = ::pwrite(copy.get(), tail, sizeof(tail), st.st_size - static_cast<off_t>(sizeof(tail)));
      // Where the copy shares the journal's blocks, a full disk shows here.
      if (wrote != static_cast<ssize_t>(sizeof(tail))) error = copy_failure(wrote < 0 ? -errno : -EIO);
    }
    if (error == 0 && synced && ::fsync(copy.get()) != 0) error = -errno;
    if (error == 0 && aside.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
      auto linked = first_free_copy_name(dir, journal.name, [&](const std::string& name) {
        return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
      });
      if (linked)
        aside = std::move(*linked);
      else
        error = linked.error();
    }
    if (error == 0 && making != journal.mode && ::fchmod(copy.get(), journal.mode) != 0) error = -errno;
    if (error == 0 && ::renameat(dir, aside.c_str(), dir, journal.name.c_str()) != 0) error = -errno;
    if (error != 0) {
      if (!aside.empty()) (void)::unlinkat(dir, aside.c_str(), 0);
      return error;
    }
    if (synced) (void)::fsync(dir);
    if (::fstat(copy.get(), &st) == 0) journal.left = stamp_of(st);
    return 0;
  }

  // The first of the copy names of the journal `place` that is free, or
  // that only a copy no one holds stands at (left by a launcher ended first,
  // which is removed), once `take` has put the copy there: it answers 0,
  // -EEXIST where something stands at the name, or another error, which
  // ends the look. EIO where every name is in use.
  template <typename Take>
  static std::expected<std::string, int> first_free_copy_name(int dir, const std::string& place, Take take) {
    for (int number = 0; number < files::kJournalCopyNames; ++number) {
      std::string name = files::journal_copy_name(place, number);
      int taken = take(name);
      if (taken == -EEXIST && files::remove_unheld_copy(dir, name)) taken = take(name);
      if (taken == 0) return name;
      if (taken != -EEXIST) return std::unexpected(taken);
    }
    return std::unexpected(-EIO);
  }

  // Where the file system makes no unnamed file: a copy made at a copy name
  // and locked there. One that another took meanwhile (a sweep, which
  // removes it, or a program, which holds it) is given up for the next name;
  // one that cannot be locked at all (no lock manager answers) is removed,
  // as no sweep could lock it either, and ends the look with that error.
  static std::expected<std::pair<core::UniqueFd, std::string>, int> copy_made_at_a_copy_name(int dir,
                                                                                             const std::string& place,
                                                                                             mode_t mode) {
    core::UniqueFd copy;
    auto named = first_free_copy_name(dir, place, [&](const std::string& name) {
      copy.reset(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!copy) return -errno;
      struct stat made {};
      struct stat there {};
      const int locked = ::flock(copy.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
      const bool ours = ::fstat(copy.get(), &made) == 0 &&
                        ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == there.st_dev &&
                        made.st_ino == there.st_ino;
      if (locked == 0 && ours) return 0;
      if (locked != 0 && locked != EWOULDBLOCK && ours) {
        (void)::unlinkat(dir, name.c_str(), 0);
        copy.reset();
        return -locked;
      }
      copy.reset();
      return -EEXIST;
    });
    if (!named) return std::unexpected(named.error());
    return std::pair(std::move(copy), std::move(*named));
  }

  core::UniqueFd listener_;
  int journal_slot_;
  Binder binder_;
  std::vector<FilePlaceFolder> folders_;
  std::vector<Identity> identities_;
  std::vector<Identity> writable_;
  std::vector<Identity> link_free_;
  std::vector<uint64_t> view_;
  std::vector<Journal> journals_;
};

}  // namespace

void serve_file_places(core::UniqueFd listener, std::vector<FilePlaceFolder> folders, const LinkRules& links,
                       int journal_slot) {
  Server(std::move(listener), std::move(folders), links, journal_slot).run();
}

}  // namespace sandbox
