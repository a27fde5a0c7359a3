#include "local_harness/worktrees/unseen_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_dir_files.hpp"
#include "local_harness/worktrees/git_read_limits.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/module_commits.hpp"
#include "local_harness/worktrees/pattern_cost.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kShownPathChars = 120;
// git reads no larger "gitdir:" file.
constexpr size_t kGitFileLimit = size_t{1} << 20;

// Which places of the work tree git ignores. git never ignores what it
// tracks, and reads a place that holds a tracked path (and the attributes
// along that path) ignored or not, so such a place counts as not ignored
// from the index alone, without a question: the look's cost does not grow
// with the folders of tracked paths. Only about the others is one `git
// check-ignore` asked, as the walk reaches them (git reads the ignore files
// of the folders above a place only, which the walk has looked at by then).
class IgnoredPlaces {
 public:
  IgnoredPlaces(const fs::path& worktree, IndexListing& index) : worktree_(worktree), index_(index) {}

  // Whether git ignores the place (its own name or a folder above it) and
  // tracks nothing there.
  Result<bool> ignores(const fs::path& place) {
    TRY_STATUS(index_.load());
    const std::string& rel = place.native();
    if (index_.tracks(rel) || index_.tracks_below(rel)) return false;
    if (!asked_) {
      // The index is not asked: what it tracks was looked at above.
      auto started = GitConversation::start(
          worktree_, {"check-ignore", "--stdin", "-z", "--verbose", "--non-matching", "--no-index"});
      if (!started) return fail(started.error());
      asked_ = std::move(*started);
    }
    // "./" keeps a name that starts with ":" from being read as pathspec
    // magic.
    auto answer = asked_->ask("./" + rel + std::string(1, '\0'), 4);
    if (!answer) return fail(answer.error());
    // "{source} NUL {line} NUL {pattern} NUL {path} NUL": no pattern when
    // nothing matched, one that starts with "!" when a match re-includes it.
    const auto fields = text::split(*answer, '\0');
    const std::string_view pattern = fields.size() > 2 ? fields[2] : std::string_view();
    return !pattern.empty() && pattern.front() != '!';
  }

 private:
  fs::path worktree_;
  IndexListing& index_;
  std::unique_ptr<GitConversation> asked_;
};

std::string shown(const fs::path& place) {
  const std::string text = text::lossy_path(place);
  const std::string cut = first_chars(text, kShownPathChars);
  return cut.size() < text.size() ? cut + "…" : cut;
}

// A place where git opens a file that is neither a regular file nor a
// folder: `what` is "a FIFO", "a link to a socket", ...
struct WaitPlace {
  fs::path path;
  std::string what;
};

// The refusal of a file git would read at runaway cost.
std::string costly_refusal(const fs::path& path, const CostlyRead& found) {
  return "workspace holds " + shown(path) + ", which " + describe_costly_read(found) + "; " +
         costly_read_way_out(found);
}

// The ".gitmodules" of the folder `rel` (the top: empty), which git parses
// as configuration, followed through a link as git follows it.
Status refuse_costly_gitmodules(const fs::path& worktree, const fs::path& rel) {
  const fs::path file = worktree / rel / ".gitmodules";
  auto fd = files::open_regular_if_exists(file, files::Links::Follow);
  // What is not a regular file was looked at already (special_through_links).
  if (!fd || !*fd) return {};
  auto costly = costly_config_file((*fd)->get());
  if (!costly) return fail("inspect " + file.string() + ": " + costly.error());
  if (*costly) return fail(costly_refusal(rel / ".gitmodules", **costly));
  return {};
}

