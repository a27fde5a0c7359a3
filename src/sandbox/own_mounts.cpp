#include "sandbox/own_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// Whether a real folder (not a link) stands at `name` in `above` with no
// mount on it: on the file system of the folder above, where a cover is a
// file system of its own. Neither where nothing stands there (what it held
// went with it) nor where a link or a file does (nothing is shown through
// it).
Result<bool> stands_uncovered(const std::string& folder, const std::string& above, const std::string& name) {
  core::UniqueFd parent(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  core::UniqueFd place(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place) return false;
  struct stat outer{};
  struct stat inner{};
  if (::fstat(parent.get(), &outer) != 0 || ::fstat(place.get(), &inner) != 0)
    return fail("inspect " + folder + ": " + core::last_os_error());
  return inner.st_dev == outer.st_dev;
}

// Covers `folder` again when it stands uncovered.
Status renew_cover(const CoverRenewal& renewal, const std::string& above, const std::string& name) {
  auto uncovered = stands_uncovered(renewal.folder, above, name);
  if (!uncovered) return fail(uncovered.error());
  if (!*uncovered) return {};
  const std::vector<MountStep> steps = plan_cover(renewal.folder, renewal.how, renewal.rules, entries_on_disk);
  if (steps.empty()) return fail("cannot read " + renewal.folder);
  return Mounter(false).run(steps);
}

}  // namespace

Result<CoverWatch> CoverWatch::start(std::vector<CoverRenewal> renewals) {
  CoverWatch watch;
  if (renewals.empty()) return watch;
  watch.fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.fd_) return fail("watch the covers: " + core::last_os_error());
  for (CoverRenewal& renewal : renewals) {
    const size_t slash = renewal.folder.rfind('/');
    if (slash == std::string::npos || slash + 1 >= renewal.folder.size()) continue;
    Watched watched;
    watched.above = slash == 0 ? "/" : renewal.folder.substr(0, slash);
    watched.name = renewal.folder.substr(slash + 1);
    watched.wd = ::inotify_add_watch(watch.fd_.get(), watched.above.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watched.wd < 0) return fail("watch " + watched.above + ": " + core::last_os_error());
    watched.renewal = std::move(renewal);
    watch.watched_.push_back(std::move(watched));
  }
  return watch;
}

std::vector<std::string> CoverWatch::replaced_after_events() {
  std::vector<bool> which(watched_.size(), false);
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
      for (size_t i = 0; i < watched_.size(); ++i)
        if ((event.mask & IN_Q_OVERFLOW) || (event.wd == watched_[i].wd && name == watched_[i].name)) which[i] = true;
      at += static_cast<ssize_t>(sizeof(event) + event.len);
    }
  }
  std::vector<std::string> replaced;
  for (size_t i = 0; i < watched_.size(); ++i) {
    if (!which[i]) continue;
    const Watched& watched = watched_[i];
    // One that cannot be looked at counts as replaced: the program must
    // not go on where a cover may be gone.
    auto uncovered = stands_uncovered(watched.renewal.folder, watched.above, watched.name);
    if (!uncovered || *uncovered) replaced.push_back(watched.renewal.folder);
  }
  return replaced;
}

std::vector<std::string> CoverWatch::renew_all() {
  std::vector<std::string> errors;
  for (const Watched& watched : watched_)
    if (auto renewed = renew_cover(watched.renewal, watched.above, watched.name); !renewed)
      errors.push_back("renew the cover of " + watched.renewal.folder + ": " + renewed.error());
  return errors;
}

}  // namespace sandbox
