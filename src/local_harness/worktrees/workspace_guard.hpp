#pragma once
// The one guard in front of host git in a task workspace. The workspace's
// agent can write everything inside it, its ".git" folder included, and so
// the configuration and attributes that git reads there. The trusted runners
// already pin what they can on the command line (core.fsmonitor off, hooks
// only from the task's guards folder); every host road that runs git in a
// workspace (checkpoint build, durable mark, removal and through it the
// collector, finalization, the draft pull request) first passes this guard,
// which refuses rather than lets git start a program the workspace names.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

// Nested repositories deeper than this are refused.
inline constexpr int kMaxNestedRepositoryDepth = 8;

// True for a key (as git lists it) of a repository's own configuration that
// names a program git may start (filter, diff and merge drivers, pager,
// editors, ssh, proxy and askpass commands, signing, credential helpers,
// upload-pack and receive-pack, alternate-refs command, other transports),
// pulls in a file the guard would not otherwise see (include, includeIf),
// moves git's work tree, or takes git into other repositories or elsewhere
// on the network (submodule recursion, push URLs, URL rewrites, HTTP
// settings, remote proxies and helpers).
bool is_refused_workspace_config_key(std::string_view key);

// Reads the workspace's configuration as git resolves it there (includes
// followed) and refuses the first key of its own (local or worktree) scope
// that is_refused_workspace_config_key names, with "worktree Git
// configuration sets {key}; refusing host-owned Git". git steps into every
// populated repository the index tracks (a gitlink whose folder holds
// ".git"), so each of those is read the same way, and theirs in turn: "worktree
// Git configuration of nested repository {path} sets {key}; refusing
// host-owned Git"; past kMaxNestedRepositoryDepth levels "worktree nests Git
// repositories more than 8 deep; refusing host-owned Git"; a gitlink whose
// path is not a plain relative one "worktree index tracks a nested
// repository at an unsafe path {path}; refusing host-owned Git". git's own
// failure to read a configuration or an index is returned.
Status guard_workspace_git(const std::filesystem::path& worktree);

}  // namespace local_harness
