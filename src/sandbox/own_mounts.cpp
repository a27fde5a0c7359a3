#include "sandbox/own_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/os.hpp"

namespace sandbox {

namespace {

// A descriptor's place as a path the mount calls take: the object itself,
// found again without a lookup by name.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A call the system's policy refused, rather than one that went wrong.
bool refused(int error) { return error == EPERM || error == EACCES; }

Status write_proc(const char* file, const std::string& text, bool& was_refused) {
  core::UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
  if (!fd || !core::write_all(fd.get(), text.data(), text.size())) {
    was_refused = refused(errno);
    return fail(std::string("write ") + file + ": " + core::last_os_error());
  }
  return {};
}

// A user and a mount namespace of our own, as the same user and group.
// `was_refused`: whether a failure was a refusal.
Status enter_namespaces(bool& was_refused) {
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    was_refused = refused(errno);
    return fail("new user and mount namespaces: " + core::last_os_error());
  }
  TRY_STATUS(write_proc("/proc/self/setgroups", "deny", was_refused));
  TRY_STATUS(write_proc("/proc/self/uid_map", uid + " " + uid + " 1\n", was_refused));
  return write_proc("/proc/self/gid_map", gid + " " + gid + " 1\n", was_refused);
}

// Makes the mount whose root `fd` is read-only, keeping its other flags (a
// flag locked by the namespace it came from may not change).
Status remount_read_only(int fd) {
  struct statvfs st{};
  if (::fstatvfs(fd, &st) != 0) return fail("inspect a mount: " + core::last_os_error());
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  for (auto [has, flag] : {std::pair{ST_NOSUID, MS_NOSUID},
                           {ST_NODEV, MS_NODEV},
                           {ST_NOEXEC, MS_NOEXEC},
                           {ST_NOATIME, MS_NOATIME},
                           {ST_NODIRATIME, MS_NODIRATIME},
                           {ST_RELATIME, MS_RELATIME}})
    if (st.f_flag & has) flags |= flag;
  if (::mount(nullptr, fd_path(fd).c_str(), nullptr, flags, nullptr) != 0)
    return fail("make a mount read-only: " + core::last_os_error());
  return {};
}

class Mounter {
 public:
  // `final_link_followed`: whether a cover's place may be a link, followed
  // (a program's folder named through one).
  explicit Mounter(bool final_link_followed) : final_link_followed_(final_link_followed) {}

  Status run(const std::vector<MountStep>& steps) {
    for (const MountStep& step : steps) TRY_STATUS(take(step));
    if (!levels_.empty()) return fail("a cover is left unsealed");
    return {};
  }

  // Whether the first mount was refused: the namespaces give no right to
  // mount (a failure of a later one is a fault).
  bool first_refused() const { return first_refused_; }

 private:
  struct Level {
    core::UniqueFd real;   // the folder beneath, as it stands
    core::UniqueFd cover;  // the folder shown in its place
    // Gone or replaced since the plan: nothing it held is shown.
    bool dead() const { return !real; }
  };
  using Kind = MountStep::Kind;

  Status take(const MountStep& step) {
    switch (step.kind) {
      case Kind::Cover:
      case Kind::CoverReadOnly: return cover(step.name, step.kind == Kind::CoverReadOnly);
      case Kind::Folder:
      case Kind::File: return show(step.name, step.kind == Kind::Folder);
      case Kind::Link:
        if (levels_.empty()) return fail("a link outside a cover");
        if (levels_.back().dead()) return {};
        if (::symlinkat(step.target.c_str(), levels_.back().cover.get(), step.name.c_str()) != 0)
          return fail("make link " + step.name + ": " + core::last_os_error());
        return {};
      case Kind::Enter: return enter(step.name);
      case Kind::Leave:
        if (levels_.size() < 2) return fail("leaving no folder");
        levels_.pop_back();
        return {};
      case Kind::Seal:
        if (levels_.size() != 1) return fail("sealing no cover");
        TRY_STATUS(remount_read_only(levels_.back().cover.get()));
        levels_.pop_back();
        return {};
    }
    return fail("unknown mount step");
  }

