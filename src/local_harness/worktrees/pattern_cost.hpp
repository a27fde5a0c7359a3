#pragma once
// What matching a task workspace's ignore and attribute patterns costs host
// git, counted before git is asked about anything. A limit on each pattern
// (git_read_limits.hpp) does not bound a road: each git that walks the
// workspace (listing its untracked files, taking its status, adding them,
// the look's own check-ignore) parses every pattern file it reads and
// matches every pattern against every path it applies to. Two hundred
// patterns of three wildcards held each git of a road for minutes on ten
// long untracked names; sixteen files of plain patterns cost seconds a git
// to parse; sixteen files of wide bracket classes, no wildcard among them,
// held a git for a minute on 1,500 files. So the look that reads every
// pattern file before git does (places_git_cannot_see) counts, as it walks,
// what one such git would spend, and past kPatternCostBudget the road
// refuses, naming the file with the largest share. The count follows git's
// matcher step by step rather than a worst case: git compares a pattern's
// literal start (and, for a "*literal" name pattern, its end, for a plain
// one the name) before its wildcard matcher, which gives up at the first
// character that differs; a "*" followed by a literal tries only the
// places where that literal occurs; a bracket class is gone through whole
// at every character it is tested on. Most patterns fail at once on most
// paths, so an ordinary project costs what git really spends, a fraction
// of the budget, while a costly shape costs what it costs git. It bounds
// rather than forecasts only where git would stop sooner: every pattern
// counts against every path it applies to (git stops at the first that
// matches), a plain pattern as if it compared in full.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "local_harness/worktrees/git_read_limits.hpp"

namespace local_harness {

class IndexListing;

// The unit of cost: about a nanosecond of git's matcher, one step of it
// (a character compared, passed over or gone through in a bracket class),
// as measured beside plain git on the machine these figures were taken on.
// Parsing one pattern line (about a microsecond: git allocates each).
inline constexpr uint64_t kPatternParseCost = 1000;
// Taking a pattern at all for a path (git looks at its flags and lengths).
inline constexpr uint64_t kPlainMatchCost = 4;
// Starting git's wildcard matcher on a path.
inline constexpr uint64_t kWildcardMatchCost = 10;
// What one walking git may spend on the patterns: about two seconds there,
// so that the few of a road stay within seconds together. An ordinary
// template over a few hundred thousand untracked paths costs well under
// half of it.
inline constexpr uint64_t kPatternCostBudget = 2'000'000'000;

// The pattern git keeps of a line of an ignore file (for_each_pattern's):
// without the carriage return that ends the line, up to a zero byte, and
// without the spaces at its end that no backslash escapes ("\\" is an
// escaped backslash, so a space after it is trimmed).
std::string_view ignore_line_pattern(std::string_view line);

// A pattern file as the meter is given it: the folder whose paths its
// patterns apply to (relative to the workspace, "" for its top; a Git
// directory's info files apply to their repository's top folder), how git
// reads it, its text, and how a refusal that names it begins ("workspace
// holds sub/.gitignore, which", "task workspace {path}: .git/info/exclude")
// and, when not costly_read_way_out's, ends.
struct PatternFile {
  std::string folder;
  PatternFileKind kind = PatternFileKind::Ignore;
  std::string text;
  std::string refusal_start;
  std::string way_out;
};

// The pattern files of a nested repository whose paths git walks: its Git
// directory's info/exclude and info/attributes. Given the folder that holds
// its ".git".
using NestedPatternFiles = std::function<Result<std::vector<PatternFile>>(const std::string& folder)>;

class PatternCost {
 public:
  // `index`: the workspace's index listing.
  PatternCost(IndexListing& index, NestedPatternFiles nested, uint64_t budget = kPatternCostBudget);
  ~PatternCost();
  PatternCost(const PatternCost&) = delete;
  PatternCost& operator=(const PatternCost&) = delete;

  // A pattern file git reads; it counts once its folder is listed, or, for
  // one the walk never lists (the index holds it for a folder not on disk),
  // before the index's paths. The files held, past kMaxPatternBytesTogether
  // together, are refused as git_read_limits refuses them: "{refusal_start}
  // brings the ignore and attribute files of the workspace to {n} bytes,
  // more than the 16777216 host Git reads of them together; shorten them,
  // then retry".
  Status found(PatternFile file);

  // A folder the walk listed (its entries' names, and which are folders),
  // before git is asked about anything in it: each path there that git
  // matches counts, the folders and untracked files against the ignore
  // files, the untracked files against the attribute files too, each
  // against the files of its folder and those above it in the same
  // repository (the tracked files count in tracked_paths). A folder that
  // holds ".git" starts a repository of its own: one whose paths git walks
  // (a submodule, whose status git takes: a gitlink of the workspace, or
  // any nested in one) counts with its own files and its info files, all
  // its files as untracked; one git does not walk counts nothing. The error
  // is the refusal, once the sum passes the budget:
  // "{refusal_start} holds 200 patterns that host Git would take too long
  // to match against the workspace's paths (the costliest at line 7);
  // remove patterns from it, or untracked files they are matched against,
  // then retry" for the file with the largest share.
  Status listed(const std::string& folder, std::span<const std::string> names, std::span<const char> is_folder);

  // After the walk: the files the index holds for folders not on disk, then
  // each path the index tracks (gitlinks aside), on disk or not, against
  // the attribute files (git takes its attributes as it compares, diffs or
  // adds it). Errors: as listed's.
  Status tracked_paths();

  struct File;
  struct Node;

 private:
  const Node* node_of(std::string_view folder) const;
  Node* add_node(const std::string& folder, const Node* up, bool counted, bool workspace,
                 std::vector<std::unique_ptr<File>> files);
  Status hold(std::unique_ptr<File> file, std::vector<std::unique_ptr<File>>& into);
  // How git asks about a path: a folder against the ignore files, an
  // untracked file against the ignore and attribute files, a tracked one
  // against the attribute files.
  enum class Asked { Folder, Untracked, Tracked };
  Status charge(const Node* node, std::string_view rel, std::string_view name, Asked asked);
  Status over_budget() const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  IndexListing& index_;
  NestedPatternFiles nested_;
  uint64_t budget_;
  uint64_t total_ = 0;
  uint64_t held_ = 0;  // bytes of the files held
  std::map<std::string, std::vector<std::unique_ptr<File>>, std::less<>> pending_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::unique_ptr<Node>> nodes_;
  // The folders with files of their own, and those that start a repository.
  std::unordered_map<std::string, const Node*, Hash, std::equal_to<>> folders_;
};

}  // namespace local_harness
