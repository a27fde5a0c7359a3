#include "local_harness/worktrees/pattern_cost.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/saturating.hpp"
#include "local_harness/worktrees/index_listing.hpp"

namespace local_harness {

namespace {

constexpr std::string_view kGlobChars = "*?[\\";
// What follows a run of '*': the end of the pattern, a character git's
// matcher does not skip ahead to, or else that byte.
constexpr int16_t kAfterEnd = -1;
constexpr int16_t kAfterAny = -2;

// How often each byte occurs in a text.
using ByteCounts = std::array<uint32_t, 256>;

void count_bytes(std::string_view text, ByteCounts& counts) {
  counts.fill(0);
  for (unsigned char c : text) ++counts[c];
}

std::string_view folder_above(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

// A pattern that git's wildcard matcher takes.
struct WildcardPattern {
  std::string_view prefix;  // its literal start, compared first
  std::array<int16_t, kMaxPatternWildcards> after{};
  uint8_t runs = 0;
  bool beyond = false;    // more runs than the limit (refused before; counts as past any budget)
  bool basename = false;  // matched against a path's last component, else against its path below the file's folder
  uint32_t line = 0;
  // The characters of its longest bracket class ("[abc]" has three), which
  // the matcher goes through for every character it tests against it.
  uint32_t class_width = 1;
  // What follows the last run of "*", compared at each place it could end.
  std::string_view tail;
};

struct PatternCost::File {
  PatternFile given;
  uint64_t patterns = 0;
  uint64_t plain = 0;  // checked without the wildcard matcher
  std::vector<WildcardPattern> wildcards;
  uint64_t cost = 0;
  uint64_t wildcard_cost = 0;
  uint64_t costliest = 0;
  uint32_t costliest_line = 0;
};

struct PatternCost::Node {
  const Node* up = nullptr;  // the nearest folder above with files, in the same repository
  std::vector<File*> files;
  bool counted = true;    // git walks these paths
  bool workspace = true;  // the workspace's own repository, whose index tells what it tracks
  bool any = false;       // files here or above
  bool any_attributes = false;
};

namespace {

// The patterns of the file, read as git reads them: a "!" before an ignore
// pattern, unescaped trailing spaces and a "/" at its end take no part in
// matching, a "/" elsewhere makes it a path pattern (one at its start only
// anchors it), and a pattern with no wildcard character, or a name pattern
// with only a "*" first (whose end git compares), is compared without the
// wildcard matcher.
void parse_patterns(PatternCost::File& file) {
  const bool ignore = file.given.kind == PatternFileKind::Ignore;
  for_each_pattern(file.given.text, file.given.kind, [&](size_t line, std::string_view p) {
    if (ignore && p.starts_with('!')) p.remove_prefix(1);
    while (p.ends_with(' ') && !p.substr(0, p.size() - 1).ends_with('\\')) p.remove_suffix(1);
    if (p.empty()) return;
    ++file.patterns;
    if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    const bool basename = p.find('/') == std::string_view::npos;
    if (!basename && p.starts_with('/')) p.remove_prefix(1);
    const size_t first = p.find_first_of(kGlobChars);
    if (first == std::string_view::npos ||
        (basename && p.front() == '*' && p.find_first_of(kGlobChars, 1) == std::string_view::npos)) {
      ++file.plain;
      return;
    }
    WildcardPattern w;
    w.prefix = p.substr(0, first);
    w.basename = basename;
    w.line = static_cast<uint32_t>(std::min<size_t>(line, UINT32_MAX));
    for (size_t i = first; i < p.size(); ++i) {
      if (p[i] == '\\') {
        ++i;
        continue;
      }
      if (p[i] == '[') {
        // Up to its "]", one first (after a "!" or "^") being a member.
        size_t end = i + 1;
        if (end < p.size() && (p[end] == '!' || p[end] == '^')) ++end;
        if (end < p.size() && p[end] == ']') ++end;
        end = std::min(p.find(']', end), p.size());
        w.class_width = std::max<uint32_t>(w.class_width, static_cast<uint32_t>(std::min<size_t>(end - i, UINT32_MAX)));
        i = end;
        continue;
      }
      if (p[i] != '*') continue;
      while (i + 1 < p.size() && p[i + 1] == '*') ++i;
      const int16_t after = i + 1 >= p.size() ? kAfterEnd
                            : kGlobChars.find(p[i + 1]) != std::string_view::npos
                                ? kAfterAny
                                : static_cast<unsigned char>(p[i + 1]);
      if (w.runs == w.after.size()) {
        w.beyond = true;
        break;
      }
      w.after[w.runs++] = after;
      w.tail = p.substr(i + 1);
    }
    file.wildcards.push_back(w);
  });
}

// How far a comparison of `tail` with a text can get at most: up to its
// first character the text does not hold at all (a wildcard character may
// match anything), never past the text's length.
uint64_t comparable(std::string_view tail, const ByteCounts& counts, uint64_t length) {
  uint64_t reach = 0;
  for (size_t i = 0; i < tail.size() && reach < length; ++i, ++reach) {
    const bool escaped = tail[i] == '\\' && i + 1 < tail.size();
    if (escaped) ++i;
    if (!escaped && kGlobChars.find(tail[i]) != std::string_view::npos) continue;
    if (counts[static_cast<unsigned char>(tail[i])] == 0) break;
  }
  return reach;
}

// What git's matcher spends on `text` for the pattern: at each run of "*",
// each invocation scans the rest of the text and tries every place where
// the character after the run occurs (every place, when that is another
// wildcard); the places multiply from run to run, and at each place the
// last run could end the rest of the pattern is compared as far as it
// goes. A character tested against a bracket class costs its width.
uint64_t wildcard_steps(const WildcardPattern& w, std::string_view text, const ByteCounts& counts) {
  if (w.beyond) return UINT64_MAX;
  if (!text.starts_with(w.prefix)) return kWildcardMatchCost;
  const uint64_t n = text.size() - w.prefix.size();
  uint64_t steps = n;
  uint64_t tries = 1;
  uint64_t all_tries = 0;
  for (size_t i = 0; i < w.runs; ++i) {
    steps = core::saturating_add(steps, core::saturating_mul(tries, n));
    const int16_t after = w.after[i];
    const uint64_t places = after == kAfterEnd ? 1 : after == kAfterAny ? n + 1 : uint64_t{counts[after]} + 1;
    tries = core::saturating_mul(tries, places);
    all_tries = core::saturating_add(all_tries, tries);
  }
  // At each try a character or more is compared, each against a class at
  // most as wide as the widest.
  const uint64_t compared =
      core::saturating_add(all_tries, core::saturating_mul(tries, comparable(w.tail, counts, n)));
  return core::saturating_add(kWildcardMatchCost,
                              core::saturating_add(steps, core::saturating_mul(compared, w.class_width)));
}

// The tracked paths directly in `folder` (relative, "" for the top), by
// their names, in byte order: the index's paths below it, each subfolder's
// skipped at once.
std::vector<std::string_view> tracked_names(std::span<const std::string_view> paths, std::string_view folder) {
  std::vector<std::string_view> names;
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  auto at = std::ranges::lower_bound(paths, std::string_view(prefix));
  std::string past;
  while (at != paths.end() && at->starts_with(prefix)) {
    const std::string_view rest = at->substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      names.push_back(rest);
      ++at;
      continue;
    }
    past = prefix;
    past.append(rest.substr(0, slash)).push_back('/' + 1);
    at = std::lower_bound(at, paths.end(), std::string_view(past));
  }
  return names;
}

}  // namespace

PatternCost::PatternCost(IndexListing& index, NestedPatternFiles nested, uint64_t budget)
    : index_(index), nested_(std::move(nested)), budget_(budget) {}

PatternCost::~PatternCost() = default;

Status PatternCost::found(PatternFile file) {
  auto made = std::make_unique<File>();
  const std::string folder = file.folder;
  made->given = std::move(file);
  return hold(std::move(made), pending_[folder]);
}

Status PatternCost::hold(std::unique_ptr<File> file, std::vector<std::unique_ptr<File>>& into) {
  held_ = core::saturating_add(held_, uint64_t{file->given.text.size()});
  if (held_ > kMaxPatternBytesTogether) {
    const CostlyRead found{CostlyRead::Kind::TooMuch, held_, kMaxPatternBytesTogether, 0, 0};
    const PatternFile& given = file->given;
    return fail(given.refusal_start + " " + describe_costly_read(found) + "; " +
                (given.way_out.empty() ? costly_read_way_out(found) : given.way_out));
  }
  into.push_back(std::move(file));
  return {};
}

const PatternCost::Node* PatternCost::node_of(std::string_view folder) const {
  for (;;) {
    if (auto found = folders_.find(folder); found != folders_.end()) return found->second;
    if (folder.empty()) return nullptr;
    folder = folder_above(folder);
  }
}

PatternCost::Node* PatternCost::add_node(const std::string& folder, const Node* up, bool counted, bool workspace,
                                         std::vector<std::unique_ptr<File>> files) {
  auto node = std::make_unique<Node>();
  node->up = up;
  node->counted = counted;
  node->workspace = workspace;
  if (counted) {
    for (auto& file : files) {
      // git parses each file whole at every start.
      parse_patterns(*file);
      file->cost = core::saturating_mul(file->patterns, kPatternParseCost);
      total_ = core::saturating_add(total_, file->cost);
      node->any_attributes = node->any_attributes || file->given.kind == PatternFileKind::Attributes;
      node->files.push_back(file.get());
      files_.push_back(std::move(file));
    }
  }
  node->any = !node->files.empty() || (up && up->any);
  node->any_attributes = node->any_attributes || (up && up->any_attributes);
  Node* made = node.get();
  nodes_.push_back(std::move(node));
  folders_[folder] = made;
  return made;
}

Status PatternCost::listed(const std::string& folder, std::span<const std::string> names,
                           std::span<const char> is_folder) {
  const bool top = folder.empty();
  const bool repository = !top && std::ranges::find(names, ".git") != names.end();
  const Node* parent = top ? nullptr : node_of(folder_above(folder));
  bool counted = true;
  bool workspace = true;
  if (parent) {
    workspace = parent->workspace && !repository;
    counted = parent->counted;
    // git takes the status of the submodules the workspace's index tracks,
    // and of theirs; it walks no other nested repository.
    if (repository && parent->workspace)
      counted = counted && std::ranges::find(index_.gitlinks(), std::string_view(folder)) != index_.gitlinks().end();
  }
  std::vector<std::unique_ptr<File>> files;
  if (auto held = pending_.find(folder); held != pending_.end()) {
    files = std::move(held->second);
    pending_.erase(held);
  }
  if (!counted) {
    // git reads none of them.
    for (const auto& file : files) held_ -= file->given.text.size();
    files.clear();
  }
  if (repository && counted && nested_) {
    auto own = nested_(folder);
    if (!own) return fail(own.error());
    for (PatternFile& file : *own) {
      auto made = std::make_unique<File>();
      made->given = std::move(file);
      TRY_STATUS(hold(std::move(made), files));
    }
  }
  // A folder without files of its own takes its parent's.
  const Node* node = parent;
  if (!parent || repository || !files.empty())
    node = add_node(folder, repository ? nullptr : parent, counted, workspace, std::move(files));
  TRY_STATUS(over_budget());
  if (!node->counted || !node->any) return {};
  std::vector<std::string_view> tracked;
  if (node->workspace) tracked = tracked_names(index_.paths(), folder);
  std::string rel;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == ".git") continue;  // git passes over it unmatched
    const bool file = !is_folder[i];
    // Only untracked files are matched against ignore patterns; tracked
    // ones count with the index's paths.
    if (file && node->workspace && std::ranges::binary_search(tracked, std::string_view(name))) continue;
    rel = top ? name : folder + "/" + name;
    TRY_STATUS(charge(node, rel, name, true, file));
  }
  return {};
}

