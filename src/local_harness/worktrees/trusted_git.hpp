#pragma once
// The git and gh runners of the harness. A repository handed to an agent is
// untrusted content: git is never taken from inside the repository it runs
// in (nor from a known checkout root), the child's PATH never points into
// that repository, and git never runs a program that the repository's own
// configuration names (fsmonitor, hooks, external diff, textconv), nor
// waits on a file it names (user_git_settings.hpp). What
// cannot be pinned here (drivers and other commands under names of the
// workspace's choosing) the host roads refuse first (workspace_guard.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/child_output.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"

namespace local_harness {

// The first "git" of command_search_dirs that is a regular file (links to
// files count), passes trusted_executable for the repository and lies, as
// found and canonicalised, outside every known checkout root. The path is
// answered as found. Error: "no trusted Git executable resolves outside the
// repository".
Result<std::filesystem::path> trusted_git_program(const std::filesystem::path& repository);
Result<std::filesystem::path> trusted_git_program_from_dirs(const std::vector<std::filesystem::path>& dirs,
                                                            const std::filesystem::path& repository);

// PATH for a child working in the repository: the preferred directories,
// then this process's PATH entries, leaving out relative and empty entries,
// anything inside the repository (as given, or canonicalised) and repeats.
std::string repository_child_path(const std::vector<std::filesystem::path>& preferred,
                                  const std::filesystem::path& repository);

// True when an argument is exactly "fetch", "clone", "push", "pull" or
// "ls-remote".
bool git_args_are_network(const std::vector<std::string>& args);
// 90 s for network commands, 120 s otherwise. A network command's limit
// (and gh's) is the time it is waited for; every other git's is its own
// CPU time (its and its descendants' user and system time), which the
// user's other programs, keeping the CPU busy, do not spend: such a git is
// ended once it has used its limit of CPU time, once it has been waited
// for as long without using any while none of its processes waits for the
// CPU (it waits on a FIFO, a lock, a stopped process, I/O that never
// comes), and once it has been waited for kHostGitWaitFactor times its
// limit in all. Each answers "{label} timed out after {n}s".
uint64_t git_time_limit_seconds(const std::vector<std::string>& args);
inline constexpr uint64_t kHostGitWaitFactor = 10;
// Replaces every git time limit (the isolated-index one and gh's too);
// nullopt restores them. For tests.
void set_git_time_limit_override_for_tests(std::optional<uint64_t> seconds);

// How much CPU time all host git of one road in a task workspace (a
// checkpoint build, a durable mark, a removal, a finalization, ...) may use
// together, network commands aside: each git's own limit bounds one git,
// not the dozens a road starts, each of which reads what the workspace
// holds.
inline constexpr uint64_t kHostGitRoadLimitSeconds = 120;

// While it lives, every git child this thread starts through the runners of
// this header (and run_git_child) ends within the road's budget: the CPU
// time it may use is cut to what is left of kHostGitRoadLimitSeconds, and
// once nothing is left no git starts. Only host git's own CPU time counts
// (its and its descendants', a conversation's git's included), never the
// program's own work between its gits (a deletion that takes minutes on a
// busy disk leaves the budget as it found it), nor the time the user's
// other programs keep the CPU from git; a git that waits without working is
// ended by its own limits (git_time_limit_seconds). A budget already set on
// the thread and with less left stays (and what a nested one's gits take
// counts against it). Network commands (git_args_are_network) run on their
// own limit, and their time is not counted.
// A git cut short by it, or not started, answers "{label} ran past the 120s
// that host Git may take for one command in a task workspace; retry, and if
// it happens again remove what makes Git slow there".
class HostGitDeadline {
 public:
  HostGitDeadline();
  HostGitDeadline(HostGitDeadline&& other) noexcept;
  HostGitDeadline& operator=(HostGitDeadline&&) = delete;
  ~HostGitDeadline();

  // The git CPU time a road may take, and the thread's git CPU time when it
  // began.
  struct Budget {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::duration spent_before;
  };

