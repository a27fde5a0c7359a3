#include "sandbox/own_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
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

// The mount now at the top of `path`, opened without following a final link.
Result<core::UniqueFd> open_top(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + core::last_os_error());
  return fd;
}

class Mounter {
 public:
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
      case Kind::ReadOnly: return read_only(step.name);
    }
    return fail("unknown mount step");
  }

  Status cover(const std::string& path, bool read_only_binds) {
    if (!levels_.empty()) return fail("a cover inside a cover");
    core::UniqueFd real(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!real) return fail("cover " + path + ": " + core::last_os_error());
    if (mount("tmpfs", fd_path(real.get()), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return fail("cover " + path + ": " + core::last_os_error());
    core::UniqueFd cover(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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

  Status read_only(const std::string& path) {
    core::UniqueFd source(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!source || ::fstat(source.get(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    const std::string place = fd_path(source.get());
    if (mount(place.c_str(), place, nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail("bind " + path + ": " + core::last_os_error());
    auto top = open_top(path);
    if (!top) return fail(top.error());
    return remount_read_only(top->get());
  }

  int mount(const char* source, const std::string& target, const char* type, unsigned long flags, const char* data) {
    const int rc = ::mount(source, target.c_str(), type, flags, data);
    if (rc != 0 && !mounted_) first_refused_ = refused(errno);
    mounted_ = mounted_ || rc == 0;
    return rc;
  }

  std::vector<Level> levels_;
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
  Mounter mounter;
  if (auto made = mounter.run(steps); !made) {
    if (mounter.first_refused()) return std::optional(made.error());
    return fail(made.error());
  }
  // Copied into a namespace of lesser rights, every mount made so far is
  // locked to what lies beneath it.
  TRY_STATUS(enter_namespaces(was_refused));
  return std::nullopt;
}

}  // namespace sandbox