Status PatternCost::tracked_paths() {
  // Folders the walk did not list: their files count as their folder's,
  // below the nearest that it did.
  for (auto& [folder, files] : pending_) {
    const Node* above = node_of(folder);
    if (!above || !above->counted) continue;
    add_node(folder, above, true, above->workspace, std::move(files));
  }
  pending_.clear();
  TRY_STATUS(over_budget());
  const Node* root = node_of("");
  if (!root || std::ranges::none_of(nodes_, [](const auto& n) { return n->any_attributes; })) return {};
  std::vector<std::string_view> gitlinks(index_.gitlinks().begin(), index_.gitlinks().end());
  std::ranges::sort(gitlinks);
  std::string_view last_folder;
  const Node* node = root;
  bool first = true;
  for (std::string_view path : index_.paths()) {
    if (std::ranges::binary_search(gitlinks, path)) continue;
    const std::string_view folder = folder_above(path);
    if (first || folder != last_folder) {
      node = node_of(folder);
      last_folder = folder;
      first = false;
    }
    if (!node || !node->counted || !node->any_attributes) continue;
    const std::string_view name = folder.empty() ? path : path.substr(folder.size() + 1);
    TRY_STATUS(charge(node, path, name, false, true));
  }
  return {};
}

Status PatternCost::charge(const Node* node, std::string_view rel, std::string_view name, bool ignored,
                           bool attributed) {
  std::optional<ByteCounts> name_counts, rel_counts;
  for (const Node* at = node; at; at = at->up) {
    for (File* seen : at->files) {
      const bool ignore = seen->given.kind == PatternFileKind::Ignore;
      if (ignore ? !ignored : !attributed) continue;
      File& file = *seen;
      uint64_t cost = core::saturating_mul(file.plain, kPlainMatchCost);
      const std::string_view below =
          file.given.folder.empty() ? rel : rel.substr(std::min(rel.size(), file.given.folder.size() + 1));
      for (const WildcardPattern& w : file.wildcards) {
        std::optional<ByteCounts>& counts = w.basename ? name_counts : rel_counts;
        if (!counts) count_bytes(w.basename ? name : rel, counts.emplace());
        const uint64_t steps = wildcard_steps(w, w.basename ? name : below, *counts);
        cost = core::saturating_add(cost, steps);
        file.wildcard_cost = core::saturating_add(file.wildcard_cost, steps);
        if (steps > file.costliest) {
          file.costliest = steps;
          file.costliest_line = w.line;
        }
      }
      file.cost = core::saturating_add(file.cost, cost);
      total_ = core::saturating_add(total_, cost);
      TRY_STATUS(over_budget());
    }
  }
  return {};
}

Status PatternCost::over_budget() const {
  if (total_ <= budget_) return {};
  const File* largest = nullptr;
  for (const auto& file : files_)
    if (!largest || file->cost > largest->cost) largest = file.get();
  if (!largest) return {};
  // A line is named only when its wildcards are what the file costs.
  const bool by_wildcards = largest->wildcard_cost > largest->cost / 2;
  const CostlyRead found{CostlyRead::Kind::Matches, largest->patterns, budget_,
                         by_wildcards ? size_t{largest->costliest_line} : 0, 0};
  const PatternFile& given = largest->given;
  return fail(given.refusal_start + " " + describe_costly_read(found) + "; " +
              (given.way_out.empty() ? costly_read_way_out(found) : given.way_out));
}

}  // namespace local_harness
