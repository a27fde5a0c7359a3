#include "local_harness/worktrees/checkpoint_digest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/write_scope.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZero("\0", 1);
constexpr const char* kUntrackedPolicy = "workspace contains untracked data outside the local durability policy";

std::string digest_hex(crypto::Sha256& hash) {
  const crypto::Digest d = hash.finish();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Feeds the whole file through the hash in 64 KiB reads; the descriptor was
// opened without blocking or following a link and is a regular file.
Status hash_file(crypto::Sha256& hash, int fd) {
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) return fail(core::last_os_error());
    if (got == 0) return {};
    hash.update(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
}

}  // namespace

Result<std::string> workspace_state_digest(const fs::path& worktree) {
  return workspace_state_digest_limited(worktree, kWorkspaceStateLimitBytes);
}

Result<std::string> workspace_state_digest_limited(const fs::path& worktree, uint64_t limit) {
  auto head = git_success(worktree, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  // The diff is held whole; one byte past the limit ends git at once.
  auto diff = git_capped(worktree, {"diff", "--binary", "--no-ext-diff", "HEAD", "--"}, static_cast<size_t>(limit),
                         "workspace diff exceeds the local durability policy");
  if (!diff) return fail(diff.error());
  if (!diff->status.success()) return fail("inspect workspace diff failed: " + lossy_trimmed(diff->stderr_bytes));
  auto listed = git(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!listed) return fail(listed.error());
  if (!listed->status.success())
    return fail("inspect untracked workspace paths failed: " + lossy_trimmed(listed->stderr_bytes));

  crypto::Sha256 hash;
  hash.update("tessivar-workspace-state-v1");
  hash.update(kZero);
  hash.update(text::trim(*head));
  hash.update(kZero);
  hash.update(diff->stdout_bytes);
  hash.update(kZero);

  auto paths = null_delimited_paths(listed->stdout_bytes);
  if (!paths) return fail(paths.error());
  uint64_t total = diff->stdout_bytes.size();
  for (const std::string& path : *paths) {
    auto normalized = normalize_repo_relative_path(path);
    if (!normalized) return fail(normalized.error());
    const fs::path full = worktree / *normalized;
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) return fail("inspect untracked file " + path + ": " + core::last_os_error());
    hash.update(path);
    hash.update(kZero);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(full, ec);
      if (ec) return fail("inspect untracked symlink " + path + ": " + core::os_error(ec.value()));
      hash.update(text::utf8_lossy(target.native()));
      hash.update(kZero);
    } else if (S_ISREG(st.st_mode)) {
      total = saturating_add(total, static_cast<uint64_t>(st.st_size));
      if (total > limit) return fail(kUntrackedPolicy);
      // Opened without blocking or following a link, and used only when the
      // opened descriptor is a regular file: a swap since the lstat reads
      // nothing it should not.
      auto fd = files::open_regular(full);
      if (!fd) return fail("read untracked file " + path + ": " + fd.error());
      if (auto read = hash_file(hash, fd->get()); !read)
        return fail("read untracked file " + path + ": " + read.error());
      hash.update(kZero);
    } else {
      return fail(kUntrackedPolicy);
    }
  }
  return digest_hex(hash);
}

std::string checkpoint_environment_digest(const fs::path& worktree) {
  crypto::Sha256 hash;
  hash.update("tessivar-workspace-environment-v1");
  hash.update(kZero);
  hash.update("macos");
  hash.update(kZero);
  for (const char* name : {".nvmrc", ".node-version", "package.json", "pnpm-lock.yaml", "package-lock.json",
                           "yarn.lock", "bun.lock", "bun.lockb"}) {
    auto content = files::read_regular(worktree / name, SIZE_MAX, files::Links::Follow);
    if (!content) continue;
    hash.update(name);
    hash.update(kZero);
    hash.update(*content);
    hash.update(kZero);
  }
  return digest_hex(hash);
}

Status validate_checkpoint_head(std::string_view base_sha, std::string_view head_sha) {
  if (base_sha != head_sha)
    return fail(
        "checkpoint blocked because the harness created Git history; Tessivar checkpoints only uncommitted "
        "workspace state");
  return {};
}

}  // namespace local_harness
