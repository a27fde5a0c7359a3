#pragma once
// What git's listings of a task workspace leave out without failing, and
// where git, walking it, would wait. git reaches the files of its work tree
// by paths relative to its top, so it cannot look into a folder whose path
// is longer than the system takes (an agent makes one with openat, a folder
// at a time) nor into one it cannot open: it warns and exits 0, and the host
// roads that go by its listings (the checkpoint, the workspace-state digest,
// the host commit, the status behind the pushed evidence) would go on
// without what lies there. And in every folder it walks git opens
// ".gitignore" and ".gitattributes", and it asks of every folder holding
// ".git" whether a repository lies there: a FIFO in one of those places
// holds git, and the road with it, until something writes to it. One walk
// by folder descriptor, before git first reads the work tree, finds both, so
// that each road refuses the one and treats the other as files it cannot
// carry.
#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_walk.hpp"
#include "core/result.hpp"

namespace local_harness {

class IndexListing;

// The longest path, in bytes, by which git reaches an entry of its work
// tree (the terminating NUL aside).
inline constexpr size_t kGitPathLimit = PATH_MAX - 1;

// The files git opens, without following a link, in every folder it walks.
inline constexpr std::array<std::string_view, 2> kWalkedGitFiles = {".gitignore", ".gitattributes"};

// The places of the workspace that git neither lists nor ignores: those
// files::walk_below finds out of reach with kGitPathLimit, the Git
// directory and nested repositories left out (git lists those on their own
// terms), then each ".git" below the top that git passes over without
// reading a repository there (OutOfReach::Kind::Hidden: a plain folder so
// named, a nested repository git cannot read, or one inside a folder whose
// tracked paths git walks as the workspace's own), then each folder the
// index tracks as a gitlink that holds anything but no ".git"
// (OutOfReach::Kind::Unlisted: git lists nothing below a submodule's
// place, and finds no repository there to read; an empty one, as a
// checkout leaves it, is no such place), then each such folder holding a
// repository git reads whose commits its checked-out commit and its
// remote-tracking branches do not all reach, a branch or a stash of its own
// (OutOfReach::Kind::OwnCommits: git's listings show the submodule as
// unchanged, and no push of the task branch carries them; one `git
// rev-list` in that repository asks), each such repository holding
// commits only its tags reach whose remote could not be asked which tags
// it holds (OutOfReach::Kind::Unasked, with git's answer as `why`: a
// checkpoint leaves it out, every other road refuses it), and the folders git
// ignores passed over (git opens nothing there;
// one that holds a tracked path is walked, as git reads along that path).
// A place that holds a tracked path is not ignored (what the index tracks
// comes from `index`, IndexListing); whether git ignores any other place is
// asked of one `git check-ignore` as the walk reaches it, never before the
// walk has looked at every file git reads to answer. In walk
// order, the gitlink folders last, in index order; after `limit` of them
// the rest are not judged.
// The same walk looks first, before any git reads the work tree, at what
// git opens there, and refuses the first of these that is neither a regular
// file nor a folder (a FIFO, socket or device), with "workspace holds
// {path}, a FIFO where Git reads, on which host Git would wait; delete it,
// then retry" ("a socket where Git reads; delete it, then retry", "a link to
// a FIFO where Git reads, …"): ".mailmap" at the top (a link passes: git
// does not follow it) and the top's ".gitmodules" (followed through a link,
// as git follows it), looked at before anything else; a kWalkedGitFiles
// entry in any folder the walk enters, those of nested repositories
// included (a link passes); and for each folder below the top that holds
// ".git", its ".gitmodules" and that ".git" (followed through a link), and
// in the Git directory it is or names ("gitdir:"), "HEAD" (not followed)
// and "commondir" (followed). A folder past the walk's depth that git does
// not ignore is refused with unseen_place_refusal: git walks it, and what
// it would open there was not looked at. As the walk reaches a folder, and
// so before git is asked about anything there, its kWalkedGitFiles that are
// regular files are read and refused when git would read them at runaway
// cost (read_pattern_file): "workspace holds {path}, which holds at line
// {n} a pattern with {k} '*' wildcards, more than the 6 host Git matches in
// bounded time; remove that pattern or give it at most 6 wildcards, then
// retry" ("…, which is {n} bytes, more than the 1048576 bytes host Git
// reads of such a file; shorten it, then retry"), and the one that brings
// them all past kMaxPatternBytesTogether ("…, which brings the ignore and
// attribute files of the workspace to {n} bytes, …; shorten them, then
// retry"); so is a ".gitmodules"
// (the top's, and each of a folder holding ".git") over
// kMaxConfigFileBytes, which git parses as configuration. What matching
// all of them (with the workspace's and its submodules' info/exclude and
// info/attributes, and those the index holds) against the workspace's
// paths would cost one git is added up as the walk goes, each name before
// git is asked about it (PatternCost), and refused past the budget with
// the file that costs most: "workspace holds {path}, which holds {n}
// patterns that host Git would take too long to match against the
// workspace's paths (the costliest at line {k}); remove patterns from it,
// or untracked files they are matched against, then retry" ("task
// workspace {path}: .git/info/exclude holds …", "worktree nested
// repository {path}: {Git directory}/info/exclude holds …").
// Errors: "inspect task workspace {path}: {os error}" (the workspace folder
// itself cannot be walked), "inspect the submodule's repository in {path}:
// {git's error}" and the git runner's.
// `repositories`, when given, is set to whether the walk found a folder
// below the top that holds ".git" (where git walks: a nested repository, a
// submodule's checkout, or a .git git passes over).
Result<std::vector<files::OutOfReach>> places_git_cannot_see(const std::filesystem::path& worktree,
                                                             size_t limit = SIZE_MAX);
Result<std::vector<files::OutOfReach>> places_git_cannot_see(const std::filesystem::path& worktree, IndexListing& index,
                                                             size_t limit = SIZE_MAX, bool* repositories = nullptr);

// The refusal of a road that would go on without the place: "workspace
// holds {path}, a path too long for Git to reach; move what it holds to a
// shorter path or delete it, then retry", "workspace holds {path}, a folder
// Git cannot open; make it readable or delete it, then retry", "workspace
// holds {path}, a .git that Git passes over without listing what it
// holds; move what it holds elsewhere or delete it, then retry",
// "workspace holds {path}, a submodule's folder without its repository,
// whose files Git does not list; move what it holds elsewhere or delete it,
// then retry", "workspace holds {path}, a submodule whose repository holds
// commits that neither the commit recorded for it nor its remotes hold;
// push them to the submodule's remote or delete them, then retry",
// unasked_module_refusal's (module_commits.hpp) or
// "workspace nests folders more than 128 deep at {path}; move what they hold
// to a shallower path or delete them, then retry", the path cut to its
// first 120 characters.
std::string unseen_place_refusal(const files::OutOfReach& place);

// A repository inside the workspace whose own work git's listings of the
// workspace show only as its folder: a nested repository, which git lists
// as untracked ("{path}/"), or a submodule (a gitlink whose folder holds a
// repository) at another commit than the one recorded, or with changes of
// its own. A checkpoint leaves such a folder out ("unsafe"); a push of the
// task branch carries none of its commits or files, at most a gitlink to a
// commit that only the workspace may hold.
struct InnerRepository {
  std::string path;
  bool submodule = false;
  friend bool operator==(const InnerRepository&, const InnerRepository&) = default;
};

// The refusal of a road that would leave such a repository's work behind:
// "workspace holds {path}, a repository of its own whose commits and files
// a push of the task branch does not carry; move it out of the workspace,
// then retry", "workspace holds {path}, a submodule whose own commits or
// changes a push of the task branch does not carry; push them to the
// submodule's remote and check out there the commit the task's base
// records, or move it out of the workspace, then retry", the path cut to
// its first 120 characters.
std::string inner_repository_refusal(const InnerRepository& repository);

// For gits that compare commits only (the snapshot): of the work tree they
// read the top's ".gitmodules" alone (for a submodule that changed),
// following a link; refused as places_git_cannot_see refuses it. Nothing is
// read of it but its size, and only once it is a regular file.
Status require_safe_gitmodules(const std::filesystem::path& worktree);

}  // namespace local_harness
