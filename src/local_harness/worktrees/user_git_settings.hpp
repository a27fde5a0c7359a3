#pragma once
// The settings through which a repository's own configuration could make
// host git wait: the files git opens by a configured path
// (core.excludesFile, core.attributesFile, diff.orderFile, mailmap.file: a
// FIFO there holds git until someone writes to it), how long git retries
// a ref lock (core.filesRefLockTimeout, core.packedRefsTimeout: -1 retries
// for ever), and how much work git puts into a diff and a pack
// (diff.renameLimit and status.renameLimit: 0 compares every pair of
// rename candidates; diff.algorithm: "minimal" has no bound; pack.window,
// pack.depth: the bundle of a checkpoint and a push pack the workspace's
// objects). Host git takes each of them from the user's own configuration
// instead, pinned on its command line over whatever the workspace, its
// includes or a nested repository set; so a workspace's excludesFile also
// no longer hides new work from the checkpoint and the host commit. git
// passes the pins on to the git it starts in a nested repository. What the
// user's git keeps out in the user's checkout (the excludes file its
// settings name, and the checkout's own info/exclude) host git keeps out of
// the task workspaces made from it too, though a workspace holds neither,
// and where the user's git keeps it out: the checkout's own settings at the
// workspace's top, not in its submodules.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace local_harness {

// The folder of the application data folder that holds the excludes files
// host git takes for task workspaces (user_setting_pins).
inline constexpr std::string_view kUserGitExcludesFolder = "user-git-excludes";

// The most a read of the user's configuration waits for git.
inline constexpr uint64_t kUserGitConfigLimitSeconds = 10;
// Replaces that limit; nullopt restores it. For tests.
void set_user_git_config_limit_for_tests(std::optional<uint64_t> seconds);

// Host git in `workspace`, and in every folder below it, takes the user's
// settings as git applies them in `source`, the repository the task
// workspace was made from: the user's checkout, or the managed repository
// cache (which the harness keeps: its origin names the task's repository,
// its HEAD is that repository's default branch, and it lies in the data
// folder, where no place the user names is, so git there applies what it
// would in a clone of the repository by the user's own git elsewhere). The workspace's own place, branch and
// configuration, which its agent controls, never decide which of the user's conditional includes hold. A later note of
// the same workspace replaces the earlier one; notes are kept while the program runs.
void note_workspace_settings_source(const std::filesystem::path& workspace, const std::filesystem::path& source);

// "-c", "key=value" for each of those settings: the value the user's own
// configuration gives it in the repository (the last one git reads there from
// the system and global files, their includes, conditional ones evaluated for
// the repository, and the environment's configuration variables; never one of
// the repository's own scopes, local or worktree, nor of a file of the user's
// that those include, but for a task workspace's: see below), as written, else
// git's own default ($XDG_CONFIG_HOME/git/ignore and .../attributes, or under
// ~/.config without XDG_CONFIG_HOME; 100 and 1000 ms; 1000 rename candidates,
// for status.renameLimit the user's diff.renameLimit first; "default", git's
// own algorithm; a pack window of 10 and depth of 50), and /dev/null, which git
// reads as empty, for the two files that git reads only when one is named. A
// value written without "=" is passed so too. For a task workspace
// (note_workspace_settings_source), the repository is the one the workspace was
// made from, so none of the workspace's own configuration counts. Where git
// finds that repository at its top (a ".git" there, or a bare repository's
// folder), its own configuration, local and worktree, with what that includes,
// counts as the user's git applies it there: at the repository's top alone,
// never in a submodule, where git reads the submodule's own. So the pins
// above hold the user's scopes, for every repository of the workspace, and
// a last one, "includeIf.gitdir:{the workspace's .git, resolved}.path=" a
// file the program writes, sets what differs at the top: the settings the
// repository's own configuration changes, and core.excludesFile, naming
// instead a file the program writes too: the patterns of the excludes file
// the settings name there (a "~", "~user" or git's "%(prefix)/" resolved, a
// relative path taken from the repository's folder), then those of the
// repository's info/exclude (its common directory's, for a linked work
// tree), which git weighs above them. git takes that include only where it
// works in the workspace's own Git directory, never in a submodule's (whose
// own ignores, and the user's, judge its files, as in the checkout). Both
// files are 0600, in the 0700 folder "user-git-excludes" of the application
// data folder, one of each a repository. The pattern files are read through
// a link but never from a FIFO; one missing adds nothing, as git passes it
// over; one that cannot be read (not a regular file, unreadable, over 16
// MiB) is the error "read the user's Git settings in {repository}: {file}:
// {cause}".
// The user's configuration is read by the repository's trusted git outside
// any repository, again only once one of its files (those that set
// something or that an include names, and the usual places of the system
// and global ones) or the environment has changed. Where a file of the
// user's includes another on a condition (includeIf: on the repository's
// place, branch or remotes), git reads it again in the repository itself
// (for a workspace, in the one it was made from; never in the workspace).
// So is a task workspace's repository found at its top, in any case, and
// that one reading serves the workspace's roads alone (the user's scopes
// as git applies them there included): they need no reading outside any
// repository. That reading is kept per repository while the user's files,
// the repository's Git directory (".git", the folder a "gitdir: " file there
// names, or a bare repository's own folder), its HEAD and its configuration
// files, its common directory's too, the two pattern files and the two
// written ones stay as they were; a folder that is none of these is read each time
// (only where a conditional include asks for it: otherwise the reading
// outside any repository serves it). A read that fails, or that git does not
// answer within kUserGitConfigLimitSeconds, is never kept: it is the error,
// "read the user's Git settings: {git's error}" ("... in {repository}: ..."
// for a reading in a repository), so that no git runs with values that drop
// the user's own; and so is the trusted-git error when none resolves.
Result<std::vector<std::string>> user_setting_pins(const std::filesystem::path& repository);

// As user_setting_pins, with the user's configuration read outside any
// repository alone: for a git that reads no repository's configuration (one
// handed a file to parse, or one run in a private folder outside every
// repository), which may run before anything in the repository has been
// looked at.
Result<std::vector<std::string>> user_setting_pins_outside_repositories(const std::filesystem::path& repository);

// The "-c", "key=value" pairs of `config_args` as git's configuration
// variables of the command's environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>, after those it holds already),
// for a program that runs git itself (gh); and the same pairs in
// GIT_CONFIG_PARAMETERS, quoted as git quotes what `-c` hands to the gits
// it runs, after what that holds already: git older than 2.31 reads only
// that one, and would otherwise run the workspace's own fsmonitor and hooks.
// A "--no-replace-objects" among them sets GIT_NO_REPLACE_OBJECTS.
void pin_git_config_in_env(proc::Command& cmd, const std::vector<std::string>& config_args);

}  // namespace local_harness
