#include "sandbox/run_end.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"

namespace sandbox {

namespace {

constexpr size_t kMaxListed = 1 << 20;

bool signal_by_pidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Not yet reaped: its number is still its own.
bool not_reaped(int pidfd) { return signal_by_pidfd(pidfd, 0); }

std::string read_in(int dir, const std::string& name) {
  core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return files::read_to_end(fd.get(), kMaxListed).value_or("");
}

// The parent a process's stat names (the fourth field, after the name in
// parentheses, which may hold anything).
std::optional<pid_t> parent_in(int dir) {
  const std::string stat = read_in(dir, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  const size_t at = stat.find(' ', close + 3);
  if (at == std::string::npos) return std::nullopt;
  pid_t parent = 0;
  const char* end = stat.data() + stat.size();
  if (std::from_chars(stat.data() + at + 1, end, parent).ec != std::errc()) return std::nullopt;
  return parent;
}

// The children each thread of the process lists: the ones it started, and
// the orphans given to it.
std::vector<pid_t> children_in(int dir) {
  std::vector<pid_t> children;
  const int tasks = ::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return children;
  DIR* listing = ::fdopendir(tasks);
  if (!listing) {
    ::close(tasks);
    return children;
  }
  while (const dirent* task = ::readdir(listing)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    const std::string listed = read_in(::dirfd(listing), std::string(task->d_name) + "/children");
    for (const char* at = listed.data(); at < listed.data() + listed.size();) {
      pid_t pid = 0;
      const auto [next, ec] = std::from_chars(at, listed.data() + listed.size(), pid);
      if (ec == std::errc() && pid > 0) children.push_back(pid);
      at = next + 1;
    }
  }
  ::closedir(listing);
  return children;
}

core::UniqueFd proc_folder_of(pid_t pid) {
  return core::UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A process of the run: its number, a pidfd and its folder of /proc, both
// taken by that number.
struct Held {
  pid_t pid = 0;
  int pidfd = -1;
  core::UniqueFd owned_pidfd;
  core::UniqueFd dir;
};

}  // namespace

void end_every_process_of_the_run(pid_t bwrap, int bwrap_fd) {
  (void)signal_by_pidfd(bwrap_fd, SIGKILL);
  for (int pass = 0; pass < 2; ++pass) {
    Held top{bwrap, bwrap_fd, {}, proc_folder_of(bwrap)};
    // Taken while bubblewrap, this process's child, is not yet reaped: the
    // folder is its own, and reading it fails once it is gone.
    if (!top.dir || !not_reaped(bwrap_fd)) return;
    std::vector<Held> to_list;
    to_list.push_back(std::move(top));
    while (!to_list.empty()) {
      const Held parent = std::move(to_list.back());
      to_list.pop_back();
      for (const pid_t pid : children_in(parent.dir.get())) {
        Held child{pid, -1, core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), proc_folder_of(pid)};
        if (!child.owned_pidfd || !child.dir) continue;
        child.pidfd = child.owned_pidfd.get();
        // Its parent, read while the process it was listed under was not
        // yet reaped: so that process, and not one that took a number
        // freed meanwhile.
        const auto parent_pid = parent_in(child.dir.get());
        if (parent_pid != parent.pid || !not_reaped(parent.pidfd)) continue;
        (void)signal_by_pidfd(child.pidfd, SIGKILL);
        to_list.push_back(std::move(child));
      }
    }
  }
}

}  // namespace sandbox
