#include "core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"

namespace files {

namespace {

// Folder streams held open below the top, however deep the tree: the
// deepest ones. A shallower folder is opened again when the removal climbs
// back to it, so a deep tree costs no more descriptors than a shallow one.
constexpr size_t kOpenBelowTop = 8;

// One folder being emptied.
struct Frame {
  DIR* dir = nullptr;  // null while closed to keep the descriptors bounded
  std::string name;    // its name inside the parent frame's folder
  dev_t dev = 0;
  ino_t ino = 0;
};

Status os_fail(int err) { return fail(core::os_error(err)); }

// Whether the descriptor is the folder the removal entered as `frame`.
bool is_frame(int fd, const Frame& frame) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

// 0, or the error; the descriptor is the frame's or closed.
int open_stream(Frame& frame, int fd) {
  frame.dir = ::fdopendir(fd);
  if (frame.dir) return 0;
  int err = errno;
  ::close(fd);
  return err;
}

// Opens the last frame's folder again, from `below`, the folder just emptied
// inside it: through its "..", which is never a link, when that is still
// the folder entered; otherwise (something was moved meanwhile) by names
// down from the top, each step checked the same way. A folder reached
// through ".." is emptied on wherever it was moved, out of the tree too;
// the frames from the first one found neither way are dropped, their
// folders left as they are. 0, or the error.
int reopen_last(std::vector<Frame>& stack, int below) {
  int fd = ::openat(below, "..", kFolderNoFollowFlags);
  if (fd >= 0 && is_frame(fd, stack.back())) return open_stream(stack.back(), fd);
  if (fd >= 0) ::close(fd);
  int at = ::dirfd(stack.front().dir);  // the top stays open throughout
  size_t found = 1;
  for (; found < stack.size(); ++found) {
    int next = ::openat(at, stack[found].name.c_str(), kFolderNoFollowFlags);
    if (next < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      int err = errno;
      if (found > 1) ::close(at);
      return err;
    }
    if (next >= 0 && !is_frame(next, stack[found])) {
      ::close(next);
      next = -1;
    }
    if (next < 0) break;
    if (found > 1) ::close(at);
    at = next;
  }
  // Frames past the top are all closed here: dropping them leaks nothing.
  stack.resize(found);
  return found == 1 ? 0 : open_stream(stack.back(), at);
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : os_fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
    return {};
  }
  int top = ::open(path.c_str(), kFolderNoFollowFlags);
  if (top < 0) {
    // Swapped for a link since the check: remove the link itself.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
      return {};
    }
    return errno == ENOENT ? Status{} : os_fail(errno);
  }
  std::vector<Frame> stack(1);
  if (::fstat(top, &st) != 0) {
    int err = errno;
    ::close(top);
    return os_fail(err);
  }
  stack[0].dev = st.st_dev;
  stack[0].ino = st.st_ino;
  if (int err = open_stream(stack[0], top)) return os_fail(err);
  int failure = 0;
  while (!stack.empty() && !failure) {
    Frame& f = stack.back();
    int fd = ::dirfd(f.dir);
    errno = 0;
    dirent* e = ::readdir(f.dir);
    if (!e) {
      if (errno != 0) {
        failure = errno;
        break;
      }
      // Empty now: close it and remove it from its parent.
      Frame done = std::move(f);
      stack.pop_back();
      if (stack.empty()) {
        ::closedir(done.dir);
        break;
      }
      const size_t depth = stack.size();
      if (!stack.back().dir) failure = reopen_last(stack, ::dirfd(done.dir));
      ::closedir(done.dir);
      // A parent that left the tree meanwhile keeps what it holds.
      if (!failure && stack.size() == depth &&
          ::unlinkat(::dirfd(stack.back().dir), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        failure = errno;
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat est{};
      if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failure = errno;
        break;
      }
      is_dir = S_ISDIR(est.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
        if (errno != EISDIR) {
          failure = errno;
          break;
        }
        is_dir = true;  // replaced by a folder meanwhile
      } else {
        continue;
      }
    }
    int child = ::openat(fd, e->d_name, kFolderNoFollowFlags);
    if (child < 0) {
      if (errno == ENOENT) continue;
      // A link now stands there: remove the link.
      if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, e->d_name, 0) == 0) continue;
      failure = errno;
      break;
    }
    Frame entered;
    entered.name = std::string(name);
    if (::fstat(child, &st) != 0) {
      failure = errno;
      ::close(child);
      break;
    }
    entered.dev = st.st_dev;
    entered.ino = st.st_ino;
    if ((failure = open_stream(entered, child))) break;
    stack.push_back(std::move(entered));
    if (stack.size() > kOpenBelowTop + 1) {
      Frame& shallowest = stack[stack.size() - 1 - kOpenBelowTop];
      if (shallowest.dir) ::closedir(shallowest.dir);
      shallowest.dir = nullptr;
    }
  }
  for (auto& f : stack)
    if (f.dir) ::closedir(f.dir);
  if (failure) return os_fail(failure);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

}  // namespace files
