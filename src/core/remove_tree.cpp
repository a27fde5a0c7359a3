#include "core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os.hpp"

namespace files {

namespace {

// One open folder being emptied.
struct Frame {
  DIR* dir = nullptr;
  std::string name;  // its name inside the parent frame's folder
};

Status os_fail(int err) { return fail(core::os_error(err)); }

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : os_fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
    return {};
  }
  int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    // Swapped for a link since the check: remove the link itself.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
      return {};
    }
    return errno == ENOENT ? Status{} : os_fail(errno);
  }
  std::vector<Frame> stack;
  DIR* d = ::fdopendir(top);
  if (!d) {
    int err = errno;
    ::close(top);
    return os_fail(err);
  }
  stack.push_back({d, {}});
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
      std::string name = std::move(f.name);
      ::closedir(f.dir);
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT)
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
    int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ENOENT) continue;
      // A link now stands there: remove the link.
      if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, e->d_name, 0) == 0) continue;
      failure = errno;
      break;
    }
    DIR* cd = ::fdopendir(child);
    if (!cd) {
      failure = errno;
      ::close(child);
      break;
    }
    stack.push_back({cd, std::string(name)});
  }
  for (auto& f : stack) ::closedir(f.dir);
  if (failure) return os_fail(failure);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

}  // namespace files
