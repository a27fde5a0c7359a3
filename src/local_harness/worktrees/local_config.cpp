#include "local_harness/worktrees/local_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

using core::UniqueFd;

// The plain components of a repository-relative path: nothing when it is
// empty, absolute, starts with "." or holds ".." anywhere. Inner "." and
// empty components (repeated or trailing "/") are dropped.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : fs::path(path)) {
    const std::string& s = part.native();
    if (s == "..") return std::nullopt;
    if (s == "." && first) return std::nullopt;
    first = false;
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Why a walk down from a root stopped.
enum class Walk { Ok, Link, Missing };

struct WalkResult {
  Walk outcome = Walk::Ok;
  UniqueFd dir;        // the deepest folder reached
  size_t reached = 0;  // how many components were walked
};

// Walks the folders `comps[0..count)` below an open root, each checked with
// lstat and opened without following a link. Stops at the first component
// that is missing or not a folder (Missing), or that is a link (Link).
WalkResult walk_folders(UniqueFd root, const std::vector<std::string>& comps, size_t count) {
  WalkResult r;
  r.dir = std::move(root);
  for (; r.reached < count; ++r.reached) {
    const std::string& name = comps[r.reached];
    struct stat st {};
    if (::fstatat(r.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      r.outcome = Walk::Missing;
      return r;
    }
    if (S_ISLNK(st.st_mode)) {
      r.outcome = Walk::Link;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      r.outcome = Walk::Missing;
      return r;
    }
    UniqueFd next(::openat(r.dir.get(), name.c_str(), files::kFolderNoFollowFlags));
    if (!next) {
      r.outcome = errno == ELOOP ? Walk::Link : Walk::Missing;
      return r;
    }
    r.dir = std::move(next);
  }
  return r;
}

Status copy_bytes(int from, int to) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::last_os_error());
    if (n == 0) return {};
    if (!core::write_all(to, buf, static_cast<size_t>(n))) return fail(core::last_os_error());
  }
}

Status copy_one(const fs::path& source_root, const fs::path& workspace, const std::string& path) {
  const std::string unsafe = "local config path must be a safe repo-relative file path: " + path;
  auto comps = plain_components(path);
  if (!comps) return fail(unsafe);
  const std::string& name = comps->back();
  if (text::utf8_lossy(name).starts_with(".env"))
    return fail("refusing to copy secret file into worktree: " + path +
                " — pass env keys via spawn env_allowlist instead");
  const size_t parents = comps->size() - 1;
  const fs::path source = source_root / path;
  const fs::path destination = workspace / path;
  const std::string missing_source = "selected local config does not exist: " + path;

  // The source: every folder on the way must be a real folder.
  UniqueFd source_root_fd(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_root_fd) return fail(missing_source);
  WalkResult src = walk_folders(std::move(source_root_fd), *comps, parents);
  if (src.outcome == Walk::Link) return fail(unsafe);
  if (src.outcome == Walk::Missing) return fail(missing_source);
  struct stat followed {};
  if (::fstatat(src.dir.get(), name.c_str(), &followed, 0) != 0) return fail(missing_source);

  // The destination: existing folders must be real ones; a file already
  // there is kept.
  UniqueFd workspace_fd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int workspace_error = workspace_fd ? 0 : errno;
  std::optional<WalkResult> dst;
  if (workspace_fd) {
    dst = walk_folders(std::move(workspace_fd), *comps, parents);
    if (dst->outcome == Walk::Link) return fail(unsafe);
    struct stat existing {};
    if (dst->outcome == Walk::Ok && ::fstatat(dst->dir.get(), name.c_str(), &existing, 0) == 0) return {};
  }

  UniqueFd in(::openat(src.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    if (errno == ELOOP) return fail("local config must be a regular file: " + text::lossy_path(source));
    return fail("inspect " + text::lossy_path(source) + ": " + core::last_os_error());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail("inspect " + text::lossy_path(source) + ": " + core::last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("local config must be a regular file: " + text::lossy_path(source));

  if (workspace.empty()) return fail("local config destination has no parent: " + text::lossy_path(destination));
  if (!dst) return fail("create local config parent: " + core::os_error(workspace_error));
  // Missing folders are made one at a time, each opened without following a
  // link before the next is made inside it.
  UniqueFd dir = std::move(dst->dir);
  for (size_t i = dst->reached; i < parents; ++i) {
    const std::string& part = (*comps)[i];
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return fail("create local config parent: " + core::last_os_error());
    UniqueFd next(::openat(dir.get(), part.c_str(), files::kFolderNoFollowFlags));
    if (!next) return fail("create local config parent: " + core::last_os_error());
    dir = std::move(next);
  }

  UniqueFd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail("copy " + text::lossy_path(source) + ": " + core::last_os_error());
  Status copied = copy_bytes(in.get(), out.get());
  if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0) copied = fail(core::last_os_error());
  if (!copied) {
    // The file is ours (created exclusively): a partial copy goes again.
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail("copy " + text::lossy_path(source) + ": " + copied.error());
  }
  return {};
}

}  // namespace

Status copy_selected_local_config_files(const fs::path& source_root, const fs::path& workspace,
                                        const std::vector<std::string>& paths) {
  for (const std::string& path : paths) TRY_STATUS(copy_one(source_root, workspace, path));
  return {};
}

std::vector<std::string> normalize_resource_needs(const std::vector<std::string>& needs) {
  std::set<std::string> kept;
  for (const std::string& need : needs) {
    std::string folded;
    bool pending_blank = false;
    for (size_t i = 0; i < need.size();) {
      uint32_t cp = 0;
      size_t len = text::utf8_decode_at(need, i, cp);
      const bool blank = len != 0 && text::is_unicode_whitespace(cp);
      if (len == 0) len = 1;  // a byte that is not UTF-8 stays as it is
      if (blank) {
        pending_blank = !folded.empty();
      } else {
        if (pending_blank) folded.push_back(' ');
        pending_blank = false;
        folded.append(need, i, len);
      }
      i += len;
    }
    folded = text::ascii_lower(folded);
    if (!folded.empty()) kept.insert(std::move(folded));
  }
  return {kept.begin(), kept.end()};
}

}  // namespace local_harness
