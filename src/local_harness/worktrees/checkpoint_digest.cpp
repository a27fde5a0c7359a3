#include "local_harness/worktrees/checkpoint_digest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/module_commits.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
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

namespace {

constexpr const char* kDiffPolicy = "workspace diff exceeds the local durability policy";
constexpr const char* kChangedWhileBuilt = "workspace changed while its checkpoint was built; build it again";

// NUL-separated paths of git's output; a non-zero exit is `{failure}: {stderr}`.
Result<std::vector<std::string>> listed_paths(const WorkTreeView& view, const std::vector<std::string>& args,
                                              std::string_view failure) {
  auto out = view.git(args);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail(std::string(failure) + ": " + text::lossy_trimmed(out->stderr_bytes));
  return null_delimited_paths(out->stdout_bytes);
}

Result<std::vector<std::string>> untracked_paths(const WorkTreeView& view, std::string_view failure) {
  return listed_paths(view, {"ls-files", "--others", "--exclude-standard", "-z"}, failure);
}

// The fingerprint of a state already listed: HEAD, the diff's bytes, then
// each untracked path with its content.
Result<std::string> digest_listed_state(const fs::path& worktree, std::string_view head, std::string_view diff,
                                        const std::vector<std::string>& untracked, uint64_t limit) {
  crypto::Sha256 hash;
  hash.update("tessivar-workspace-state-v1");
  hash.update(kZero);
  hash.update(head);
  hash.update(kZero);
  hash.update(diff);
  hash.update(kZero);

  uint64_t total = diff.size();
  for (const std::string& path : untracked) {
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
      hash.update(text::lossy_path(target));
      hash.update(kZero);
    } else if (S_ISREG(st.st_mode)) {
      total = core::saturating_add(total, static_cast<uint64_t>(st.st_size));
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

// The output of `git diff --patch-with-raw -z`: raw records
// ":{modes} {ids} {status}\0{path}\0", a second path after a rename or copy
// status, then a NUL and the patch, byte for byte what the diff alone
// prints. The changed paths come back NUL-separated, each record's last path
// (the one --name-only names). Anything else is nullopt.
struct RawAndPatch {
  std::string names;
  std::string_view patch;
};
std::optional<RawAndPatch> split_raw_and_patch(std::string_view out) {
  RawAndPatch split;
  size_t at = 0;
  auto field = [&]() -> std::optional<std::string_view> {
    const size_t end = out.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = out.substr(at, end - at);
    at = end + 1;
    return value;
  };
  bool any = false;
  while (at < out.size() && out[at] == ':') {
    auto meta = field();
    if (!meta) return std::nullopt;
    const size_t space = meta->rfind(' ');
    if (space == std::string_view::npos || space + 1 >= meta->size()) return std::nullopt;
    const char status = (*meta)[space + 1];
    auto path = field();
    if (!path) return std::nullopt;
    if (status == 'R' || status == 'C') path = field();
    if (!path) return std::nullopt;
    split.names.append(*path);
    split.names.push_back('\0');
    any = true;
  }
  if (at < out.size()) {
    if (!any || out[at] != '\0') return std::nullopt;
    ++at;
  }
  split.patch = out.substr(at);
  return split;
}

// The digest's diff against `head`, held whole; one byte past the limit
// ends git at once.
Result<std::string> digest_diff(const WorkTreeView& view, std::string_view head, uint64_t limit) {
  auto diff =
      view.git({"diff", "--binary", "--no-ext-diff", std::string(head), "--"}, static_cast<size_t>(limit), kDiffPolicy);
  if (!diff) return fail(diff.error());
  if (!diff->status.success()) return fail("inspect workspace diff failed: " + text::lossy_trimmed(diff->stderr_bytes));
  return std::move(diff->stdout_bytes);
}

// The digest's gits and hashing, once the workspace has been looked at and
// holds no place git cannot see; HEAD's commit is read unless the caller,
// holding the workspace, has read it (`head`).
Result<std::string> digest_after_look(const fs::path& worktree, const WorkTreeView& view, uint64_t limit,
                                      std::string_view head) {
  std::string read;
  if (head.empty()) {
    auto now = git_success(worktree, {"rev-parse", "HEAD"});
    if (!now) return fail(now.error());
    read = std::move(*now);
    head = text::trim(read);
  }
  auto diff = digest_diff(view, "HEAD", limit);
  if (!diff) return fail(diff.error());
  auto paths = untracked_paths(view, "inspect untracked workspace paths failed");
  if (!paths) return fail(paths.error());
  return digest_listed_state(worktree, head, *diff, *paths, limit);
}

// The changed paths listed against `head`, as --name-only names them.
Result<std::vector<std::string>> changed_paths(const WorkTreeView& view, std::string_view head) {
  return listed_paths(view, {"diff", "--name-only", "-z", std::string(head), "--"},
                      "inspect tracked checkpoint paths failed");
}

// The diff of a listed state and the paths it changes, taken after the
// listing: one diff gives both (its raw records name the paths as
// --name-only does, and the patch after them is the digest's diff byte for
// byte); past the size limit with its records, or not understood, the
// digest's own diff is taken, then the paths listed again.
struct DiffAndPaths {
  std::string diff;
  std::vector<std::string> changed;
};
Result<DiffAndPaths> diff_of_listed_state(const WorkspaceStateListing& listing) {
  const WorkTreeView& view = *listing.view;
  auto combined = view.git({"diff", "--binary", "--patch-with-raw", "-z", listing.head, "--"},
                           static_cast<size_t>(listing.limit), kDiffPolicy);
  if (combined && combined->status.success()) {
    if (auto split = split_raw_and_patch(combined->stdout_bytes)) {
      auto changed = null_delimited_paths(split->names);
      if (!changed) return fail(changed.error());
      return DiffAndPaths{std::string(split->patch), std::move(*changed)};
    }
  }
  auto diff = digest_diff(view, listing.head, listing.limit);
  if (!diff) return fail(diff.error());
  auto changed = changed_paths(view, listing.head);
  if (!changed) return fail(changed.error());
  return DiffAndPaths{std::move(*diff), std::move(*changed)};
}

}  // namespace

Result<std::string> workspace_state_digest(const fs::path& worktree) {
  return workspace_state_digest_limited(worktree, kWorkspaceStateLimitBytes);
}

Result<std::string> workspace_state_digest(const fs::path& worktree, IndexListing& index, std::string_view head) {
  return workspace_state_digest_limited(worktree, kWorkspaceStateLimitBytes, &index, head);
}

Result<std::string> workspace_state_digest(const fs::path& worktree, std::span<const files::OutOfReach> unseen,
                                           const WorkTreeView& view, std::string_view head) {
  if (!unseen.empty()) return fail(unseen_place_refusal(unseen.front()));
  return digest_after_look(worktree, view, kWorkspaceStateLimitBytes, head);
}

Result<std::string> workspace_state_digest_limited(const fs::path& worktree, uint64_t limit, IndexListing* index,
                                                   std::string_view head) {
  std::optional<IndexListing> own;
  if (!index) index = &own.emplace(worktree);
  // Before any git reads the work tree.
  auto unseen = places_git_cannot_see(worktree, *index, 1);
  if (!unseen) return fail(unseen.error());
  if (!unseen->empty()) return fail(unseen_place_refusal(unseen->front()));
  auto view = WorkTreeView::open(worktree, *index);
  if (!view) return fail(view.error());
  return digest_after_look(worktree, *view, limit, head);
}

Result<WorkspaceStateListing> list_workspace_state(const fs::path& worktree, std::string_view head,
                                                   IndexListing* index) {
  return list_workspace_state_limited(worktree, head, kWorkspaceStateLimitBytes, index);
}

namespace {

// The listing once the workspace has been looked at (`unseen`).
Result<WorkspaceStateListing> list_after_look(const fs::path& worktree, std::string_view head, uint64_t limit,
                                              IndexListing& index, std::vector<files::OutOfReach> unseen) {
  auto opened = WorkTreeView::open(worktree, index);
  if (!opened) return fail(opened.error());
  auto view = std::make_shared<const WorkTreeView>(std::move(*opened));
  // Names only, against the commit itself, so that the paths, the diff and
  // the digest's HEAD all describe the same commit. The diff's content is
  // taken only for a digest: a build that leaves a file out needs none, and
  // a binary diff of large files costs git far more than listing them.
  auto changed = changed_paths(*view, head);
  if (!changed) return fail(changed.error());
  auto untracked = untracked_paths(*view, "inspect untracked checkpoint paths failed");
  if (!untracked) return fail(untracked.error());
  return WorkspaceStateListing{std::move(*changed), std::move(*untracked), std::string(head), limit,
                               std::move(unseen),   std::move(view)};
}

}  // namespace

Result<WorkspaceStateListing> list_workspace_state_limited(const fs::path& worktree, std::string_view head,
                                                           uint64_t limit, IndexListing* index) {
  std::optional<IndexListing> own;
  if (!index) index = &own.emplace(worktree);
  // The one walk, before any git reads the work tree.
  auto unseen = places_git_cannot_see(worktree, *index);
  if (!unseen) return fail(unseen.error());
  return list_after_look(worktree, head, limit, *index, std::move(*unseen));
}

Result<WorkspaceStateListing> list_workspace_state_for_handoff(const fs::path& worktree, std::string_view head,
                                                               IndexListing& index) {
  bool repositories = false;
  auto unseen = places_git_cannot_see(worktree, index, SIZE_MAX, &repositories);
  if (!unseen) return fail(unseen.error());
  TRY_STATUS(index.load());
  if (!repositories && index.gitlinks().empty() && index.assume_unchanged().empty() && index.skip_worktree().empty())
    return WorkspaceStateListing{{}, {}, std::string(head), kWorkspaceStateLimitBytes, std::move(*unseen), nullptr};
  return list_after_look(worktree, head, kWorkspaceStateLimitBytes, index, std::move(*unseen));
}

Result<std::string> listed_workspace_state_digest(const fs::path& worktree, const WorkspaceStateListing& listing) {
  if (!listing.unseen.empty()) return fail(unseen_place_refusal(listing.unseen.front()));
  auto diffed = diff_of_listed_state(listing);
  if (!diffed) return fail(diffed.error());
  // A path that changed after the listing is not in the snapshot built from
  // it, and a digest that holds its change would vouch for work the
  // snapshot lacks. (A change undone since the listing is harmless: the
  // snapshot takes the path as it is.)
  std::vector<std::string> listed = listing.changed;
  std::ranges::sort(listed);
  for (const std::string& path : diffed->changed)
    if (!std::ranges::binary_search(listed, path)) return fail(kChangedWhileBuilt);
  return digest_listed_state(worktree, listing.head, diffed->diff, listing.untracked, listing.limit);
}

namespace {

// Whether the folder `rel` of the workspace holds ".git", a folder or a
// "gitdir:" file alike.
bool holds_repository(const fs::path& worktree, std::string_view rel) {
  struct stat st{};
  return ::lstat((worktree / std::string(rel) / ".git").c_str(), &st) == 0;
}

}  // namespace

std::vector<InnerRepository> repositories_with_own_work(const fs::path& worktree,
                                                        const WorkspaceStateListing& listing) {
  std::vector<InnerRepository> out;
  const auto add = [&](std::string_view path, bool submodule) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || !holds_repository(worktree, path)) return;
    if (std::ranges::any_of(out, [&](const InnerRepository& r) { return r.path == path; })) return;
    out.push_back({std::string(path), submodule});
  };
  for (const std::string& path : listing.changed) add(path, true);
  for (const std::string& path : listing.untracked)
    if (path.ends_with('/')) add(path, false);
  return out;
}

