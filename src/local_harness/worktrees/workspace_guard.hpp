#pragma once
// The one guard in front of host git in a task workspace. The workspace's
// agent can write everything inside it, its ".git" folder included, and so
// the configuration and attributes that git reads there. The trusted runners
// already pin what they can on the command line (core.fsmonitor off, hooks
// only from the task's guards folder); every host road that runs git in a
// workspace (checkpoint build, durable mark, removal and through it the
// collector, finalization, the draft pull request) first passes this guard,
// which refuses rather than lets git start a program the workspace names,
// run a pattern of the workspace's on its files, or work in a repository
// other than the workspace's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

class IndexListing;

// Nested repositories deeper than this are refused.
inline constexpr int kMaxNestedRepositoryDepth = 8;

// True for a key (as git lists it) of a repository's own configuration that
// names a program git may start (filter, diff and merge drivers, pager,
// editors, ssh, proxy and askpass commands, signing, credential helpers,
// upload-pack and receive-pack, alternate-refs command, other transports),
// pulls in a file the guard would not otherwise see (include, includeIf),
// moves git's work tree, or takes git into other repositories or elsewhere
// on the network (submodule recursion, push URLs, URL rewrites, HTTP
// settings, remote proxies and helpers); and of the user's large-file
// filter, which host git runs there, the programs it starts (lfs.extension.*,
// lfs.customtransfer.*, lfs.standalonetransferagent), the servers it sends
// content to (lfs.url, lfs.pushurl, remote.*.lfsurl, remote.*.lfspushurl)
// and the store it keeps content in (lfs.storage).
bool is_refused_workspace_config_key(std::string_view key);

// True for a setting of a repository's own configuration that the guard
// refuses: a key is_refused_workspace_config_key names, except that the
// switches that start a program or reach other repositories only when on
// (commit.gpgSign, tag.gpgSign, push.gpgSign, push.recurseSubmodules,
// submodule.recurse) pass when git reads their value as false ("false",
// "no", "off" in any case, "0", or empty). `value` is nullopt for a key
// written without one, which git reads as true.
bool is_refused_workspace_config(std::string_view key, std::optional<std::string_view> value);

// Why the workspace has no Git directory of its own, or nullopt when it has
// one: its ".git" must be a real directory (not a link, not a "gitdir:"
// file) that holds nothing host git must not work with, looked at before
// git first runs there (unsafe_git_dir_files: no link but where a clone
// template puts one and git only reads, no FIFO, socket or device, folders
// at most files::kMaxLinkWalkDepth deep, no configuration that includes
// anything but a regular file), and git must resolve both the workspace's
// Git directory and its common directory to it. Anything else lets host git
// read and write a repository the workspace names, or wait on a file. The
// reason reads ".git is missing", ".git is a link", ".git/refs/heads is a
// link", ".git nests folders more than 128 deep", ".git/HEAD is a FIFO, on
// which host Git would wait", ".git/config includes {path}, a FIFO, on which
// host Git would wait", "Git resolves it to {path}", .... Errors: "inspect
// task workspace {path}: {os error}" (the workspace folder itself cannot be
// looked at, for instance because it is gone), "inspect {path}/.git: {os
// error}", "inspect {path below .git}: {os error}", and the git runner's.
Result<std::optional<std::string>> foreign_git_directory(const std::filesystem::path& worktree);

// What stands in the way of host git in the workspace's Git directory, as
// foreign_git_directory finds it.
struct GitDirProblem {
  // foreign_git_directory's reason.
  std::string why;
  // When the directory is the workspace's own and only one file stands in
  // the way, the refusal that names it: "task workspace {path} holds
  // .git/HEAD, a FIFO where Git reads, on which host Git would wait; delete
  // it, then retry" ("a socket where Git reads; …", "a link to a FIFO where
  // Git reads, …") for a FIFO, socket or device (or a link to one) inside
  // ".git", and for a configuration file inside ".git" that includes one:
  // "task workspace {path}: .git/config includes {file}, a FIFO, on which
  // host Git would wait; delete {file}, then retry", when the file is a FIFO
  // or socket inside the workspace, else "…; remove that include from
  // .git/config, then retry" ("…includes more than 64 files; remove its
  // includes from .git/config, then retry"); and for a file git would read
  // at runaway cost (git_read_limits.hpp): "task workspace {path}:
  // .git/config is 30408704 bytes, more than the 1048576 bytes host Git
  // reads of such a file; shorten it, then retry", "task workspace {path}:
  // .git/info/exclude holds at line 1 a pattern with 11 '*' wildcards, more
  // than the 6 host Git matches in bounded time; remove that pattern or give
  // it at most 6 wildcards, then retry".
  std::optional<std::string> own_file;
};
// foreign_git_directory with the problem whole.
Result<std::optional<GitDirProblem>> git_directory_problem(const std::filesystem::path& worktree);
// The problem's refusal: its own-file refusal, else foreign_git_refusal.
std::string git_directory_refusal(const std::filesystem::path& worktree, const GitDirProblem& problem);

