#include "sandbox/file_places.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "sandbox/filter_program.hpp"

namespace sandbox {

namespace {

void say(const std::string& line) {
  std::string text = "tessivar-sandbox: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The bits of an opening that write to a file or may make one.
constexpr uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// What the filter hands over: each opening that writes (its flags in the
// argument given), and every removal, every link made and every opening
// whose flags a filter cannot see.
struct Watched {
  long nr;
  int flags_arg;  // -1: every call
};

constexpr Watched kWatched[] = {
    {SYS_openat, 2}, {SYS_openat2, -1}, {SYS_unlinkat, -1}, {SYS_symlinkat, -1},
#ifdef SYS_open
    {SYS_open, 1},   {SYS_creat, -1},   {SYS_unlink, -1},   {SYS_symlink, -1},
#endif
};

}  // namespace

Result<core::UniqueFd> install_file_place_filter() {
  if (kNativeArch == 0) return fail("no system call filter for this architecture");
  FilterProgram program;
  const auto go_on = program.label(), hand_over = program.label();
  program.load(offsetof(seccomp_data, arch));
  // Another table's calls: the other filter ends the process for them.
  program.jump(BPF_JEQ, kNativeArch, FilterProgram::kNext, go_on);
  program.load(offsetof(seccomp_data, nr));
  std::vector<FilterProgram::Label> checks;
  for (const Watched& w : kWatched) {
    checks.push_back(w.flags_arg < 0 ? hand_over : program.label());
    program.jump(BPF_JEQ, static_cast<uint32_t>(w.nr), checks.back());
  }
  program.give(SECCOMP_RET_ALLOW);
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    if (kWatched[i].flags_arg < 0) continue;
    program.place(checks[i]);
    program.load_arg(kWatched[i].flags_arg);
    program.jump(BPF_JSET, kWriting, hand_over, go_on);
  }
  program.place(go_on);
  program.give(SECCOMP_RET_ALLOW);
  program.place(hand_over);
  program.give(SECCOMP_RET_USER_NOTIF);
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

// The path at `address`, when it ends within PATH_MAX bytes.
std::optional<std::string> remote_path(pid_t pid, uint64_t address) {
  char buf[PATH_MAX];
  const size_t n = read_remote(pid, address, buf, sizeof(buf));
  const void* end = std::memchr(buf, '\0', n);
  if (!end) return std::nullopt;
  return std::string(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
}

// What a handed-over call asks.
struct Asked {
  enum class What { Open, Remove, Link } what = What::Open;
  int dirfd = AT_FDCWD;
  uint64_t path = 0;
  uint64_t flags = 0;
  uint64_t mode = 0;
  uint64_t target = 0;  // what a link leads to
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
#endif
  }
  return std::nullopt;
}

// The folder a path names an entry of, looked up as the kernel would for
// the caller `pid` (which shares this side's root), and the entry's name;
// nothing when it cannot be looked up so.
core::UniqueFd parent_named(pid_t pid, int dirfd, const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  core::UniqueFd base;
  if (path.starts_with('/')) {
    base.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    const std::string where =
        "/proc/" + std::to_string(pid) + (dirfd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(dirfd));
    base.reset(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!base) return {};
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return core::UniqueFd(::openat(base.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The process's file-creation mask, as its status gives it.
mode_t umask_of(pid_t pid) {
  auto status = files::read_regular("/proc/" + std::to_string(pid) + "/status", 1 << 16, files::Links::Follow);
  if (!status) return 022;
  const size_t at = status->find("\nUmask:\t");
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8) & 0777);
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

class Server {
 public:
  Server(core::UniqueFd listener, std::vector<FilePlaceFolder> folders, const LinkRules& links)
      : listener_(std::move(listener)),
        folders_(std::move(folders)),
        writable_(folders_at(links.writable)),
        link_free_(folders_at(links.link_free)) {
    for (FilePlaceFolder& folder : folders_) identities_.push_back(identity_of(folder.folder.get()));
  }

  void run() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
      return say("serve the program's file places: " + core::last_os_error());
    std::vector<char> call_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answer_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    while (true) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return say("serve the program's file places: " + core::last_os_error());
      }
      // Every process that had the filter has ended.
      if (!(ready.revents & POLLIN)) return;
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

  // Acts on the call when it names a place.
  Done act(const seccomp_notif& call, seccomp_notif_resp& answer) {
    const pid_t pid = static_cast<pid_t>(call.pid);
    auto asked = asked_by(call);
    if (!asked) return Done::GoOn;
    auto path = remote_path(pid, asked->path);
    if (asked->what == Asked::What::Link) return make_link(call, *asked, path, answer);
    if (!path) return Done::GoOn;
    std::string name;
    const FilePlaceFolder* folder = place_named(pid, *asked, *path, name);
    if (!folder) return Done::GoOn;
    // Read from a caller that may have gone meanwhile (and its number been
    // taken by another): no answer is owed then.
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) return Done::Answered;
    if (asked->what == Asked::What::Remove) {
      answer.error = ::unlinkat(folder->folder.get(), name.c_str(), 0) == 0 ? 0 : -errno;
      return Done::Answer;
    }
    return open_for(call, *asked, *folder, name, answer);
  }

  // The folder of places that `path` (as process `pid` names it) lies in,
  // with the place's name, when that name is one of its places. Where the
  // path's links lead only decides whether the caller gets a place it could
  // ask for anyway.
  const FilePlaceFolder* place_named(pid_t pid, const Asked& asked, const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < folders_.size(); ++i)
      if (std::find(folders_[i].names.begin(), folders_[i].names.end(), last) != folders_[i].names.end())
        candidates.push_back(i);
    if (candidates.empty()) return nullptr;
    core::UniqueFd parent = parent_named(pid, asked.dirfd, path, name);
    if (!parent) return nullptr;
    const Identity at = identity_of(parent.get());
    for (size_t i : candidates)
      if (identities_[i] == at) return &folders_[i];
    return nullptr;
  }

  // Makes a link for the caller, in the folder it names as that folder
  // stands when looked up here (a link swapped in meanwhile cannot move it
  // elsewhere), where it may write and not in a folder it shares with the
  // host's tool, which would follow the link to the user's files.
  Done make_link(const seccomp_notif& call, const Asked& asked, const std::optional<std::string>& path,
                 seccomp_notif_resp& answer) {
    const pid_t pid = static_cast<pid_t>(call.pid);
    auto target = remote_path(pid, asked.target);
    if (!path || !target) {
      answer.error = -EFAULT;
      return Done::Answer;
    }
    std::string name;
    core::UniqueFd parent = parent_named(pid, asked.dirfd, *path, name);
    if (!parent) {
      answer.error = -ENOENT;
      return Done::Answer;
    }
    if (name.empty() || name == "." || name == "..") {
      answer.error = name.empty() ? -ENOENT : -EEXIST;
      return Done::Answer;
    }
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) return Done::Answered;
    switch (holder_of(parent.get())) {
      case Holder::LinkFree: answer.error = -EPERM; break;
      case Holder::None: answer.error = -EACCES; break;
      case Holder::Writable:
        answer.error = ::symlinkat(target->c_str(), parent.get(), name.c_str()) == 0 ? 0 : -errno;
        break;
    }
    return Done::Answer;
  }

