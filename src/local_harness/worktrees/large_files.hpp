#pragma once
// Content that a clean filter of the user's keeps outside git's objects.
// git-lfs, set up as `git lfs install` writes it (filter.lfs in the user's
// global configuration), stores what an attributes line routes to
// "filter=lfs" in the repository's own store, `.git/lfs/objects`, and hands
// git a small pointer that names it by its SHA-256. Host git in a task
// workspace runs the user's filter (a filter of the workspace's own it
// refuses), so the host commit holds pointers, and their content lies in the
// workspace's store alone: git pushes none of it, and deleting the workspace
// deletes it. The user's own push carries it through git-lfs's pre-push hook,
// which host git does not run.
//
// So a push of the task branch first carries the content its new pointers
// name to the remote's large-file store, as the user's own git-lfs sends it:
// run in the repository the workspace was made from, with that repository's
// settings, `.lfsconfig`, remote and credentials (nothing the workspace
// writes names a program or a server for it), once the content, checked
// against the name its pointer gives it, has been copied into that
// repository's store. A removal never deletes content that the commit its
// evidence vouches for names and that only the workspace's store holds. A
// snapshot takes such files as they are on disk, with the filter off, and
// leaves out, naming it, a file on disk that is itself such a pointer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

// A pointer a commit records: the file's path, and the SHA-256 (lower-case
// hex) and size of the content it names.
struct LargeFilePointer {
  std::string path;
  std::string oid;
  uint64_t size = 0;
  friend bool operator==(const LargeFilePointer&, const LargeFilePointer&) = default;
};

// git-lfs's pointer text: a "version" line naming its specification, then
// "oid sha256:{64 lower-case hex digits}" and "size {decimal}" among its
// key-value lines; git-lfs takes no blob of 1024 bytes or more for one.
// Nothing for any other content.
std::optional<LargeFilePointer> parse_large_file_pointer(std::string_view blob);

// The pointers `commit` (a commit or a tree) records where `base` records
// no file or another content, in git's order. Empty where the workspace has no large-file store
// of its own (no folder ".git/lfs/objects"), and then no git runs: without
// one, no content of the workspace lies outside git's objects. Errors: the
// git runner's, "list the large-file pointers of {commit} failed: {stderr}".
Result<std::vector<LargeFilePointer>> large_file_pointers_since(const std::filesystem::path& worktree,
                                                                std::string_view base, std::string_view commit);

// Of those, each whose content the workspace's store holds and the store of
// `source`, the repository the workspace was made from, does not: content
// that deleting the workspace would lose. Errors: those above, and "inspect
// the large-file store of {source}: {git's error}".
Result<std::vector<LargeFilePointer>> large_files_only_in_workspace(const std::filesystem::path& worktree,
                                                                    const std::filesystem::path& source,
                                                                    std::string_view base, std::string_view commit);

// "workspace holds {path}, whose content Git's large-file filter keeps in
// the workspace's own store alone: neither the checkout's large-file store
// holds it nor has a push of the task branch carried it to the remote's;
// push the task branch, or once the remote's large-file store holds it fetch
// it into the checkout (git lfs fetch), or copy what you need out of the
// workspace, then retry", the path cut to its first 120 characters.
std::string large_file_only_here_refusal(const LargeFilePointer& pointer);

// "workspace holds {path}, a large-file pointer whose content no large-file
// store here holds (neither the workspace's nor the checkout's), so a push
// would name content no one could fetch; where the remote's large-file store
// holds it, fetch it into the checkout (git lfs fetch --all), then retry;
// else that content is lost, and only work without {path} can be pushed",
// the path cut as above.
std::string large_file_in_no_store_refusal(const LargeFilePointer& pointer);

// Before the push of the task branch (`head`, on `base`): the content of
// every pointer large_file_pointers_since names reaches the remote's
// large-file store, or the push is refused. Content that neither the
// workspace's store nor that of `source` holds is left to the remote where
// a pointer of `base` names it, and refused otherwise, before anything is
// copied or sent (git-lfs sends nothing for it, even where the remote has
// it). What only the workspace's store holds is copied into the store of
// `source` (read without following a link, written in the store's
// "lfs/tmp" and renamed into place only when its size and SHA-256 are those
// its pointer names); then `git lfs push --object-id origin {oids}` runs in
// `source`, whose origin must name `repo_full_name` (as fetched from and as
// pushed to), through the access when one is given, within a push's time
// limit and a second more for each MiB it may send. Nothing runs where no
// pointer is new.
// Errors: "the checkout {path} that the task workspace was made from is gone,
// and only git-lfs run there sends {file}'s large-file content where your
// own push would; move the checkout back, then retry",
// large_file_in_no_store_refusal's, "the workspace's large-file store holds
// for {file} other content than its pointer names; undo the change to
// {file}, then retry", "copy the large-file content of {file} into {store}:
// {cause}", "push the large-file content of {file} to the remote's
// large-file store failed: {git-lfs's error}" (a file named as the first
// whose content the run carried), the origin checks' errors and the git
// runner's. With an access, the store is the code host's for the
// repository, "{clone URL}.git/info/lfs", whatever the repository's own
// settings name: its token goes nowhere else.
Status carry_large_file_content(const std::filesystem::path& worktree, const std::filesystem::path& source,
                                std::string_view repo_full_name, std::string_view base, std::string_view head,
                                const std::optional<ManagedRepositoryAccess>& access);

// The configuration that turns the large-file filter off for one git, so
// that it takes files as they are on disk (the snapshot of a checkpoint,
// which so carries their content in its bundle).
std::vector<std::string> large_file_filter_off();

}  // namespace local_harness
