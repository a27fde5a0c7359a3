#pragma once
// What host git reads in a Git directory, looked at before any git runs
// there: without following a link, without running git in it and without
// opening anything that could make the caller wait. A task's agent writes
// its workspace's Git directory freely; a link there can take git's writes
// into another repository, and a FIFO where git opens a file (HEAD, the
// index, a ref, a configuration file or one it includes) holds git, and the
// caller with it, until someone writes to it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "local_harness/worktrees/git_read_limits.hpp"

namespace local_harness {

// Configuration files followed through includes, at most.
inline constexpr size_t kMaxIncludedConfigFiles = 64;

// What a Git directory holds that host git must not work with.
struct GitDirFinding {
  enum class Kind {
    Link,      // a symbolic link where git reads or writes (`path`)
    TooDeep,   // folders nested deeper than the walk goes (`path`: the Git directory)
    Special,   // a FIFO, socket or device (`path`), or a link to one where a link is accepted
    Include,   // `config` includes `path`, which is not a regular file
    Includes,  // `config` includes more than kMaxIncludedConfigFiles files
    Costly,    // `path`, a configuration or pattern file, is costly to read (`costly`)
  };
  Kind kind;
  std::filesystem::path path;
  std::filesystem::path config;
  // Special and Include: "a FIFO", "a socket", "a device", "a folder", "a
  // link to a FIFO", ...
  std::string what;
  CostlyRead costly{};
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
// - anything that is neither a regular file, a folder nor such a link (a
//   FIFO, socket or device: git never makes one in a Git directory);
// - folders nested deeper than files::kMaxLinkWalkDepth;
// - the same in the common directory a "commondir" file names;
// - a configuration file ("config", "config.worktree", the common
//   directory's) that includes (include.path, includeIf.*.path, as git
//   itself parses the file, read from the descriptor opened here) a file
//   that is not a regular file (a link to one counts), or, through further
//   includes, more than kMaxIncludedConfigFiles files. Relative include
//   paths and "~" are resolved as git resolves them; a missing file is
//   passed over, as git passes it over;
// - a configuration file (those above, each file they include) larger than
//   kMaxConfigFileBytes, and an "info/exclude" or "info/attributes" that
//   read_pattern_file finds costly (git matches them against every path it
//   walks; host git keeps sparse checkout off, and never reads
//   "info/sparse-checkout"),
//   in `dir` and in the common directory.
// `workspace` only rules which git is trusted to parse a configuration file.
// Errors: "inspect {path}: {os error}" and the git runner's.
Result<std::optional<GitDirFinding>> unsafe_git_dir_files(const std::filesystem::path& dir,
                                                          const std::filesystem::path& workspace);

// The info file `name` ("exclude", "attributes") of the
// Git directory `dir`, followed through a link (a clone template leaves
// one), read as read_pattern_file reads it; nothing when there is none or
// it is no regular file (a folder so named holds no patterns for git).
// Errors: "inspect {path}: {os error}".
Result<std::optional<PatternFileRead>> read_info_patterns(const std::filesystem::path& dir, std::string_view name);

// An include path as git resolves it in a configuration file of folder
// `from`: "~" and "~user" name home folders, a relative path is taken from
// `from`. Nothing for a path below git's own installation ("%(prefix)/"), or
// a "~user" of no user.
std::optional<std::filesystem::path> include_target(std::string_view value, const std::filesystem::path& from);

// How an entry that is neither a regular file nor a folder is named, as a
// finding's `what` names it: "a FIFO", "a socket", "a device" ("a folder",
// "neither a regular file nor a folder" for the rest).
std::string kind_of_mode(mode_t mode);
// kind_of_mode of what stands at `path` (a link not followed), or "not a
// regular file" when nothing does any more.
std::string kind_at(const std::filesystem::path& path);
// ", on which host Git would wait" after a `what` that names a FIFO, else
// nothing.
std::string_view waits_for(std::string_view what);

// The path that a "gitdir: " file (after that prefix) or a "commondir" file
// names, as git reads it: only line ends are taken off the end, so a space
// belongs to the path.
std::string_view git_pointer_path(std::string_view text);

// The folder a "gitdir: " file (`prefix` that) or a "commondir" file names,
// taken from `from` when relative; nothing when the file is not a regular
// one (reached through a link only as `links` allows) or names nothing.
std::optional<std::filesystem::path> pointed_folder(const std::filesystem::path& file,
                                                    const std::filesystem::path& from, std::string_view prefix = {},
                                                    files::Links links = files::Links::NoFollow);

// Whether a folder is a repository's Git directory as git takes one: a
// HEAD file, and folders for its objects and refs (none reached through a
// link).
bool is_git_dir(const std::filesystem::path& dir);

// The finding as a phrase, each path shown by `show`: "{link} is a link",
// "{dir} nests folders more than 128 deep", "{path} is a FIFO, on which host
// Git would wait" ("is a socket", "is a device", "is a link to a FIFO, …"),
// "{config} includes {path}, a FIFO, on which host Git would wait", "{config}
// includes more than 64 files", "{path} is 30408704 bytes, more than …",
// "{path} holds at line 1 a pattern with 11 '*' wildcards, …"
// (describe_costly_read).
std::string describe_git_dir_finding(const GitDirFinding& finding,
                                     const std::function<std::string(const std::filesystem::path&)>& show);

}  // namespace local_harness
