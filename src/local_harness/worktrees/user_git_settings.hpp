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
// passes the pins on to the git it starts in a nested repository.
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace local_harness {

// The most a read of the user's configuration waits for git.
inline constexpr uint64_t kUserGitConfigLimitSeconds = 10;

// "-c", "key=value" for each of those settings: the value the user's own
// configuration gives it in the repository (the last one git reads there
// from the system and global files, their includes, conditional ones
// evaluated for the repository, and the environment's configuration
// variables; never one of the repository's own scopes, local or worktree,
// nor of a file of the user's that those include), as written, else git's
// own default ($XDG_CONFIG_HOME/git/ignore and .../attributes, or under
// ~/.config without XDG_CONFIG_HOME; 100 and 1000 ms; 1000 rename
// candidates, for status.renameLimit the user's diff.renameLimit first;
// "default", git's own algorithm; a pack window of 10 and depth of 50), and
// /dev/null, which git reads as empty, for the two files that git reads only
// when one is named. A value written without "=" is passed so too.
// The user's configuration is read by the repository's trusted git outside
// any repository, again only once one of its files (those that set
// something or that an include names, and the usual places of the system
// and global ones) or the environment has changed. Where a file of the
// user's includes another on a condition (includeIf: on the repository's
// place, branch or remotes), git reads it again in the repository itself,
// which reads the repository's configuration: every road calls this for a
// task workspace only after the workspace guard's look at its Git directory
// (no FIFO, link or include of anything but a regular file there). That
// reading is kept per repository while the user's files, the repository's
// ".git" folder, its HEAD and its configuration files stay as they were
// (for a ".git" that is a folder without a common directory elsewhere; any
// other is read each time). When git cannot read the configuration within
// kUserGitConfigLimitSeconds, the defaults stand until a change (in a
// repository, the values read outside any). Nothing when it must be read
// and no trusted git resolves (then no git runs at all).
std::vector<std::string> user_setting_pins(const std::filesystem::path& repository);

// As user_setting_pins, with the user's configuration read outside any
// repository alone: for a git that reads no repository's configuration (one
// handed a file to parse), which may run before anything in the repository
// has been looked at.
std::vector<std::string> user_setting_pins_outside_repositories(const std::filesystem::path& repository);

// The "-c", "key=value" pairs of `config_args` as git's configuration
// variables of the command's environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>, after those it holds already),
// for a program that runs git itself (gh); and the same pairs in
// GIT_CONFIG_PARAMETERS, quoted as git quotes what `-c` hands to the gits
// it runs, after what that holds already: git older than 2.31 reads only
// that one, and would otherwise run the workspace's own fsmonitor and hooks.
void pin_git_config_in_env(proc::Command& cmd, const std::vector<std::string>& config_args);

}  // namespace local_harness
