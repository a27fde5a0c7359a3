#include "sandbox/shared_changes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/folder_walk.hpp"
#include "core/os.hpp"

namespace sandbox {

namespace {

// What each watched folder reports: an entry's mode, owner, access list or
// link count changed; an entry made or moved in; the folder itself moved.
constexpr uint32_t kReported = IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

// More entries noted than this, and the end looks at everything: the note
// costs memory, and looking at that many costs what looking at all does.
constexpr size_t kMaxNoted = 100'000;

// Whether a folder's link count says how many folders it holds (two, and
// one more for each), so that a folder of two holds none and need not be
// listed to find them. Other file systems count otherwise (one, for any).
bool counts_its_folders(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
  }
  return false;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

struct SharedChanges::Watch {
  core::UniqueFd inotify;
  std::mutex mutex;
  // Where each watched folder stands (none moves unnoticed: each reports
  // its own move).
  std::unordered_map<int, std::string> folders;
  // Each entry noted, by its folder's watch and its name ("" for the
  // folder itself), and whether what it holds was made with it.
  std::map<std::pair<int, std::string>, bool> noted;
  // What the watch cannot tell: everything is looked at.
  bool everything = false;
  bool ended = false;

  // Watches `top` and every folder below it; false where one cannot be.
  bool watch_below(const std::string& top) {
    struct Folder {
      std::string path;
      core::UniqueFd fd;
      size_t depth = 0;
    };
    std::vector<Folder> to_watch;
    to_watch.push_back({top, core::UniqueFd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))});
    // A place where no folder stands holds nothing to watch: bubblewrap
    // binds no folder there for the program.
    if (!to_watch.back().fd) return errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
    while (!to_watch.empty()) {
      Folder at = std::move(to_watch.back());
      to_watch.pop_back();
      // Watched before it is listed: a folder made in it meanwhile is noted.
      const int wd = ::inotify_add_watch(inotify.get(), fd_path(at.fd.get()).c_str(), kReported);
      if (wd < 0 || !folders.emplace(wd, at.path).second) return false;
      struct stat st{};
      if (::fstat(at.fd.get(), &st) != 0) return false;
      if (st.st_nlink == 2 && counts_its_folders(at.fd.get())) continue;
      if (at.depth >= files::kMaxLinkWalkDepth) return false;
      const int listed = ::openat(at.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
      if (!dir) {
        if (listed >= 0) ::close(listed);
        return false;
      }
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        core::UniqueFd folder(::openat(at.fd.get(), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) to_watch.push_back({at.path + "/" + entry->d_name, std::move(folder), at.depth + 1});
      }
      ::closedir(dir);
    }
    return true;
  }

  // Notes what waits on the watch. With `mutex` held.
  void take_events() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(inotify.get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // all taken
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, buf + at, sizeof(event));
        const char* named = buf + at + sizeof(event);
        note(event, std::string_view(named, event.len ? ::strnlen(named, event.len) : 0));
        at += static_cast<ssize_t>(sizeof(event) + event.len);
      }
    }
  }

  void note(const inotify_event& event, std::string_view name) {
    // Dropped events, or a watched folder that moved (its path, and that
    // of all it holds, is no longer known) or went with its file system.
    if (event.mask & (IN_Q_OVERFLOW | IN_MOVE_SELF | IN_UNMOUNT)) everything = true;
    if (!(event.mask & (IN_ATTRIB | IN_CREATE | IN_MOVED_TO)) || everything) return;
    if (noted.size() >= kMaxNoted) {
      everything = true;
      return;
    }
    // A folder made or moved in holds what no watch saw being made.
    const bool below = (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO));
    auto [it, fresh] = noted.try_emplace({event.wd, std::string(name)}, below);
    if (!fresh) it->second = it->second || below;
  }

  // For the rest of the run, on a thread of its own: the kernel keeps only
  // so many events waiting.
  void follow() {
    while (true) {
      pollfd ready{inotify.get(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        std::lock_guard lock(mutex);
        everything = true;
        return;
      }
      std::lock_guard lock(mutex);
      if (ended) return;
      take_events();
    }
  }
};

SharedChanges SharedChanges::start(const std::vector<std::string>& folders) {
  SharedChanges changes;
  changes.folders_ = folders;
  if (folders.empty()) return changes;
  auto watch = std::make_shared<Watch>();
  changes.watch_ = watch;
  watch->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  for (const std::string& top : folders)
    if (!watch->inotify || !watch->watch_below(top)) {
      watch->everything = true;
      return changes;
    }
  try {
    std::thread([watch] { watch->follow(); }).detach();
  } catch (const std::system_error&) {
    // Taken at the end instead: what the kernel drops meanwhile shows.
  }
  return changes;
}

SharedChanges::SharedChanges(SharedChanges&&) noexcept = default;
SharedChanges& SharedChanges::operator=(SharedChanges&&) noexcept = default;
SharedChanges::~SharedChanges() = default;

std::vector<std::string> SharedChanges::keep_to_owner() {
  std::vector<std::string> errors;
  auto keep = [&](const std::string& path, bool below) {
    if (auto kept = below ? files::keep_to_owner(path) : files::keep_entry_to_owner(path); !kept)
      errors.push_back("keep " + path + " to its owner: " + kept.error());
  };
  if (!watch_) return errors;
  std::lock_guard lock(watch_->mutex);
  watch_->ended = true;
  if (!watch_->everything) watch_->take_events();
  if (watch_->everything) {
    for (const std::string& top : folders_) keep(top, true);
    return errors;
  }
  for (const auto& [entry, below] : watch_->noted) {
    const auto folder = watch_->folders.find(entry.first);
    if (folder == watch_->folders.end()) continue;
    keep(entry.second.empty() ? folder->second : folder->second + "/" + entry.second, below);
  }
  return errors;
}

}  // namespace sandbox