 private:
  std::optional<Budget> previous_;
  bool active_ = true;
};
// Replaces kHostGitRoadLimitSeconds for deadlines made from then on; nullopt
// restores it. For tests.
void set_host_git_road_limit_for_tests(std::optional<uint64_t> seconds);

// The guards directory of a task: the worktree's parent, ".tessivar-guards",
// the worktree's last component. Nothing is created.
// Errors: "worktree has no parent: {}", "worktree has no task directory: {}".
Result<std::filesystem::path> managed_hook_dir(const std::filesystem::path& worktree);

// The whole argument vector given to git for a caller's arguments:
// "--no-replace-objects" (no object the agent's refs/replace names stands
// for another), the configuration that keeps the repository's own
// programs from running
// ("-c core.fsmonitor=false", "-c core.hooksPath=" the task's guards
// directory when the repository is a worktree that has one, else /dev/null,
// where no hook can exist), the user's own settings of the files git opens
// by a configured path, of its lock waits and of how much work it puts into
// a diff or a pack (user_setting_pins), then the
// caller's arguments with, before the subcommand, the settings that keep
// git's view of the work tree whole (core.ignoreCase=false,
// core.untrackedCache=false, core.checkStat=default, core.trustctime=true,
// core.ignoreStat=false), and "--no-ext-diff" and "--no-textconv" after a
// subcommand that prints diffs ("--no-textconv" alone for blame, annotate
// and grep). Errors: those of user_setting_pins (no git runs without the
// user's settings).
// Where the subcommand stands in git's arguments: after the global options
// and their values (the size when there is none).
size_t git_subcommand_index(const std::vector<std::string>& args);
Result<std::vector<std::string>> git_command_args(const std::filesystem::path& repository,
                                                  const std::vector<std::string>& args);
// The same with the user's settings as they hold outside any repository
// (user_setting_pins_outside_repositories): for a git that reads no
// repository's configuration.
Result<std::vector<std::string>> git_command_args_outside_repositories(const std::filesystem::path& directory,
                                                                       const std::vector<std::string>& args);

// Plain runner: the trusted git in the repository with this process's
// environment (PATH replaced by repository_child_path with the trusted git's
// directory first; without the variables that would send git to another
// repository, drop_git_redirects) and standard input from /dev/null; output
// captured. The
// exit status is not judged. Errors: the trusted-git error, "failed to spawn
// git: {}", and those of wait_child_output with the label "git {args}".
Result<ChildOutput> git(const std::filesystem::path& repository, const std::vector<std::string>& args);

// As git, within `limit_seconds` instead of the usual limit (a test's
// override still wins).
Result<ChildOutput> git_within(const std::filesystem::path& repository, const std::vector<std::string>& args,
                               uint64_t limit_seconds);

// As git, but in "/" rather than in the repository (which only rules which
// git is trusted), reading `input_fd` as its standard input: for
// `git config --file -` over a file the caller has opened and checked. The
// user's settings are those read outside any repository
// (user_setting_pins_outside_repositories): nothing reads the repository's
// configuration before its caller has looked at it.
Result<ChildOutput> git_reading(const std::filesystem::path& repository, int input_fd,
                                const std::vector<std::string>& args);

// As git, but git looks for no repository above `folder` (its parent is
// the ceiling of git's search, and GIT_DIR and its kin are not passed on),
// and the user's settings are those read outside any repository: for a
// question about what stands at that very folder, where a repository
// around it must never answer. `address_from_content`: an address in `args`
// is a repository's text (a submodule's in ".gitmodules"), not the user's,
// and git uses it as it uses a submodule's, with none of the transports it
// keeps for addresses the user gives (protocol.*.allow "user").
Result<ChildOutput> git_without_discovery(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                          bool address_from_content = false);

// As git, but more than `stdout_cap` bytes of standard output end git's
// group at once and answer `cap_error`.
Result<ChildOutput> git_capped(const std::filesystem::path& repository, const std::vector<std::string>& args,
                               size_t stdout_cap, std::string_view cap_error);

// What a caller adds to a plain git run: configuration before its
// arguments, the index git reads and writes instead of the repository's
// own, a descriptor for its standard input, and the arguments its labels
// and messages show when they are not the ones given.
struct GitExtras {
  std::vector<std::string> config;
  std::optional<std::filesystem::path> index;
  int input_fd = -1;
  std::optional<std::vector<std::string>> shown;
};
// As git (or git_capped, with a cap) with the extras.
Result<ChildOutput> git_with(const std::filesystem::path& repository, const std::vector<std::string>& args,
                             const GitExtras& extras, size_t stdout_cap = SIZE_MAX, std::string_view cap_error = {});

// The configuration of a git that works on a private index file: no split
// index (whose shared part git would write into the repository).
std::vector<std::string> private_index_config();

// As git; a non-zero status is "git {args} failed: {stderr}". Success is the
// standard output, decoded lossily and trimmed.
Result<std::string> git_success(const std::filesystem::path& repository, const std::vector<std::string>& args);

// As git_success, for a short write in a repository of the user's (the
// deletion of a task's branch or of a reference there): whatever ends the
// program, and at whatever moment, git runs to its end, so that no lock file
// of it (packed-refs.lock, a ref's) is left to stop every later git there.
// So it is neither ended with the program nor by its exit hooks; it runs
// under the reaper (proc::bound_by_reaper), which ends it as its time limit
// would once that has passed with no program left to. Where no reaper can
// be run, it ends with the program as any other git.
Result<std::string> git_success_to_the_end(const std::filesystem::path& repository,
                                           const std::vector<std::string>& args);

// The checkpoint identity of the isolated-index runner.
inline constexpr const char* kCheckpointName = "Tessivar Checkpoint";
inline constexpr const char* kCheckpointEmail = "checkpoint@tessivar.invalid";
inline constexpr const char* kCheckpointDate = "2000-01-01T00:00:00Z";

// git_success with a private index (private_index_config) and the fixed
// checkpoint identity, from the safe parent environment only, always within
// 120 s; standard input from `input_fd` when one is given, else /dev/null.
// Errors: "failed to
// spawn isolated-index git: {}", "isolated-index git {args} failed: {}", and
// the wait errors with the label "isolated-index git {args}".
Result<std::string> git_with_index_success(const std::filesystem::path& repository,
                                           const std::filesystem::path& index_file,
                                           const std::vector<std::string>& args, int input_fd = -1);

// The GitHub command-line tool, found like git (trusted, outside the
// directory and every known checkout root) and run by that path in the
// directory with this process's environment, standard input from /dev/null,
// and within 120 s. The child's PATH is the repository child PATH, with the
// trusted git's directory first when one resolves, so that the programs gh
// runs by name never come out of the directory; the git it runs gets host
// git's pins (git_command_args) through its environment. Errors: "failed to spawn gh: {}" (also when no trusted
// gh exists) and the wait errors with the label "gh {args}".
Result<ChildOutput> run_gh(const std::filesystem::path& directory, const std::vector<std::string>& args);

// As git, answering whether it exited 0 (found); a git that cannot run or
// runs past its limit is the error.
Result<bool> git_probe(const std::filesystem::path& repository, const std::vector<std::string>& args);

// Trimmed, lower-cased, exactly 40 hexadecimal digits.
// Error: "base SHA must be a full 40-character Git object id".
Result<std::string> validate_full_sha(std::string_view text);
std::optional<std::string> parse_sha(std::string_view text);

class GitWork;

// A trusted git in the repository that answers on its standard input, one
// question after the other (as `git check-ignore --stdin -z` does), started
// as `git` starts its children and given the same limits, its CPU time
// while it lives (cut, as theirs, to the road's budget) and the waits for
// all its answers together. It ends with the object: its input closed, then
// its group killed and reaped beside.
class GitConversation {
 public:
  // Errors: those of `git` before the start.
  static Result<std::unique_ptr<GitConversation>> start(const std::filesystem::path& repository,
                                                        const std::vector<std::string>& args);
  ~GitConversation();
  GitConversation(const GitConversation&) = delete;
  GitConversation& operator=(const GitConversation&) = delete;