// git reads an ignore or attribute file that is no regular file on disk
// from the index instead (attributes always, ignore files of
// skip-worktree entries): each such entry's content is judged as the file's
// would be, before any git reads the work tree, and counts as that file
// would (`cost`). The blob is read capped.
Status refuse_costly_indexed_patterns(const fs::path& worktree, IndexListing& index, PatternCost& cost) {
  TRY_STATUS(index.load());
  for (const IndexListing::Entry& entry : index.pattern_entries()) {
    const std::string_view name = entry.path.substr(entry.path.rfind('/') + 1);
    const fs::path path{std::string(entry.path)};
    struct stat st{};
    if (::lstat((worktree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    const CostlyRead large{CostlyRead::Kind::TooLarge, kMaxPatternFileBytes + 1, kMaxPatternFileBytes, 0, 0};
    const std::string start =
        "the workspace's index holds " + shown(path) + ", which Git reads as no file is on disk there, and which ";
    const std::string way_out = "; put the file back or remove it from the index, then retry";
    auto blob = git_capped(worktree, {"cat-file", "blob", std::string(entry.object)}, kMaxPatternFileBytes,
                           start + describe_costly_read(large) + way_out);
    if (!blob) return fail(blob.error());
    if (!blob->status.success()) continue;  // no such object: git reads nothing either
    if (auto costly = costly_pattern(blob->stdout_bytes, pattern_file_kind(name)))
      return fail(start + describe_costly_read(*costly) + way_out);
    TRY_STATUS(cost.found({path.parent_path().native(), pattern_file_kind(name), std::move(blob->stdout_bytes),
                           start.substr(0, start.size() - 1), way_out.substr(2)}));
  }
  return {};
}

// The patterns git reads in a Git directory for the paths of its
// repository's top folder `folder` (relative to the workspace): its
// info/exclude and info/attributes, in the common directory, followed
// through a link as git follows it. `shown_dir` names the directory in
// refusals. What is no regular file holds no patterns for git (the guard
// has refused what would hold it), nor does one the guard would refuse as
// too costly on its own.
Status find_info_patterns(const fs::path& common, const std::string& folder, const std::string& shown_dir,
                          std::vector<PatternFile>& out) {
  for (const char* name : {"exclude", "attributes"}) {
    auto read = read_info_patterns(common, name);
    if (!read) return fail(read.error());
    if (!*read || (*read)->costly) continue;
    out.push_back({folder, pattern_file_kind(name), std::move((*read)->text), shown_dir + "/info/" + name, {}});
  }
  return {};
}

// find_info_patterns of the nested repository whose ".git" (a folder, or a
// "gitdir:" file) lies in `folder`, its common directory as a "commondir"
// file there names it.
Result<std::vector<PatternFile>> nested_info_patterns(const fs::path& worktree, const std::string& folder) {
  std::vector<PatternFile> out;
  const fs::path top = worktree / folder;
  const fs::path dot_git = top / ".git";
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return out;
  fs::path dir = dot_git;
  if (S_ISREG(st.st_mode)) {
    auto named = pointed_folder(dot_git, top, "gitdir: ", files::Links::Follow);
    if (!named) return out;
    dir = *named;
  } else if (!S_ISDIR(st.st_mode)) {
    return out;
  }
  const fs::path common = pointed_folder(dir / "commondir", dir, {}, files::Links::Follow).value_or(dir);
  const fs::path shown_dir = files::canonical_or_none(common).value_or(common.lexically_normal());
  TRY_STATUS(find_info_patterns(common, folder,
                                "worktree nested repository " + folder + ": " + text::lossy_path(shown_dir), out));
  return out;
}

std::string wait_refusal(const WaitPlace& place) {
  return "workspace holds " + shown(place.path) + ", " + place.what + " where Git reads" +
         std::string(waits_for(place.what)) + "; delete it, then retry";
}

// What `path` is, looked at without following a link, when git opens it so
// and it is neither a regular file, a folder, a link nor nothing.
std::optional<std::string> special_here(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return std::nullopt;
  return kind_of_mode(st.st_mode);
}

// What `path` leads to, when git opens it following a link and it is
// neither a regular file, a folder nor nothing. Nothing is opened.
std::optional<std::string> special_through_links(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  struct stat own{};
  const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return (link ? "a link to " : "") + kind_of_mode(st.st_mode);
}

// What git opens of the folder `rel` that holds ".git", asking whether a
// repository lies there (as it asks of each such folder it walks, ignored
// or not), or working in it as a submodule: ".git" itself (a "gitdir:"
// file is read), then "HEAD" and "commondir" of the Git directory it is or
// names, and the folder's ".gitmodules".
std::optional<WaitPlace> nested_repository_wait(const fs::path& worktree, const fs::path& rel) {
  const fs::path folder = worktree / rel;
  if (auto what = special_through_links(folder / ".gitmodules")) return WaitPlace{rel / ".gitmodules", *what};
  const fs::path dot_git = folder / ".git";
  if (auto what = special_through_links(dot_git)) return WaitPlace{rel / ".git", *what};
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path dir = dot_git;
  fs::path shown_dir = rel / ".git";
  if (S_ISREG(st.st_mode)) {
    // Opened without blocking and read only when regular: one that is not
    // holds no repository for git either.
    auto text = files::read_regular(dot_git, kGitFileLimit, files::Links::Follow);
    if (!text || text->size() > kGitFileLimit) return std::nullopt;
    std::string_view named = *text;
    if (!named.starts_with("gitdir: ")) return std::nullopt;
    const fs::path written{std::string(git_pointer_path(named.substr(8)))};
    dir = written.is_absolute() ? written : folder / written;
    shown_dir = written.is_absolute() ? written : (rel / written).lexically_normal();
  }
  if (auto what = special_here(dir / "HEAD")) return WaitPlace{shown_dir / "HEAD", *what};
  if (auto what = special_through_links(dir / "commondir")) return WaitPlace{shown_dir / "commondir", *what};
  return std::nullopt;
}

// Whether git takes the folder `rel`, which holds ".git", for a
// repository it can read: a nested repository (tracked as one, or listed as
// an untracked one) whose Git directory git finds there. git walks a folder
// with tracked paths below it as the workspace's own content, and passes
// over its ".git" as it passes over every ".git".
Result<bool> git_reads_repository(const fs::path& worktree, const fs::path& rel, IndexListing& index) {
  TRY_STATUS(index.load());
  if (index.tracks_below(rel.native())) return false;
  auto out = git(worktree, {"rev-parse", "--resolve-git-dir", (worktree / rel / ".git").string()});
  if (!out) return fail(out.error());
  return out->status.success();
}

// What the folder of a gitlink holds. git takes a gitlink's folder for a
// submodule's place: it lists nothing below it, and reads a repository
// there only through a ".git" in it (a folder holding one the walk judges
// as it judges every such folder). Nothing: an empty folder, as a checkout
// leaves one, or no folder reached (a link or a file in its place git lists
// as a change of the gitlink; one that cannot be opened or listed the walk
// has found out of reach already). The folder is reached a name at a time
// without following a link.
enum class GitlinkFolder { Nothing, Unlisted, Repository };

GitlinkFolder gitlink_folder(const fs::path& worktree, std::string_view rel) {
  core::UniqueFd folder(::open(worktree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto names = text::split(rel, '/');
  // git keeps no such name in its index's paths; none leads out of the
  // workspace here.
  if (std::ranges::any_of(names, [](std::string_view n) { return n.empty() || n == "." || n == ".."; }))
    return GitlinkFolder::Nothing;
  for (size_t i = 0; i < names.size() && folder; ++i) {
    const int flags = i + 1 < names.size() ? O_PATH : O_RDONLY | O_NONBLOCK;
    folder = core::UniqueFd(
        ::openat(folder.get(), std::string(names[i]).c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!folder) return GitlinkFolder::Nothing;
  DIR* listing = ::fdopendir(folder.get());
  if (!listing) return GitlinkFolder::Nothing;
  (void)folder.release();
  bool holds = false;
  bool repository = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    holds = true;
    repository = repository || name == ".git";
  }
  ::closedir(listing);
  if (repository) return GitlinkFolder::Repository;
  return holds ? GitlinkFolder::Unlisted : GitlinkFolder::Nothing;
}

// The Git directories of submodules that the workspace keeps below its own
// Git directory's "modules" folder, relative to the workspace, sorted: each
// Git directory there (a module whose name has slashes lies folders deep),
// and below each its own submodules' "modules". `git submodule deinit`
// leaves them when it empties a submodule's folder. The guard has walked
// the Git directory: no link lies there, and no folder deeper than its walk.
std::vector<fs::path> kept_module_git_dirs(const fs::path& worktree) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending = {fs::path(".git") / "modules"};
  while (!pending.empty()) {
    const fs::path rel = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(worktree / rel, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
      const fs::path child = rel / it->path().filename();
      if (std::ranges::distance(child.begin(), child.end()) > static_cast<std::ptrdiff_t>(files::kMaxLinkWalkDepth))
        continue;
      if (is_git_dir(worktree / child)) {
        out.push_back(child);
        pending.push_back(child / "modules");
      } else {
        pending.push_back(child);
      }
    }
  }
  std::ranges::sort(out);
  return out;
}

// The walk, and the refusal of the first place where git would wait (see
// places_git_cannot_see); the places out of reach, unjudged, then each
// ".git" below the top that is no repository git reads. The folders git
// ignores are passed over.
Result<std::vector<files::OutOfReach>> look_at_work_tree(const fs::path& worktree, IgnoredPlaces& ignored,
                                                         IndexListing& index, bool* repositories) {
  // What git reads at the top, before the walk asks git anything.
  TRY_STATUS(require_safe_gitmodules(worktree));
  if (auto what = special_here(worktree / ".mailmap")) return fail(wait_refusal({".mailmap", *what}));
  // What matching all the patterns git reads would cost it, added up as the
  // walk goes, so that git is asked about no path before it counts.
  PatternCost cost(index, [&](const std::string& folder) { return nested_info_patterns(worktree, folder); });
  std::vector<PatternFile> own_info;
  TRY_STATUS(find_info_patterns(worktree / ".git", "", "task workspace " + worktree.string() + ": .git", own_info));
  for (PatternFile& file : own_info) TRY_STATUS(cost.found(std::move(file)));
  TRY_STATUS(refuse_costly_indexed_patterns(worktree, index, cost));
  std::optional<std::string> asking_failed;
  // Each ignore and attribute file is judged as the walk reaches its folder,
  // before git is asked about anything there or below; and all of them
  // together, since git reads those of every folder above a path for it.
  uint64_t together = 0;
  const auto judge = [&](const fs::path& file, int fd) -> Status {
    struct stat st{};
    if (::fstat(fd, &st) == 0) together += static_cast<uint64_t>(st.st_size);
    if (together > kMaxPatternBytesTogether) {
      asking_failed = costly_refusal(file, {CostlyRead::Kind::TooMuch, together, kMaxPatternBytesTogether, 0, 0});
      return fail(*asking_failed);
    }
    const PatternFileKind kind = pattern_file_kind(file.filename().native());
    auto read = read_pattern_file(fd, kind);
    if (!read)
      asking_failed = "inspect task workspace " + (worktree / file).string() + ": " + read.error();
    else if (read->costly)
      asking_failed = costly_refusal(file, *read->costly);
    if (asking_failed) return fail(*asking_failed);
    auto held = cost.found(
        {file.parent_path().native(), kind, std::move(read->text), "workspace holds " + shown(file) + ", which", {}});
    if (!held) asking_failed = held.error();
    return held;
  };
  auto walked = files::walk_below(
      worktree, kGitPathLimit, ".git", kWalkedGitFiles,
      [&](const fs::path& folder) -> Result<bool> {
        auto passed = ignored.ignores(folder);
        if (!passed) asking_failed = passed.error();
        return passed;
      },
      judge,
      [&](const fs::path& folder, std::span<const std::string> names, std::span<const char> is_folder) -> Status {
        auto counted = cost.listed(folder.native(), names, is_folder);
        if (!counted) asking_failed = counted.error();
        return counted;
      });
  if (asking_failed) return fail(*asking_failed);
  if (!walked) return fail("inspect task workspace " + walked.error());
  TRY_STATUS(cost.tracked_paths());
  if (walked->special) return fail(wait_refusal({*walked->special, kind_at(worktree / *walked->special)}));
  if (repositories) *repositories = !walked->bounded.empty();
  for (const fs::path& rel : walked->bounded) {
    if (auto place = nested_repository_wait(worktree, rel)) return fail(wait_refusal(*place));
    TRY_STATUS(refuse_costly_gitmodules(worktree, rel));
  }
  for (const fs::path& rel : walked->bounded) {
    auto reads = git_reads_repository(worktree, rel, index);
    if (!reads) return fail(reads.error());
    if (!*reads) walked->out_of_reach.push_back({files::OutOfReach::Kind::Hidden, rel / ".git"});
  }
  TRY_STATUS(index.load());
  std::vector<fs::path> submodules;
  for (std::string_view link : index.gitlinks()) {
    fs::path rel{std::string(link)};
    const GitlinkFolder folder = gitlink_folder(worktree, link);
    if (folder == GitlinkFolder::Unlisted)
      walked->out_of_reach.push_back({files::OutOfReach::Kind::Unlisted, std::move(rel)});
    else if (folder == GitlinkFolder::Repository)
      submodules.push_back(std::move(rel));
  }
  // Each submodule's repository, checked out (only where the walk looked at
  // what git opens of it, and found one git reads) or kept below
  // .git/modules with no checkout leading to it, which holds its commits
  // all the same; asked of all together.
  std::vector<ModuleRepository> modules;
  std::vector<fs::path> checked_out;  // their Git directories, resolved
  for (const fs::path& rel : submodules) {
    std::optional<fs::path> dir = files::canonical_or_none(worktree / rel / ".git");
    if (dir) checked_out.push_back(*dir);
    if (auto named = pointed_folder(worktree / rel / ".git", worktree / rel, "gitdir: ")) {
      dir = files::canonical_or_none(*named);
      if (dir) checked_out.push_back(*dir);
    }
    if (dir && !files::is_directory_following_links(*dir)) dir.reset();
    if (std::ranges::find(walked->bounded, rel) == walked->bounded.end()) continue;
    const files::OutOfReach hidden{files::OutOfReach::Kind::Hidden, rel / ".git"};
    if (std::ranges::find(walked->out_of_reach, hidden) != walked->out_of_reach.end()) continue;
    if (dir) modules.push_back({*dir, rel, true});
  }
  for (const fs::path& rel : kept_module_git_dirs(worktree)) {
    const auto dir = files::canonical_or_none(worktree / rel);
    if (!dir || std::ranges::find(checked_out, *dir) != checked_out.end()) continue;
    modules.push_back({*dir, rel, false});
  }
  auto own = repositories_with_own_commits(worktree, modules, index);
  if (!own) return fail(own.error());
  for (size_t i : own->own) walked->out_of_reach.push_back({files::OutOfReach::Kind::OwnCommits, modules[i].shown});
  for (auto& [i, why] : own->unasked)
    walked->out_of_reach.push_back({files::OutOfReach::Kind::Unasked, modules[i].shown, std::move(why)});
  return std::move(walked->out_of_reach);
}

}  // namespace

Result<std::vector<files::OutOfReach>> places_git_cannot_see(const fs::path& worktree, size_t limit) {
  IndexListing index(worktree);
  return places_git_cannot_see(worktree, index, limit);
}

Result<std::vector<files::OutOfReach>> places_git_cannot_see(const fs::path& worktree, IndexListing& index,
                                                             size_t limit, bool* repositories) {
  IgnoredPlaces ignored(worktree, index);
  auto found = look_at_work_tree(worktree, ignored, index, repositories);
  if (!found) return fail(found.error());
  std::vector<files::OutOfReach> out;
  for (files::OutOfReach& place : *found) {
    if (out.size() >= limit) break;
    // A ".git" git passes over lies in a folder the walk entered, which git
    // does not ignore; a gitlink is tracked.
    if (place.kind != files::OutOfReach::Kind::Hidden && place.kind != files::OutOfReach::Kind::Unlisted &&
        place.kind != files::OutOfReach::Kind::OwnCommits && place.kind != files::OutOfReach::Kind::Unasked) {
      auto passed = ignored.ignores(place.path);
      if (!passed) return fail(passed.error());
      if (*passed) continue;
    }
    if (place.kind == files::OutOfReach::Kind::TooDeep) return fail(unseen_place_refusal(place));
    out.push_back(std::move(place));
  }
  return out;
}

std::string unseen_place_refusal(const files::OutOfReach& place) {
  using Kind = files::OutOfReach::Kind;
  const std::string path = shown(place.path);
  switch (place.kind) {
    case Kind::TooLong:
      return "workspace holds " + path +
             ", a path too long for Git to reach; move what it holds to a shorter path or delete it, then retry";
    case Kind::Unreadable:
      return "workspace holds " + path + ", a folder Git cannot open; make it readable or delete it, then retry";
    case Kind::Hidden:
      return "workspace holds " + path +
             ", a .git that Git passes over without listing what it holds; move what it holds elsewhere or delete "
             "it, then retry";
    case Kind::Unlisted:
      return "workspace holds " + path +
             ", a submodule's folder without its repository, whose files Git does not list; move what it holds "
             "elsewhere or delete it, then retry";
    case Kind::OwnCommits:
      return "workspace holds " + path +
             ", a submodule whose repository holds commits that neither the commit recorded for it nor its remotes "
             "hold; push them to the submodule's remote or delete them, then retry";
    case Kind::Unasked: return unasked_module_refusal(place.path.string(), place.why);
    case Kind::TooDeep: break;
  }
  return "workspace nests folders more than " + std::to_string(files::kMaxLinkWalkDepth) + " deep at " + path +
         "; move what they hold to a shallower path or delete them, then retry";
}

std::string inner_repository_refusal(const InnerRepository& repository) {
  const std::string path = shown(repository.path);
  if (!repository.submodule)
    return "workspace holds " + path +
           ", a repository of its own whose commits and files a push of the task branch does not carry; move it "
           "out of the workspace, then retry";
  return "workspace holds " + path +
         ", a submodule whose own commits or changes a push of the task branch does not carry; push them to the "
         "submodule's remote and check out there the commit the task's base records, or move it out of the "
         "workspace, then retry";
}

Status require_safe_gitmodules(const fs::path& worktree) {
  if (auto what = special_through_links(worktree / ".gitmodules")) return fail(wait_refusal({".gitmodules", *what}));
  return refuse_costly_gitmodules(worktree, {});
}

}  // namespace local_harness