  enum class Holder { None, Writable, LinkFree };

  // The nearest of the folders the program may write, or of those where it
  // may make no link, at or above the folder `fd`.
  Holder holder_of(int fd) const {
    core::UniqueFd at(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; at && depth < 4096; ++depth) {
      const Identity here = identity_of(at.get());
      if (std::find(link_free_.begin(), link_free_.end(), here) != link_free_.end()) return Holder::LinkFree;
      if (std::find(writable_.begin(), writable_.end(), here) != writable_.end()) return Holder::Writable;
      core::UniqueFd above(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!above || identity_of(above.get()) == here) break;  // the root
      at = std::move(above);
    }
    return Holder::None;
  }

  // Opens the place for the caller, never through a link and only where a
  // regular file stands or none does, and hands it over.
  Done open_for(const seccomp_notif& call, const Asked& asked, const FilePlaceFolder& folder, const std::string& name,
                seccomp_notif_resp& answer) {
    const int flags = static_cast<int>(asked.flags);
    // A folder, a bare reference or an unnamed file is none of these
    // places: the kernel refuses it in the read-only folder.
    if (flags & (O_DIRECTORY | O_PATH | __O_TMPFILE)) return Done::GoOn;
    const int dir = folder.folder.get();
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      answer.error = S_ISLNK(st.st_mode) ? -ELOOP : -EACCES;
      return Done::Answer;
    }
    constexpr int kKept = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | O_SYNC |
                          O_NOATIME | O_DIRECT | O_LARGEFILE | O_NOCTTY;
    const mode_t mode = static_cast<mode_t>(asked.mode) & 0777 & ~umask_of(static_cast<pid_t>(call.pid));
    core::UniqueFd file(::openat(dir, name.c_str(), (flags & kKept) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file) {
      answer.error = -errno;
      return Done::Answer;
    }
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      answer.error = -EACCES;
      return Done::Answer;
    }
    if (!(flags & O_NONBLOCK)) (void)::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    seccomp_notif_addfd add{};
    add.id = call.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<uint32_t>(file.get());
    add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0 || errno == ENOENT) return Done::Answered;
    if (errno != EINVAL) {
      answer.error = -errno;
      return Done::Answer;
    }
    // A kernel that cannot answer with the file: added, then answered.
    add.flags = 0;
    const int added = ::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (added < 0)
      answer.error = -errno;
    else
      answer.val = added;
    return Done::Answer;
  }

  core::UniqueFd listener_;
  std::vector<FilePlaceFolder> folders_;
  std::vector<Identity> identities_;
  std::vector<Identity> writable_;
  std::vector<Identity> link_free_;
};

}  // namespace

void serve_file_places(core::UniqueFd listener, std::vector<FilePlaceFolder> folders, const LinkRules& links) {
  Server(std::move(listener), std::move(folders), links).run();
}

}  // namespace sandbox
