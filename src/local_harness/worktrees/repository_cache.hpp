#pragma once
// One bare clone per managed repository in the application data folder,
// made on first use and refreshed before every later use; and the exclude
// lines that keep installed dependencies out of a managed workspace's status.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

// SHA-256 (64 lower-case hex digits) of the name trimmed and ASCII-lower-cased.
std::string repository_cache_key(std::string_view repository);

// Validates the access first (nothing touches the disk on failure), then
// clones "managed-repositories/{key}.git" bare without tags when it is
// missing, checks that an existing cache is a real directory whose origin
// names the repository, writes the fetch refspec and fetches with pruning.
// Answers the cache path. Errors: those of the access check, of
// app_data_subdir and the git runners, "managed repository cache path is not
// UTF-8", "inspect managed repository cache: {}", "managed repository cache
// path is not a regular directory".
Result<std::filesystem::path> prepare_managed_repository(std::string_view repository,
                                                         const ManagedRepositoryAccess& access);

// Appends "node_modules/" (after a marker line) to {git_dir}/info/exclude
// unless a line already says so; lines already there are never changed.
Status ensure_managed_dependency_git_excludes(const std::filesystem::path& git_dir);

}  // namespace local_harness
