/*
 * Gives a worktree the dependencies installed in another checkout by rebuilding its node_modules
 * folders out of links, real folders and copied files. The two lockfiles are compared first; then
 * a depth-first walk finds worktree folders with a package.json, and the checkout's matching
 * node_modules is reproduced there entry by entry. Below the worktree root, the walk opens folders
 * relative to their parent's descriptor without following links. Failures come back as a reason
 * with a remedy, and the first one ends the work while finished entries stay.
 */
#include "local_harness/proofs/link_farm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<void, PreflightFailure>;

constexpr std::string_view kInstallRemedy = "Run `pnpm install --frozen-lockfile` in the remembered checkout, then retry.";
constexpr std::string_view kPermissionsRemedy = "Check filesystem permissions, archive the local workspace, and retry.";
constexpr std::string_view kRepairRemedy = "Repair the remembered checkout's dependency install, then retry.";
constexpr std::string_view kCleanWorktreeRemedy = "Archive the local workspace and retry from a clean worktree.";

// Never walked: version control, build output and installed dependencies.
constexpr std::array<std::string_view, 5> kWalkExcluded = {".git", ".next", ".turbo", "target", "node_modules"};

std::unexpected<PreflightFailure> failure(std::string reason, std::string_view remediation) {
  return std::unexpected(PreflightFailure::new_(std::move(reason), std::string(remediation)));
}

// O_NOFOLLOW guards just the last component of a path, so calls that must not follow links pass a
// single name relative to an open folder. On failure the result is empty and callers read errno at
// once.
core::UniqueFd open_dir_at(int at, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return core::UniqueFd(::openat(at, name, flags));
}

// The names in an open folder, in the order the file system lists them
// ("." and ".." left out). `entry_error` is the errno of a failed read of
// the next entry (the names before it are kept).
struct Listing {
  std::vector<std::string> names;
  int entry_error = 0;
};

std::expected<Listing, int> list_dir(int dir_fd) {
  // Opening "." again gives the listing its own read position and leaves dir_fd with the caller.
  core::UniqueFd own = open_dir_at(dir_fd, ".", true);
  if (!own) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own.get());
  if (!dir) return std::unexpected(errno);
  // From here the DIR owns the descriptor and closedir closes it; had fdopendir failed, own would
  // still close it.
  own.release();
  Listing out;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      out.entry_error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::expected<std::string, int> link_text(const fs::path& link) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlink does not say when it cut the text, so a full buffer counts as cut: a 255-byte
    // target fits the first buffer, a 256-byte one is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Copies a regular file of the checkout into a new file of the target
// folder: created exclusively (never through a link), the source's 0777
// permission bits kept and nothing else. A copy that fails half-way is
// removed, so a later run makes it whole instead of passing it over.
std::expected<void, int> copy_regular_file(const fs::path& source, int target_dir, const char* name) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Mode 0600 keeps other users out while the file is incomplete. fchmod sets the final bits after
  // the last write and ignores the umask, so a 0755 launcher ends as 0755.
  core::UniqueFd out(::openat(target_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno);
  auto copy = [&]() -> int {
    std::array<char, 65536> buf;
    while (true) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      if (!core::write_all(out.get(), buf.data(), static_cast<size_t>(n))) return errno;
    }
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return errno;
    return 0;
  };
  // The error travels as a value because closing and unlinking may overwrite errno.
  if (int err = copy(); err != 0) {
    out.reset();
    ::unlinkat(target_dir, name, 0);
    return std::unexpected(err);
  }
  return {};
}

// Declared ahead because farm_at and farm_into call each other, once per level of folders.
Outcome farm_into(const fs::path& source, int target_dir);

// Makes (or opens) the farm folder `name` inside `parent`, then fills it.
// An existing entry must be a real folder: a link there (a repository can
// commit one) would lead the farm out of the worktree.
Outcome farm_at(const fs::path& source, int parent, const char* name) {
  auto create_failure = [](int err) {
    return failure("Could not create worktree dependency directory: " + core::os_error(err), kPermissionsRemedy);
  };
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return create_failure(errno);
  core::UniqueFd target = open_dir_at(parent, name, false);
  // A link or plain file in the way fails with ELOOP or ENOTDIR, depending on the system; both are
  // reported as an entry that already exists.
  if (!target) return create_failure(errno == ELOOP || errno == ENOTDIR ? EEXIST : errno);
  return farm_into(source, target.get());
}

