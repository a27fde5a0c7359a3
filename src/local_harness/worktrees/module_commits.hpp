#pragma once
// Whether the submodule repositories of a task workspace hold commits that
// only the workspace holds: git's listings of the workspace show none of
// them, no push of the task branch carries them, and deleting the
// workspace deletes them. Held are the commits the task's base records for
// its submodules (never one the agent staged in the index) and what a
// repository's remotes hold: its remote-tracking branches, and the tags its
// remote advertises. An agent's own commit, tagged by it or not, is not.
//
// The question is asked of all the repositories at once, whatever their
// number: their references are read without git (loose and packed, every
// link refused, nothing read past a bound), a repository whose every tip is
// a remote-tracking tip or a held commit needs nothing more, and one git
// walks what is left of all of them together. Only where commits are
// reachable from tags alone is a remote asked which tags it holds, once per
// address, and only at the address the task's base names for the
// submodule.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace local_harness {

class IndexListing;

// A submodule's repository in the workspace: checked out in a gitlink's
// folder, or kept below ".git/modules" with no checkout leading to it (as
// `git submodule deinit` leaves it).
struct ModuleRepository {
  std::filesystem::path git_dir;  // absolute
  std::filesystem::path shown;    // relative to the workspace, as a refusal names it
  bool checked_out = false;
};

// References read across all the repositories of one look, at most; past
// it the look refuses naming ".git/modules".
inline constexpr size_t kMaxModuleRefs = 1'000'000;
// Repositories whose references only git reads (another layout than git
// makes for a submodule) asked one git each, at most.
inline constexpr size_t kMaxModulesAskedAlone = 16;
// Repositories with tips that neither their remotes nor the task's base
// hold, walked by the one git together, at most.
inline constexpr size_t kMaxModulesWalked = 1000;

// What the look over the repositories found: the indices, ascending, of
// `repositories` holding commits that neither the task's base
// (index.task_base()) records, nor their checked-out commit, nor their
// remotes hold; and those holding commits only their tags reach whose
// remote could not be asked which tags it holds, each with git's answer
// (a road that deletes or publishes refuses them; a checkpoint, which
// exists to keep work, leaves them out and still is built).
struct ModuleCommits {
  std::vector<size_t> own;
  std::vector<std::pair<size_t, std::string>> unasked;
};

// Errors: "workspace keeps in .git/modules more references than host Git
// looks through in bounded time (past {n}); delete the submodule
// repositories there that no submodule uses, then retry", "workspace keeps
// in .git/modules {n} submodule repositories laid out as host Git reads one
// at a time, more than {m}; delete those no submodule uses, then retry",
// "workspace keeps in .git/modules {n} submodule repositories with branches
// or tags that their remotes do not hold, more than the {m} host Git looks
// through together; delete those no submodule uses, then retry", "inspect
// the workspace's submodule repositories: {git's error}", and the git
// runner's.
Result<ModuleCommits> repositories_with_own_commits(const std::filesystem::path& worktree,
                                                    std::span<const ModuleRepository> repositories,
                                                    IndexListing& index);

// The refusal of a repository whose remote could not be asked: "workspace
// holds {path}, a submodule whose repository holds commits only its tags
// reach, and its remote could not be asked which tags it holds ({why});
// retry once it can be reached, or delete the tags it does not hold, then
// retry".
std::string unasked_module_refusal(const std::string& shown, const std::string& why);

// A gitlink that a commit records anew against the task's base: at a path
// where the base records none, or at another commit.
struct RecordedGitlink {
  std::string path;
  std::string commit;
};

// Of `gitlinks`, the refusal of the first whose commit is not shown to be
// one the submodule's remote holds, or nothing: a pushed gitlink must name
// a commit that is somewhere besides the workspace. Where the workspace
// keeps the submodule's repository (checked out in its folder, or below
// ".git/modules" under the name the task's base gives it), the commit must
// be one that repository holds, and reachable from what counts as held
// there: the commits the task's base (`base_commit`) records, its
// remote-tracking branches (read without git: a commit at one of their tips
// costs no git and no network), and the branches and tags its remote
// advertises. Where the workspace keeps none, the remote must advertise
// the commit itself. The remote is the one at the address the task's base
// names for the submodule in its ".gitmodules" (a relative one read against
// the origin of `source`), asked once per address for the run, as
// repositories_with_own_commits asks it; nothing is fetched. Refusals:
// "the commit to push records {path} at {commit}, a submodule commit that
// neither the workspace nor the submodule's remote shows to be held
// elsewhere; push that commit to the submodule's remote, or put back what
// the task's base records at {path}, then retry", and where the remote
// could not be asked: "the commit to push records {path} at {commit}, and
// the submodule's remote could not be asked whether it holds that commit
// ({why}); retry once it can be reached, or put back what the task's base
// records at {path}, then retry". Errors: "inspect the workspace's
// submodule repositories: {git's error}" and the git runner's.
Result<std::optional<std::string>> unheld_gitlink_refusal(const std::filesystem::path& worktree,
                                                          std::span<const RecordedGitlink> gitlinks,
                                                          const std::string& base_commit,
                                                          const std::filesystem::path& source);

// The address `relative` ("../lib.git", "./lib") read against the remote
// address `remote` as git reads a submodule's relative address against its
// superproject's: each "../" drops one component of `remote` (after its
// last "/", or its last ":" in the "host:path" form), each "./" none.
// Nothing when `remote` has too few components.
std::optional<std::string> resolve_relative_address(std::string_view remote, std::string_view relative);

}  // namespace local_harness