  Status cover(const std::string& path, bool read_only_binds) {
    if (!levels_.empty()) return fail("a cover inside a cover");
    const int nofollow = final_link_followed_ ? 0 : O_NOFOLLOW;
    core::UniqueFd real(::open(path.c_str(), O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
    if (!real) return fail("cover " + path + ": " + core::last_os_error());
    if (mount("tmpfs", fd_path(real.get()), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return fail("cover " + path + ": " + core::last_os_error());
    core::UniqueFd cover(::open(path.c_str(), O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
    if (!cover) return fail("cover " + path + ": " + core::last_os_error());
    levels_.push_back({std::move(real), std::move(cover)});
    read_only_binds_ = read_only_binds;
    return {};
  }

  // The entry of the folder beneath, bound (with what is mounted in it) on
  // a place of its kind made in the cover. An entry that is gone or became
  // of another kind is left out; one that became a link shows as that link.
  Status show(const std::string& name, bool folder) {
    if (levels_.empty()) return fail("an entry outside a cover");
    const Level& at = levels_.back();
    if (at.dead()) return {};
    core::UniqueFd source(::openat(at.real.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return {};
    const int made = folder ? ::mkdirat(at.cover.get(), name.c_str(), 0755)
                            : ::mknodat(at.cover.get(), name.c_str(), S_IFREG | 0644, 0);
    if (made != 0) return fail("make " + name + " in a cover: " + core::last_os_error());
    const std::string target = fd_path(at.cover.get()) + "/" + name;
    if (mount(fd_path(source.get()).c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (errno != ENOTDIR && errno != EISDIR) return fail("show " + name + ": " + core::last_os_error());
      (void)::unlinkat(at.cover.get(), name.c_str(), folder ? AT_REMOVEDIR : 0);
      return {};
    }
    if (!read_only_binds_) return {};
    core::UniqueFd top(::openat(at.cover.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return fail("open " + name + " in a cover: " + core::last_os_error());
    return remount_read_only(top.get());
  }

  Status enter(const std::string& name) {
    if (levels_.empty()) return fail("a folder outside a cover");
    const Level& at = levels_.back();
    Level inner;
    if (!at.dead())
      inner.real.reset(::openat(at.real.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.real) {
      if (::mkdirat(at.cover.get(), name.c_str(), 0755) != 0)
        return fail("make " + name + " in a cover: " + core::last_os_error());
      inner.cover.reset(::openat(at.cover.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.cover) return fail("open " + name + " in a cover: " + core::last_os_error());
    }
    levels_.push_back(std::move(inner));
    return {};
  }

  int mount(const char* source, const std::string& target, const char* type, unsigned long flags, const char* data) {
    const int rc = ::mount(source, target.c_str(), type, flags, data);
    if (rc != 0 && !mounted_) first_refused_ = refused(errno);
    mounted_ = mounted_ || rc == 0;
    return rc;
  }

  std::vector<Level> levels_;
  bool final_link_followed_ = true;
  bool read_only_binds_ = false;
  bool mounted_ = false;
  bool first_refused_ = false;
};

}  // namespace

Result<std::optional<std::string>> make_own_mounts(const std::vector<MountStep>& steps) {
  if (steps.empty()) return std::nullopt;
  bool was_refused = false;
  if (auto entered = enter_namespaces(was_refused); !entered) {
    if (was_refused) return std::optional(entered.error());
    return fail(entered.error());
  }
  Mounter mounter(true);
  if (auto made = mounter.run(steps); !made) {
    if (mounter.first_refused()) return std::optional(made.error());
    return fail(made.error());
  }
  // Copied into a namespace of lesser rights, every mount made so far is
  // locked to what lies beneath it.
  TRY_STATUS(enter_namespaces(was_refused));
  return std::nullopt;
}

namespace {

// A covered place and the folder above it.
struct Place {
  std::string path, above;
};
std::optional<Place> place_of(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash + 1 >= folder.size()) return std::nullopt;
  return Place{folder, slash == 0 ? "/" : folder.substr(0, slash)};
}

// What stands at a covered place, as seen from `root` (this process's own
// view where it is -1), a link not followed: nothing; a cover (a folder on
// a file system of its own, not the folder above's); a real folder with no
// mount on it; or something no cover can hold (a link, a file), or that
// cannot be looked at.
struct Standing {
  enum Kind { Nothing, Cover, Uncovered, Other } kind = Other;
  dev_t dev = 0;
  ino_t ino = 0;
};

int stat_in_view(int root, const std::string& path, struct stat& st) {
  const size_t first = path.find_first_not_of('/');
  if (root < 0) return ::lstat(path.c_str(), &st);
  if (first == std::string::npos) return ::fstat(root, &st);
  return ::fstatat(root, path.c_str() + first, &st, AT_SYMLINK_NOFOLLOW);
}

Standing standing_at(int root, const Place& place) {
  struct stat at{};
  struct stat outer{};
  if (stat_in_view(root, place.path, at) != 0) return {errno == ENOENT ? Standing::Nothing : Standing::Other};
  if (!S_ISDIR(at.st_mode) || stat_in_view(root, place.above, outer) != 0) return {Standing::Other};
  return {outer.st_dev == at.st_dev ? Standing::Uncovered : Standing::Cover, at.st_dev, at.st_ino};
}

}  // namespace

std::vector<std::string> renew_covers(const std::vector<CoverRenewal>& renewals) {
  std::vector<std::string> errors;
  for (const CoverRenewal& renewal : renewals) {
    const auto place = place_of(renewal.folder);
    if (!place) continue;
    auto failed = [&](const std::string& why) { errors.push_back("renew the cover of " + renewal.folder + ": " + why); };
    if (standing_at(-1, *place).kind == Standing::Uncovered) {
      const std::vector<MountStep> steps = plan_cover(renewal.folder, renewal.how, renewal.rules, entries_on_disk);
      if (steps.empty()) {
        failed("cannot read " + renewal.folder);
        continue;
      }
      if (auto made = Mounter(false).run(steps); !made) {
        failed(made.error());
        continue;
      }
    }
    // What stands there now must be a cover, or nothing. A link or a file
    // cannot be covered, and what a link leads to is not watched.
    const Standing::Kind now = standing_at(-1, *place).kind;
    if (now != Standing::Cover && now != Standing::Nothing) failed("no folder that can be covered stands there");
  }
  return errors;
}

Result<CoverWatch> CoverWatch::start(std::vector<CoverRenewal> renewals, core::UniqueFd root, core::UniqueFd mounts) {
  CoverWatch watch;
  watch.root_ = std::move(root);
  watch.mounts_ = std::move(mounts);
  for (CoverRenewal& renewal : renewals) {
    const auto place = place_of(renewal.folder);
    if (!place) continue;
    Watched watched;
    watched.above = place->above;
    watched.name = renewal.folder.substr(place->above.size() + (place->above == "/" ? 0 : 1));
    watched.renewal = std::move(renewal);
    watch.watched_.push_back(std::move(watched));
  }
  if (watch.watched_.empty()) return watch;
  watch.fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.fd_) TRY_STATUS(watch.look_instead("no inotify instance: " + core::last_os_error()));
  for (Watched& watched : watch.watched_) {
    if (!watch.looking_instead_.empty()) break;
    watched.wd = ::inotify_add_watch(watch.fd_.get(), watched.above.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watched.wd >= 0) continue;
    // A missing or unreadable folder is a fault; the user's watches all
    // taken is not.
    if (errno != ENOSPC && errno != ENOMEM) return fail("watch " + watched.above + ": " + core::last_os_error());
    TRY_STATUS(watch.look_instead("no inotify watch on " + watched.above + ": " + core::last_os_error()));
    break;
  }
  // Once watched, what stands at each place now: its cover, nothing, or
  // (replaced since the covers were made) something else.
  for (Watched& watched : watch.watched_) {
    const Standing now = standing_at(watch.root_ ? watch.root_.get() : -1, {watched.renewal.folder, watched.above});
    watched.uncovered = now.kind != Standing::Cover && now.kind != Standing::Nothing;
    watched.cover_dev = now.dev;
    watched.cover_ino = now.ino;
  }
  return watch;
}

Status CoverWatch::look_instead(const std::string& why) {
  fd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd_) return fail("watch the covers: " + why + "; a timer to look at them: " + core::last_os_error());
  const timespec every{0, kCoverLookMilliseconds * 1000000L};
  const itimerspec timer{every, every};
  if (::timerfd_settime(fd_.get(), 0, &timer, nullptr) != 0)
    return fail("watch the covers: " + why + "; a timer to look at them: " + core::last_os_error());
  looking_instead_ = why;
  for (Watched& watched : watched_) {
    watched.wd = -1;
    if (std::any_of(looked_.begin(), looked_.end(), [&](const Looked& l) { return l.path == watched.above; })) continue;
    Looked looked{watched.above, {}, {}};
    if (::stat(looked.path.c_str(), &looked.seen) != 0)
      return fail("watch " + looked.path + ": " + core::last_os_error());
    auto entries = entries_on_disk(looked.path);
    if (!entries) return fail("watch " + looked.path + ": cannot read it");
    for (const FolderEntry& entry : *entries)
      if (entry.type == FolderEntry::Type::Directory) looked.folders.push_back(entry.name);
    looked_.push_back(std::move(looked));
  }
  return {};
}

bool CoverWatch::replaced(const Watched& watched) const {
  if (watched.uncovered) return true;
  const Standing now = standing_at(root_ ? root_.get() : -1, {watched.renewal.folder, watched.above});
  // Nothing there: what it held went with it.
  if (now.kind == Standing::Nothing) return false;
  return now.kind != Standing::Cover || now.dev != watched.cover_dev || now.ino != watched.cover_ino;
}

// The folders made (or renamed into) each folder looked at since the last
// look, where it has changed since.
std::vector<std::string> CoverWatch::folders_made_since_looked() {
  std::vector<std::string> made;
  for (Looked& looked : looked_) {
    struct stat now{};
    if (::stat(looked.path.c_str(), &now) != 0) {
      made.push_back(looked.path);
      continue;
    }
    if (now.st_mtim.tv_sec == looked.seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == looked.seen.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == looked.seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == looked.seen.st_ctim.tv_nsec &&
        now.st_nlink == looked.seen.st_nlink)
      continue;
    looked.seen = now;
    auto entries = entries_on_disk(looked.path);
    if (!entries) {
      made.push_back(looked.path);
      continue;
    }
    std::vector<std::string> folders;
    for (const FolderEntry& entry : *entries)
      if (entry.type == FolderEntry::Type::Directory) folders.push_back(entry.name);
    for (const std::string& folder : folders)
      if (!std::binary_search(looked.folders.begin(), looked.folders.end(), folder))
        made.push_back(looked.path == "/" ? "/" + folder : looked.path + "/" + folder);
    looked.folders = std::move(folders);
  }
  return made;
}

std::vector<std::string> CoverWatch::reasons_to_end() {
  std::vector<std::string> made;
  if (!looking_instead_.empty()) {
    uint64_t expirations = 0;
    while (::read(fd_.get(), &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
    }
    made = folders_made_since_looked();
  } else {
    alignas(inotify_event) char buf[16 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // drained
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, buf + at, sizeof(event));
        const char* named = buf + at + sizeof(event);
        const std::string_view name(named, event.len ? ::strnlen(named, event.len) : 0);
        at += static_cast<ssize_t>(sizeof(event) + event.len);
        if (!(event.mask & IN_ISDIR)) continue;
        for (const Watched& watched : watched_)
          if (event.wd == watched.wd && name != watched.name) {
            made.push_back((watched.above == "/" ? "/" : watched.above + "/") + std::string(name));
            break;
          }
      }
    }
  }
  // Each covered place is looked at whatever the events said (the kernel
  // drops them when too many wait): that costs one look at each.
  std::vector<std::string> reasons;
  for (const Watched& watched : watched_)
    if (replaced(watched))
      reasons.push_back(watched.renewal.folder +
                        " was replaced while the program ran, which brought what it may not read there into its view;"
                        " the program is ended");
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  for (const std::string& folder : made)
    reasons.push_back(folder +
                      " was made while the program ran, beside a folder whose denied places it may hold before it is"
                      " renamed there; the program is ended");
  return reasons;
}

}  // namespace sandbox