Outcome farm_into(const fs::path& source, int target_dir) {
  core::UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::expected<Listing, int> listing = std::unexpected(errno);
  if (source_fd) listing = list_dir(source_fd.get());
  if (!listing) return failure("Could not inspect installed dependency links: " + core::os_error(listing.error()),
                               kInstallRemedy);
  for (const std::string& name : listing->names) {
    if (name == ".cache") continue;
    fs::path s = source / name;
    struct stat st{};
    // lstat describes a link itself, so links are recreated below and not replaced by copies of
    // what they point to.
    if (::lstat(s.c_str(), &st) != 0)
      return failure("Could not inspect " + text::lossy_path(s) + ": " + core::last_os_error(), kRepairRemedy);
    // Whatever is already at the target (a dangling link too) stays.
    struct stat existing{};
    if (::fstatat(target_dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (S_ISDIR(st.st_mode) && name == ".pnpm") {
      // The store is attached by a single link and not walked. s has to be absolute, since a
      // relative target would be resolved from the folder holding the link; visit and
      // copy_dependency_link_farm make the source absolute first.
      if (::symlinkat(s.c_str(), target_dir, name.c_str()) != 0)
        return failure("Could not attach the verified pnpm virtual store: " + core::last_os_error(),
                       kPermissionsRemedy);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto done = farm_at(s, target_dir, name.c_str()); !done) return done;
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_regular_file(s, target_dir, name.c_str()); !copied)
        return failure("Could not copy dependency launcher metadata: " + core::os_error(copied.error()),
                       kPermissionsRemedy);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = link_text(s);
      if (!target)
        return failure(
            "Could not read dependency symlink " + text::lossy_path(s) + ": " + core::os_error(target.error()),
            kRepairRemedy);
      // The text is kept as written. A relative ".pnpm/x/node_modules/x" thus goes through the
      // worktree's own .pnpm entry, and "../packages/ui" leads to the worktree's package, not the
      // checkout's.
      if (::symlinkat(target->c_str(), target_dir, name.c_str()) != 0)
        return failure("Could not recreate dependency symlink: " + core::last_os_error(), kPermissionsRemedy);
    }
    // Sockets, pipes and devices are not reproduced.
  }
  // Reported after the entries that could be read have been handled, so an incomplete listing
  // fails without undoing them.
  if (listing->entry_error != 0)
    return failure("Could not inspect an installed dependency link: " + core::os_error(listing->entry_error),
                   kInstallRemedy);
  return {};
}

// The walk below an open worktree folder whose path relative to the
// worktree root is `rel`.
Outcome visit_at(const fs::path& repository_root, const fs::path& rel, int dir_fd) {
  auto inspect_failure = [](int err) {
    return failure("Could not inspect worktree packages: " + core::os_error(err), kCleanWorktreeRemedy);
  };
  auto listing = list_dir(dir_fd);
  if (!listing) return inspect_failure(listing.error());
  for (const std::string& name : listing->names) {
    if (std::find(kWalkExcluded.begin(), kWalkExcluded.end(), name) != kWalkExcluded.end()) continue;
    struct stat st{};
    // An entry that is gone or is not a real folder is skipped, so a linked folder is not walked;
    // failing to open or list a real one stops the walk.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    core::UniqueFd child = open_dir_at(dir_fd, name.c_str(), false);
    if (!child) return inspect_failure(errno);
    // Subfolders are finished before the folder itself, and one descriptor stays open per level of
    // depth.
    if (auto done = visit_at(repository_root, rel / name, child.get()); !done) return done;
  }
  struct stat package{};
  // Flag 0 follows a link, so a linked package.json counts. Without one, or without an installed
  // node_modules at the same relative place ("packages/ui" looks in
  // "{repository}/packages/ui/node_modules"), nothing is attached and that is success.
  if (::fstatat(dir_fd, "package.json", &package, 0) != 0 || !S_ISREG(package.st_mode)) return {};
  fs::path source = (repository_root / rel / "node_modules").lexically_normal();
  if (!files::is_directory_following_links(source)) return {};
  return farm_at(source, dir_fd, "node_modules");
}

fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  return ec ? p : out;
}

}  // namespace

std::expected<std::string_view, PreflightFailure> verify_pnpm_dependencies(const fs::path& repository_root,
                                                                           const fs::path& worktree_root) {
  fs::path worktree_lock = worktree_root / "pnpm-lock.yaml";
  fs::path installed_lock = repository_root / "node_modules" / ".pnpm" / "lock.yaml";
  // Without a pnpm-lock.yaml in the worktree the check does not apply: this is a success, and no
  // farm is made.
  if (!files::is_regular_following_links(worktree_lock)) return kDependenciesNotApplicable;
  if (!files::is_regular_following_links(installed_lock))
    return failure("Dependencies are not installed in the remembered checkout.", kInstallRemedy);
  auto wanted = files::read_regular(worktree_lock, SIZE_MAX, files::Links::Follow);
  if (!wanted)
    return failure("Could not read the worktree pnpm lockfile: " + wanted.error(), "Repair pnpm-lock.yaml, then retry.");
  auto installed = files::read_regular(installed_lock, SIZE_MAX, files::Links::Follow);
  if (!installed)
    return failure("Could not read the installed dependency lockfile: " + installed.error(), kInstallRemedy);
  // Compared byte for byte, so even different line endings count as a mismatch. This comes before
  // anything is attached, so a mismatch leaves the worktree untouched.
  if (*wanted != *installed)
    return failure("Installed dependencies do not match this worktree's pnpm-lock.yaml.",
                   "Run `pnpm install --frozen-lockfile` in the remembered checkout at the task's base revision, then "
                   "retry.");
  if (auto attached = attach_verified_node_modules(repository_root, worktree_root); !attached)
    return std::unexpected(std::move(attached.error()));
  return kDependenciesVerifiedLinkFarm;
}

std::expected<void, PreflightFailure> attach_verified_node_modules(const fs::path& repository_root,
                                                                   const fs::path& worktree_root) {
  return visit(repository_root, worktree_root, worktree_root);
}

std::expected<void, PreflightFailure> visit(const fs::path& repository_root, const fs::path& worktree_root,
                                            const fs::path& dir) {
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // A trailing slash leaves an empty last component; dropping it makes "/w/app/" and "/w/app"
    // equal.
    return n.has_filename() ? n : n.parent_path();
  };
  fs::path root = normal(worktree_root);
  fs::path at = normal(dir);
  if (!text::path_starts_with(at, root))
    return failure("Could not resolve worktree package path: prefix not found", kCleanWorktreeRemedy);
  fs::path rel = at.lexically_relative(root);
  // A dir equal to the root gives "."; clearing it skips the descent below and starts the walk at
  // the root.
  if (rel == ".") rel.clear();
  // Entered one folder at a time without following links, so the walk (and
  // every farm it builds) stays inside the worktree.
  core::UniqueFd fd = open_dir_at(AT_FDCWD, root.c_str(), true);
  for (const auto& part : rel) {
    if (!fd) break;
    // The right side runs first, so the parent is still open while its child is opened:
    // "packages/ui" goes to packages, then to ui.
    fd = open_dir_at(fd.get(), part.c_str(), false);
  }
  if (!fd) return failure("Could not inspect worktree packages: " + core::last_os_error(), kCleanWorktreeRemedy);
  return visit_at(absolute_or_same(repository_root), rel, fd.get());
}

std::expected<void, PreflightFailure> copy_dependency_link_farm(const fs::path& source, const fs::path& target) {
  fs::path t = absolute_or_same(target).lexically_normal();
  if (!t.has_filename()) t = t.parent_path();
  std::error_code ec;
  // Makes missing parents and may pass through links on the way; the last component is left to
  // farm_at, which refuses a link there.
  fs::create_directories(t.parent_path(), ec);
  core::UniqueFd parent = ec ? core::UniqueFd() : open_dir_at(AT_FDCWD, t.parent_path().c_str(), true);
  if (!parent) {
    int err = ec ? ec.value() : errno;
    return failure("Could not create worktree dependency directory: " + core::os_error(err), kPermissionsRemedy);
  }
  return farm_at(absolute_or_same(source), parent.get(), t.filename().c_str());
}

}  // namespace local_harness
