/*
 * Gives git a view of a workspace in which files marked assume-unchanged or skip-worktree are
 * compared with the disk. open sorts the skip-worktree paths by whether they exist on disk, copies
 * the index only if some mark has to be cleared, and runs git update-index on that copy. Later git
 * calls through the view use the copy when there is one, otherwise the workspace's own index. The
 * view owns the copy and deletes it on destruction, so it must outlive each command run through
 * it.
 */
#include "local_harness/worktrees/work_tree_view.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kViewFailure = "make the workspace's index view: ";

// The workspace's index copied to a private file that keeps its times.
Result<fs::path> copy_index(const fs::path& worktree) {
  auto source = files::open_regular(worktree / ".git" / "index");
  if (!source) return fail(kViewFailure + source.error());
  struct stat st {};
  // Times and bytes come from one open descriptor: git replaces its index by renaming a new file
  // over it, so a swap in between cannot pair one index's times with another's content.
  if (::fstat(source->get(), &st) != 0) return fail(kViewFailure + core::last_os_error());
  auto bytes = files::read_to_end(source->get());
  if (!bytes) return fail(kViewFailure + bytes.error());
  auto base = index_view_dir();
  if (!base) return fail(kViewFailure + base.error());
  // Twelve random bytes give 24 hex digits, so views open at the same time do not share a copy.
  const fs::path copy = *base / ("index-view-" + text::hex_lower(crypto::random_bytes(12)));
  auto written = files::write_nofollow(copy, *bytes, 0600);
  if (!written) return fail(kViewFailure + written.error());
  // An entry written in the same second as the index is checked by its
  // content: the copy must not look newer than the index it copies.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(written->get(), times) != 0) {
    // No view owns the copy yet, so it has to be removed here.
    std::error_code ec;
    fs::remove(copy, ec);
    return fail(kViewFailure + core::last_os_error());
  }
  return copy;
}

// Clears a mark (`flag`, "--no-assume-unchanged" or "--no-skip-worktree")
// on the paths, in the private copy or, without one, in the workspace's own
// index; the paths reach git on its standard input, however many there are.
// `failure` begins the message of a failure of the program's own.
Status unmark(const fs::path& worktree, const std::optional<fs::path>& copy, std::string_view flag,
              std::span<const std::string_view> paths, std::string_view failure) {
  if (paths.empty()) return {};
  // A memory file holds the whole list before git starts, so no pipe has to be fed while git runs.
  core::UniqueFd input(::memfd_create("index-view-paths", MFD_CLOEXEC));
  if (!input) return fail(std::string(failure) + core::last_os_error());
  std::string listed;
  for (std::string_view path : paths) {
    listed.append(path);
    // With -z each path ends in a NUL, so spaces and newlines need no quoting: "a b" and "c"
    // become six bytes.
    listed.push_back('\0');
  }
  // Writing leaves the offset at the end, and the child shares that offset: without the seek git
  // would read an empty list.
  if (!core::write_all(input.get(), listed.data(), listed.size()) || ::lseek(input.get(), 0, SEEK_SET) != 0)
    return fail(std::string(failure) + core::last_os_error());
  const std::vector<std::string> args = {"update-index", std::string(flag), "-z", "--stdin"};
  auto out = git_with(worktree, args,
                      {copy ? private_index_config() : std::vector<std::string>{}, copy, input.get(), std::nullopt});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  return {};
}

}  // namespace

Result<fs::path> index_view_dir() {
  auto data = app_data_subdir(kIndexViewFolder);
  if (!data) return fail(data.error());
  TRY_STATUS(create_isolation_dir(*data, "create index view folder"));
  return data;
}

Result<WorkTreeView> WorkTreeView::open(const fs::path& worktree, IndexListing& index) {
  TRY_STATUS(index.load());
  // Owned strings, as the view keeps them after the call; the paths in on_disk are only borrowed
  // from the listing and used before open returns.
  std::vector<std::string> kept;
  std::vector<std::string_view> on_disk;
  for (std::string_view path : index.skip_worktree()) {
    struct stat st {};
    // ENOTDIR covers "a/b" where "a" is now a file. Another error, such as a folder that may not
    // be searched, counts as on disk, so the mark is cleared and git looks for itself. lstat makes
    // a dangling link count as present.
    const bool absent = ::lstat((worktree / path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (absent)
      kept.emplace_back(path);
    else
      on_disk.push_back(path);
  }
  // from_index searches this list by halves and needs it sorted.
  std::ranges::sort(kept);
  // Skip-worktree entries that are all absent keep their marks, so they alone call for no copy.
  if (index.assume_unchanged().empty() && on_disk.empty()) return WorkTreeView(worktree, std::nullopt, std::move(kept));
  auto copy = copy_index(worktree);
  if (!copy) return fail(copy.error());
  // Owns the copy from here on, also when a step below fails.
  WorkTreeView view(worktree, *copy, std::move(kept));
  TRY_STATUS(unmark(worktree, *copy, "--no-assume-unchanged", index.assume_unchanged(), kViewFailure));
  TRY_STATUS(unmark(worktree, *copy, "--no-skip-worktree", on_disk, kViewFailure));
  return view;
}

// With no copy given, this changes the workspace's real index, and the change lasts.
Status clear_skip_worktree_marks(const fs::path& worktree, std::span<const std::string_view> paths) {
  return unmark(worktree, std::nullopt, "--no-skip-worktree", paths, "clear the workspace's index marks: ");
}

WorkTreeView::WorkTreeView(fs::path worktree, std::optional<fs::path> copy, std::vector<std::string> kept)
    : worktree_(std::move(worktree)), copy_(std::move(copy)), kept_(std::move(kept)) {}

WorkTreeView::WorkTreeView(WorkTreeView&& other) noexcept
    : worktree_(std::move(other.worktree_)),
      copy_(std::exchange(other.copy_, std::nullopt)),
      kept_(std::move(other.kept_)) {}

WorkTreeView::~WorkTreeView() {
  if (!copy_) return;
  std::error_code ec;
  fs::remove(*copy_, ec);
}

Result<ChildOutput> WorkTreeView::git(const std::vector<std::string>& args, size_t stdout_cap,
                                      std::string_view cap_error) const {
  std::vector<std::string> full = args;
  // The option belongs to the subcommand and must follow it: {"diff", "--cached"} becomes {"diff",
  // "--ignore-submodules=none", "--cached"}. Other subcommands run with their arguments unchanged.
  const size_t at = git_subcommand_index(args);
  if (at < args.size() && (args[at] == "diff" || args[at] == "status"))
    full.insert(full.begin() + static_cast<std::ptrdiff_t>(at) + 1, "--ignore-submodules=none");
  const GitExtras extras{copy_ ? private_index_config() : std::vector<std::string>{}, copy_, -1, args};
  return git_with(worktree_, full, extras, stdout_cap, cap_error);
}

Result<std::string> WorkTreeView::git_success(const std::vector<std::string>& args) const {
  auto out = git(args);
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  return text::lossy_trimmed(out->stdout_bytes);
}

// The path must be spelled as in the index, relative to the workspace.
bool WorkTreeView::from_index(std::string_view path) const {
  return std::ranges::binary_search(kept_, path, {}, [](const std::string& s) { return std::string_view(s); });
}

}  // namespace local_harness
