#pragma once
// What host git reads in a Git directory, looked at before any git runs
// there: without following a link and without running git in it. A task's
// agent writes its workspace's Git directory freely; a link there can take
// git's writes into another repository.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace local_harness {

// What a Git directory holds that host git must not work with.
struct GitDirFinding {
  enum class Kind {
    Link,     // a symbolic link where git reads or writes (`path`)
    TooDeep,  // folders nested deeper than the walk goes (`path`: the Git directory)
  };
  Kind kind;
  std::filesystem::path path;
};

// Looks at the Git directory `dir` (absolute) as host git uses it, and
// answers the first thing there it must not work with:
// - a symbolic link anywhere below it, found by a walk of names that follows
//   none (files::first_link_below), except in the places a clone template
//   fills and git only reads or never opens: the hooks folder (host git's
//   hooks path is pinned elsewhere, so nothing in it is read), and
//   "description" and "info/exclude" (git reads the latter only as ignore
//   patterns, never writes either), when what they lead to is a regular file
//   or nothing. These places count in `dir` itself and in each submodule's
//   Git directory below its "modules" folder (a folder that holds a HEAD);
// - folders nested deeper than files::kMaxLinkWalkDepth.
// Errors: "inspect {path}: {os error}".
Result<std::optional<GitDirFinding>> unsafe_git_dir_files(const std::filesystem::path& dir);

// The finding as a phrase, each path shown by `show`: "{link} is a link",
// "{dir} nests folders more than 128 deep".
std::string describe_git_dir_finding(const GitDirFinding& finding,
                                     const std::function<std::string(const std::filesystem::path&)>& show);

}  // namespace local_harness
