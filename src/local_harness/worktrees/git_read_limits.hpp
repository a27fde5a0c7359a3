#pragma once
// How much of what a task workspace writes host git may be made to read.
// git matches every ignore and attribute pattern it reads against the paths
// it walks, and a pattern's "*" wildcards let the agent pick its cost: git's
// matcher tries each place where each wildcard could end, so a pattern with
// k of them costs up to (name length)^k steps a path, and a few more "*a"
// runs hold git for minutes on one long name. git parses its configuration
// files whole at every start, and a road starts dozens of gits. So a road
// refuses, before any git reads them, pattern files or configuration files
// far beyond any ordinary size, and a pattern with more wildcards than
// ordinary ignore files use ("**/node_modules/**", "*.log", "**/build/**/*.js"
// hold up to three, Node's "report.[0-9]*.[0-9]*.[0-9]*.[0-9]*.json" four).
// What matching the patterns within these limits costs git together is
// counted on the workspace's paths (pattern_cost.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

// The most "*" wildcards (a run of them, as "**", counts once) one pattern
// may hold.
inline constexpr size_t kMaxPatternWildcards = 6;
// The largest ignore or attribute file host git reads in a workspace, and
// the most of them all together in its work tree.
inline constexpr uint64_t kMaxPatternFileBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxPatternBytesTogether = uint64_t{16} << 20;
// The largest configuration file (".git/config", "config.worktree", what
// they include, ".gitmodules") host git reads in a workspace.
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{1} << 20;

// How git reads a pattern file: one pattern a line (.gitignore,
// info/exclude), or a pattern and then attributes (.gitattributes,
// info/attributes).
enum class PatternFileKind { Ignore, Attributes };

// The pattern files git reads of its work tree, by name, and in a Git
// directory, below it.
PatternFileKind pattern_file_kind(std::string_view name);

// What stands in the way in a file host git would read.
struct CostlyRead {
  enum class Kind {
    TooLarge,  // `size` bytes, more than `limit`
    TooMuch,   // brings those of the workspace to `size` bytes together, more than `limit`
    Pattern,   // line `line` holds a pattern with `wildcards` wildcards
    Matches,   // its `size` patterns, matched against the workspace's paths, cost git more than it may take
               // (pattern_cost.hpp); the costliest of them at line `line`, when it stands out (else 0)
  };
  Kind kind;
  uint64_t size = 0;
  uint64_t limit = 0;
  size_t line = 0;
  size_t wildcards = 0;
};

// The wildcard runs of one pattern as git's matcher sees them: "*" outside
// a backslash escape, consecutive ones counted once.
size_t wildcard_runs(std::string_view pattern);

// The pattern of each line of a pattern file's text as git's matcher sees
// it, with its line number: comments, blank lines and attribute macros
// ("[attr]") hold none; of an attribute line only the pattern counts (C
// quoted when it starts with '"'). A byte order mark at the start is
// skipped, as git skips it.
void for_each_pattern(std::string_view text, PatternFileKind kind,
                      const std::function<void(size_t line, std::string_view pattern)>& each);

// The first line of a pattern file's text whose pattern (for_each_pattern)
// holds more than kMaxPatternWildcards wildcards.
std::optional<CostlyRead> costly_pattern(std::string_view text, PatternFileKind kind);

// Reads the open regular file `fd` as git would read a pattern file: its
// text, and what stands in the way: more than kMaxPatternFileBytes (the
// text is not read then), or a costly pattern. Errors: the operating
// system's.
struct PatternFileRead {
  std::string text;
  std::optional<CostlyRead> costly;
};
Result<PatternFileRead> read_pattern_file(int fd, PatternFileKind kind);

// A configuration file open as `fd` larger than kMaxConfigFileBytes.
// Errors: the operating system's.
Result<std::optional<CostlyRead>> costly_config_file(int fd);

// The finding as a phrase after the file's name: "is 30408704 bytes, more
// than the 1048576 bytes host Git reads of such a file", "brings the ignore
// and attribute files of the workspace to 16777300 bytes, more than the
// 16777216 host Git reads of them together", "holds at line 1 a pattern
// with 11 '*' wildcards, more than the 6 host Git matches in bounded time",
// "holds 200 patterns that host Git would take too long to match against
// the workspace's paths (the costliest at line 7)".
std::string describe_costly_read(const CostlyRead& found);

// The way out: "shorten it, then retry" ("shorten them, then retry"),
// "remove that pattern or give it at most 6 wildcards, then retry", "remove
// patterns from it, or untracked files they are matched against, then
// retry".
std::string costly_read_way_out(const CostlyRead& found);

}  // namespace local_harness
