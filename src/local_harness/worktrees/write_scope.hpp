#pragma once
// The sealed write scope of a Mission: repository-relative path patterns
// that bound which changes a host commit may hand off. Patterns are plain
// paths (a folder permits everything beneath it) or globs over "/"-separated
// segments: "*" and "?" within one segment (bytes, not characters), "**" for
// any number of whole segments. Brackets only ever name a literal routing
// folder ("[slug]", "[...slug]", "[[...slug]]"); braces never occur.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace local_harness {

// Trims white space and trailing "/"; refuses an empty path, ".", any
// backslash ("expected write scope contains an unsafe path: {}"), an
// absolute path, a leading "." component or any ".." ("expected write scope
// must contain normalized repo-relative paths: {}"). The trimmed text is
// answered as it stands: a doubled "/" or an inner "." survives. Errors quote
// the text as given.
Result<std::string> normalize_repo_relative_path(std::string_view path);

// A path that is also a pattern of the grammar above; otherwise "expected
// write scope uses an unsupported glob pattern: {}" (the pattern as given).
Result<std::string> normalize_scope_pattern(std::string_view pattern);

// Each pattern normalized, in order; the first refusal is the error.
Result<std::vector<std::string>> normalize_scope_patterns(const std::vector<std::string>& patterns);

// True when one of the normalized patterns permits the normalized path; an
// empty list permits nothing.
bool path_permitted_by_scope(std::string_view path, const std::vector<std::string>& patterns);

// Whether one of the normalized patterns names something that exists in the
// repository (or, for a pattern that names nothing yet, its parent folder);
// a pattern that begins with a wildcard never does. It only chooses the
// message of a refusal.
bool sealed_scope_has_existing_repo_ancestor(const std::vector<std::string>& patterns,
                                             const std::filesystem::path& repository);

// Accepts every list under an unbounded scope. Otherwise: "bounded expected
// write scope contains no paths" for no patterns, the first pattern or path
// refusal, and for the first path outside every pattern "local implementation
// changed {}, outside its sealed expected write scope", or "planning sealed an
// expected write scope with no existing ancestor in the repository" when no
// pattern has an existing ancestor.
Status validate_changed_path_scope(const std::vector<std::string>& changed_paths, bool scope_bounded,
                                   const std::vector<std::string>& allowed_paths,
                                   const std::filesystem::path& repository);

// Returns each path, in order, to its HEAD state in the index and the
// worktree, or removes it from both when HEAD has no version of it
// (untracked files beneath a folder path included). Paths are taken
// literally, never as patterns. The first failure stops; the paths before it
// stay restored. Errors: the git runner's, "could not drop out-of-scope path
// {}: {}".
Status restore_out_of_scope_changes(const std::filesystem::path& worktree, const std::vector<std::string>& paths);

}  // namespace local_harness