  // Writes `question`, then answers what git writes up to and including its
  // `fields`-th NUL. Errors: "{label} timed out after {n}s", the road's
  // (HostGitDeadline), "git {args} failed: {stderr}" (git ended first),
  // "write {label} stdin: {e}", "read {label} stdout: {e}", with the label
  // "git {args}".
  Result<std::string> ask(std::string_view question, size_t fields);

 private:
  GitConversation(proc::Child child, core::UniqueFd input, std::string label, std::unique_ptr<GitWork> work,
                  uint64_t wall_seconds);
  // Waits until the descriptor is ready for `events`, or for git's error
  // output, within the limits; false at one of them (why_ says which).
  Result<bool> wait_for(int fd, short events);
  Result<std::string> ended();

  proc::Child child_;
  core::UniqueFd input_;
  std::string label_;
  std::unique_ptr<GitWork> work_;
  uint64_t wall_seconds_;
  std::optional<std::string> why_;
  // How long the answers have been waited for so far.
  std::chrono::steady_clock::duration waited_{};
  std::string unread_;  // read past the last answer
  std::string errors_;  // git's error output, the first 64 KiB
};

// One entry of `git config --show-scope --show-origin --list -z`, which
// lists "scope NUL origin NUL key LF value NUL" ("key NUL" for a key
// written without a value); the views lie in the listed bytes.
struct ListedSetting {
  std::string_view scope, origin, key;
  std::optional<std::string_view> value;
};
std::vector<ListedSetting> listed_settings(std::string_view bytes);
// The file a listed setting came from ("file:{path}"; git names a
// repository's own files relative to its top, `top`); nothing for another
// origin (the command line, standard input).
std::optional<std::filesystem::path> listed_file(std::string_view origin, const std::filesystem::path& top);

// Git's NUL-separated path lists: empty items dropped, each item UTF-8.
// Error: "changed path is not valid UTF-8".
Result<std::vector<std::string>> null_delimited_paths(std::string_view bytes);

// Starts a prepared child (its arguments and environment complete) with
// standard input from /dev/null (or the descriptor the command names) and
// captured output, zeroes the values of its environment as soon as the
// child has its own copy, and waits within `limit` seconds (as
// git_time_limit_seconds tells them: of its own CPU time, but for a network
// command or gh, and within the road's budget). While it runs,
// the child is noted for the exit hooks (proc::note_exit_kill, SIGTERM
// first), so that it never outlives the program, and an end of the program
// leaves no lock file of it (git removes its own on SIGTERM, which the
// kernel also sends it should the program die). At the limit it is ended the
// same way: SIGTERM to its group, SIGKILL only after proc::kExitTermGrace.
// A start failure is "failed to spawn {what}: {os error}".
Result<ChildOutput> run_git_child(proc::Command cmd, uint64_t limit, std::string_view what, std::string_view label);

// The first `limit` Unicode scalar values of UTF-8 text (a byte that begins
// no valid sequence counts as one), as messages quote the start of an output.
std::string first_chars(std::string_view s, size_t limit);

}  // namespace local_harness