Result<std::optional<std::string>> recorded_gitlinks_refusal(const fs::path& worktree, std::string_view base,
                                                             std::string_view head, const fs::path& source) {
  auto out = git(worktree, {"diff-tree", "-r", "-z", "--no-renames", std::string(base), std::string(head), "--"});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("compare recorded repositories failed: " + text::lossy_trimmed(out->stderr_bytes));
  // Records ":{old mode} {new mode} {old id} {new id} {status}" NUL {path}
  // NUL.
  std::vector<RecordedGitlink> recorded;
  const auto fields = text::split(out->stdout_bytes, '\0');
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto record = text::split(fields[i], ' ');
    if (record.size() < 4 || record[1] != "160000") continue;
    if (record[0] == ":160000" && record[2] == record[3]) continue;
    // A repository there may hold the commit alone, with work of its own
    // beside it: it is refused as it stands (where the base recorded no
    // gitlink, as a nested one). Only a gitlink with no repository left to
    // look at is judged by where its commit is held.
    if (holds_repository(worktree, fields[i + 1]))
      return std::optional<std::string>(inner_repository_refusal({std::string(fields[i + 1]), record[0] == ":160000"}));
    recorded.push_back({std::string(fields[i + 1]), std::string(record[3])});
  }
  if (recorded.empty()) return std::optional<std::string>();
  return unheld_gitlink_refusal(worktree, recorded, std::string(base), source);
}

std::string checkpoint_environment_digest(const fs::path& worktree) {
  crypto::Sha256 hash;
  hash.update("tessivar-workspace-environment-v1");
  hash.update(kZero);
  hash.update("macos");
  hash.update(kZero);
  for (const char* name : {".nvmrc", ".node-version", "package.json", "pnpm-lock.yaml", "package-lock.json",
                           "yarn.lock", "bun.lock", "bun.lockb"}) {
    // The agent writes these files: a link (to a key the sandbox hides from
    // it, say) counts as no file, and is never read through.
    auto content = files::read_regular(worktree / name, SIZE_MAX, files::Links::NoFollow);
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
