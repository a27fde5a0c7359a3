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
// configuration gives it (the last one git reads from the system and global
// files, their includes and the environment's configuration variables), as
// written, else git's own default ($XDG_CONFIG_HOME/git/ignore and
// .../attributes, or under ~/.config without XDG_CONFIG_HOME; 100 and
// 1000 ms; 1000 rename candidates, for status.renameLimit the user's
// diff.renameLimit first; "default", git's own algorithm; a pack window of
// 10 and depth of 50), and /dev/null, which git reads as empty, for the two
// files that git reads only when one is named. A value written without "=" is passed so
// too. The user's configuration is read by the repository's trusted git
// outside any repository, again only once one of its files (those that set
// something, and the usual places of the system and global ones) or the
// environment has changed; when git cannot read it within
// kUserGitConfigLimitSeconds, the defaults stand until then. Nothing when it
// must be read and no trusted git resolves (then no git runs at all).
std::vector<std::string> user_setting_pins(const std::filesystem::path& repository);

// The "-c", "key=value" pairs of `config_args` as git's configuration
// variables of the command's environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>, after those it holds already),
// for a program that runs git itself (gh).
void pin_git_config_in_env(proc::Command& cmd, const std::vector<std::string>& config_args);

}  // namespace local_harness