// For a command that runs host git in the workspace without this guard (the
// snapshot): what git would read there is looked at first, without running
// git, as foreign_git_directory looks at it, and refused with
// git_directory_refusal. A workspace or a ".git" that is missing passes (git
// finds no repository of the workspace's there); a ".git" that is a link or
// a file is refused, since where it leads cannot be looked at without
// following it. Error besides: "inspect {path}/.git: {os error}".
Status require_safe_git_files(const std::filesystem::path& worktree);

// The refusal of a workspace without a Git directory of its own: "task
// workspace {path} has no Git directory of its own ({why}); refusing
// host-owned Git".
std::string foreign_git_refusal(const std::filesystem::path& worktree, std::string_view why);

// foreign_git_directory as a refusal (git_directory_refusal).
Status require_own_git_directory(const std::filesystem::path& worktree);

// First require_own_git_directory. Then reads the workspace's configuration
// as git resolves it there (includes followed) and refuses the first setting
// of its own (local or worktree) scope that is_refused_workspace_config
// names, with "worktree Git configuration sets {key}; refusing host-owned
// Git"; a diff driver's hunk-header pattern (diff.<driver>.xfuncname,
// diff.<driver>.funcname), which git would run on every line before a
// change, with "worktree Git configuration sets {key}, a pattern host Git
// would run on the workspace's files; remove it from {file}, then retry",
// and a driver's own algorithm (diff.<driver>.algorithm) with "…sets {key},
// a diff algorithm host Git would run on the workspace's files; remove it
// from {file}, then retry", {file} being the file that sets it as
// --show-origin names it, relative to the workspace when inside it
// (".git/config"). When the value git takes for core.bare (the last one it
// lists) is true and comes from those scopes, git would find no work tree:
// "worktree Git configuration sets core.bare, so Git finds no work tree in
// the workspace; set it to false in {file}, then retry". git steps into
// every populated repository the index tracks (a gitlink whose folder holds
// ".git"), so each of those is read the same way, and theirs in turn:
// "worktree Git configuration of nested repository {path} sets {key};
// refusing host-owned Git" (or "…sets {key}, a pattern …", "…sets
// core.bare, so Git finds no work tree in it; …"). A nested repository's
// core.worktree passes when it names that repository's own checkout folder
// (what `git submodule update --init` writes), resolved as git resolves it,
// relative to the Git directory, and compared by components without
// following a link. A nested repository whose Git directory or common
// directory lies outside the workspace: "worktree nested repository {path}
// keeps its Git directory outside the workspace; refusing host-owned Git";
// one whose Git directory or common directory holds a symbolic link (walked
// from its own top as foreign_git_directory walks ".git", a submodule's
// inside ".git" too): "worktree nested repository {path} keeps a link in its
// Git directory at {link}; refusing host-owned Git", or folders nested too
// deep for that walk: "worktree nested repository {path} keeps folders
// nested more than 128 deep in its Git directory at {dir}; refusing
// host-owned Git", or a file git would read at runaway cost: "worktree
// nested repository {path}: {file} holds at line 1 a pattern …; remove that
// pattern or give it at most 6 wildcards, then retry" ("…{file} is {n}
// bytes, …; shorten it, then retry"), or anything else unsafe_git_dir_files
// finds: "worktree
// nested repository {path} keeps its Git directory where host Git cannot
// read it safely ({what}); refusing host-owned Git". That Git directory, as
// the nested repository's ".git" names it, is looked at before git first
// runs there, and again as git resolves it;
// past kMaxNestedRepositoryDepth levels "worktree nests Git repositories more
// than 8 deep; refusing host-owned Git"; a gitlink whose path is not a plain
// relative one "worktree index tracks a nested repository at an unsafe path
// {path}; refusing host-owned Git". git's own failure to read a
// configuration or an index is returned. The workspace's gitlinks come from
// `index` when the caller gives the listing it goes on to use (the road
// holds the workspace, so the index stays as listed), else from a listing
// of its own.
Status guard_workspace_git(const std::filesystem::path& worktree, IndexListing* index = nullptr);

// Before git runs in a submodule's Git directory `dir` that no checkout in
// the workspace leads to (one the workspace keeps below ".git/modules", as
// `git submodule deinit` leaves it): looked at as a nested repository's Git
// directory is (unsafe_git_dir_files; the walk of the workspace's ".git" has
// found no link there), with the same refusals, `shown` naming it.
Status guard_kept_module_git_dir(const std::filesystem::path& worktree, const std::filesystem::path& dir,
                                 const std::string& shown);

// guard_workspace_git without its first step, for a caller that has just
// found the workspace's Git directory its own (foreign_git_directory) and
// holds the workspace since (host_git_hold).
Status guard_own_workspace_git(const std::filesystem::path& worktree, IndexListing* index = nullptr);

}  // namespace local_harness
