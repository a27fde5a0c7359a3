/*
 * Keeps one bare clone per managed repository in the application data folder, brought up to date
 * on each request, and adds ignore patterns for dependency folders to a repository's exclude file.
 * Preparing a cache validates the access, clones when nothing is there, checks the origin and then
 * fetches; a failure at any step returns before the next. The exclude step is independent of the
 * cache and writes nothing when its patterns are already listed.
 */
#include "local_harness/worktrees/repository_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// Trimmed and lowered first, so "Owner/Repo" and " owner/repo " share one cache. The hex digest
// holds no slash and can serve as a single file name.
std::string repository_cache_key(std::string_view repository) {
  return crypto::sha256_hex(text::ascii_lower(text::trim(repository)));
}

Result<fs::path> prepare_managed_repository(std::string_view repository, const ManagedRepositoryAccess& access) {
  // Has to come first: it proves that the clone URL and the repository name agree before the name
  // picks the folder and the URL fills it.
  TRY_STATUS(validate_managed_repository_access(access, repository));
  auto root = app_data_subdir("managed-repositories");
  if (!root) return fail(root.error());
  const fs::path cache = *root / (repository_cache_key(repository) + ".git");

  std::error_code ec;
  // Links are not followed, so a link at the cache path has its own type and is refused below,
  // even when it leads to a folder.
  const fs::file_status st = fs::symlink_status(cache, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!text::is_valid_utf8(cache.string())) return fail("managed repository cache path is not UTF-8");
    auto cloned = git_with_repository_access_success(
        *root, {"clone", "--bare", "--no-tags", std::string(text::trim(access.clone_url)), cache.string()}, access);
    if (!cloned) return fail(cloned.error());
  } else if (st.type() != fs::file_type::directory) {
    return fail("managed repository cache path is not a regular directory");
  }

  // Done for a fresh clone and an old cache alike, and before the fetch, so that the credential is
  // not used with an origin that names another repository.
  TRY_STATUS(validate_repository_origin(cache, repository));
  // A bare clone has no fetch mapping of its own, and a plain fetch would then update no branch.
  // This one files the remote's branches under refs/remotes/origin, where "--prune" can drop
  // vanished ones without touching refs/heads. Setting it again on every call changes nothing.
  auto refspec = git_success(cache, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  if (!refspec) return fail(refspec.error());
  auto fetched = git_with_repository_access_success(cache, {"fetch", "--prune", "--no-tags", "origin"}, access);
  if (!fetched) return fail(fetched.error());
  return cache;
}

Status ensure_managed_dependency_git_excludes(const fs::path& git_dir) {
  static constexpr std::array<std::string_view, 1> kPatterns = {"node_modules/"};
  const fs::path info = git_dir / "info";
  const fs::path exclude = info / "exclude";

  std::error_code ec;
  // The error code is not looked at: a failure other than a missing file gives a type that is
  // neither a link nor not_found, and the open below then reports the cause.
  const fs::file_type type = fs::symlink_status(exclude, ec).type();
  if (type == fs::file_type::symlink) return fail("managed repository Git exclude file cannot be a symlink");

  // The workspace is the agent's: the file is opened without following a
  // link and without waiting on a FIFO, and only a plain file is read.
  std::string existing;
  if (type != fs::file_type::not_found) {
    core::UniqueFd fd(::open(exclude.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st{};
    // The type is taken from the open descriptor, so the file that is checked is the very one that
    // is read, even if the path changes in between.
    if (!fd || ::fstat(fd.get(), &st) != 0) return fail("read managed repository Git excludes: " + core::last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("read managed repository Git excludes: not a regular file");
    auto read = files::read_to_end(fd.get());
    if (!read) return fail("read managed repository Git excludes: " + read.error());
    if (!text::is_valid_utf8(*read))
      return fail("read managed repository Git excludes: stream did not contain valid UTF-8");
    existing = std::move(*read);
  }

  std::vector<std::string_view> missing;
  const auto lines = text::split(existing, '\n');
  for (std::string_view pattern : kPatterns) {
    bool present = false;
    // Only a whole line counts, apart from white space around it: "/node_modules/" or
    // "node_modules" does not stand for "node_modules/", which is then added.
    for (std::string_view line : lines)
      if (text::trim(line) == pattern) present = true;
    if (!present) missing.push_back(pattern);
  }
  // Returning before any write keeps repeated calls from piling up marker lines.
  if (missing.empty()) return {};

  fs::create_directories(info, ec);
  if (ec) return fail("create managed repository Git info directory: " + core::os_error(ec.value()));
  // Neither the "info" folder nor the file may lead out through a link.
  core::UniqueFd dir(::open(info.c_str(), files::kFolderNoFollowFlags));
  if (!dir) return fail("open managed repository Git excludes: " + core::last_os_error());
  // Opened for appending, so the lines already there stay as they are; the file is created when it
  // does not exist yet.
  core::UniqueFd fd(
      ::openat(dir.get(), "exclude", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail("open managed repository Git excludes: " + core::last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("open managed repository Git excludes: not a regular file");
  auto put = [&](std::string_view bytes, const char* what) -> Status {
    if (!core::write_all(fd.get(), bytes.data(), bytes.size())) return fail(std::string(what) + core::last_os_error());
    return {};
  };
  // With "*.log" as an unfinished last line, the marker would otherwise join it and spoil the
  // pattern. The result is "*.log", the marker and "node_modules/", each on its own line.
  if (!existing.empty() && !existing.ends_with('\n'))
    TRY_STATUS(put("\n", "separate managed repository Git excludes: "));
  TRY_STATUS(put("# Tessivar-managed dependency artifacts\n", "write managed repository Git exclude marker: "));
  for (std::string_view pattern : missing)
    TRY_STATUS(put(std::string(pattern) + "\n", "write managed repository Git exclude: "));
  return {};
}

}  // namespace local_harness
