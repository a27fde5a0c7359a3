#include "local_harness/worktrees/pattern_cost.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/saturating.hpp"
#include "local_harness/worktrees/index_listing.hpp"

namespace local_harness {

namespace {

constexpr std::string_view kGlobChars = "*?[\\";
// What each call of git's matcher on the rest of a pattern costs besides
// its steps.
constexpr uint64_t kMatcherCallCost = 3;
// Tries of the rest of a pattern in one match before their answers are
// kept (Matcher).
constexpr uint64_t kAttemptsBeforeKeeping = 256;
// A bracket class gone through in more steps than this is gone through
// once, when its file is parsed, rather than at each character tested.
constexpr uint64_t kWideBracketSteps = 64;

std::string_view folder_above(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool is_glob_special(char c) { return c != '\0' && kGlobChars.find(c) != std::string_view::npos; }

// How many of the first `n` bytes of `a` and `b` are the same.
size_t common_prefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x = 0;
      uint64_t y = 0;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// What a comparison of `n` bytes by the C library costs (it compares many
// at a time).
uint64_t compared_bytes(size_t n) { return 1 + n / 8; }

// Whether `c` is of git's character class `name` ("alpha" of "[:alpha:]");
// nothing for a name git does not know.
std::optional<bool> in_named_class(std::string_view name, unsigned char c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c > ' ' && c < 127;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < ' ' || c == 127;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !upper && !lower && !digit;
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return std::nullopt;
}

// Goes through the bracket class whose "[" is at `p` (in a string that ends
// with '\0') as git's matcher does, whatever character it tests:
// `member(lo, hi)` for each member (a range, or one character as lo ==
// hi), `named(name)` for each class name ("alpha"), which answers whether
// git knows it. Answers its "]", or nothing where git gives up on the
// whole match; `steps` grows by the members gone through and `negated`
// tells a "[!" or "[^".
template <class Member, class Named>
const char* walk_bracket(const char* p, bool& negated, uint64_t& steps, Member member, Named named) {
  const auto uc = [](char c) { return static_cast<unsigned char>(c); };
  char c = *++p;
  if (c == '^') c = '!';
  negated = c == '!';
  if (negated) c = *++p;
  char prev = 0;
  do {
    ++steps;
    if (!c) return nullptr;
    if (c == '\\') {
      c = *++p;
      if (!c) return nullptr;
      member(uc(c), uc(c));
    } else if (c == '-' && prev && p[1] && p[1] != ']') {
      c = *++p;
      if (c == '\\') {
        c = *++p;
        if (!c) return nullptr;
      }
      member(uc(prev), uc(c));
      c = 0;
    } else if (c == '[' && p[1] == ':') {
      const char* name = p + 2;
      const char* close = name;
      while (*close && *close != ']') ++close;
      steps += static_cast<uint64_t>(close - name);
      if (!*close) return nullptr;
      if (close == name || close[-1] != ':') {
        // No ":]": a "[" of the class like any other.
        member(uc('['), uc('['));
      } else {
        if (!named(std::string_view(name, close - 1))) return nullptr;
        p = close;
        c = 0;
      }
    } else {
      member(uc(c), uc(c));
    }
    prev = c;
    c = *++p;
  } while (c != ']');
  return p;
}

}  // namespace

std::string_view ignore_line_pattern(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = line.substr(0, line.find('\0'));
  // The first of the spaces that end the line, read from its start: a
  // backslash escapes the character after it (a backslash too), and one at
  // the very end leaves the line as it is.
  size_t trailing = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (trailing == std::string_view::npos) trailing = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    trailing = std::string_view::npos;
  }
  return line.substr(0, trailing);
}

// A wide bracket class of a pattern, gone through once: its members, its
// end and its steps are the same whatever character git tests against it.
struct WideBracket {
  uint32_t pattern = 0;  // the index of its pattern in its file's
  uint32_t at = 0;       // its "[" in the pattern's text
  uint32_t close = 0;    // its "]"; 0 where git gives up on the whole match
  bool negated = false;
  uint64_t steps = 0;
  std::bitset<256> members;
};

// A pattern as git keeps it for matching, one that may take git's wildcard
// matcher: its text (without the "!" of an ignore pattern, the "/" at its
// end and a path pattern's "/" at its start) lies in its file's text, a
// '\0' written after it.
struct GitPattern {
  const char* text = nullptr;
  uint32_t size = 0;
  uint32_t prefix = 0;  // its literal start, which git compares before its matcher
  uint32_t line = 0;
  bool basename = false;      // matched against a path's last component, else against its path below the file's folder
  bool folders_only = false;  // a "/" at its end: folders only
  bool beyond = false;        // more wildcards than the limit (refused before; counts as past any budget)
};

namespace {

// A line's pattern as git parses it.
struct ParsedPattern {
  std::string_view text;
  size_t prefix = 0;
  bool basename = false;
  bool ends_with = false;  // a "*" and then a literal, whose end git compares
  bool folders_only = false;
};

// The pattern of a line (for_each_pattern) as git parses it: an ignore
// pattern as ignore_line_pattern keeps it, less a "!" first; a "/" at the
// end makes it match folders only, a "/" elsewhere a path pattern (one at
// its start only anchors it). git's strings end at a zero byte.
std::optional<ParsedPattern> parse_pattern(std::string_view p, PatternFileKind kind) {
  if (kind == PatternFileKind::Ignore) {
    p = ignore_line_pattern(p);
    if (p.starts_with('!')) p.remove_prefix(1);
  } else {
    p = p.substr(0, p.find('\0'));
  }
  if (p.empty()) return std::nullopt;
  ParsedPattern w;
  w.ends_with = p.front() == '*' && p.find_first_of(kGlobChars, 1) == std::string_view::npos;
  if (p.ends_with('/')) {
    p.remove_suffix(1);
    w.folders_only = true;
  }
  w.basename = p.find('/') == std::string_view::npos;
  if (!w.basename && p.starts_with('/')) p.remove_prefix(1);
  w.text = p;
  w.prefix = std::min(p.find_first_of(kGlobChars), p.size());
  return w;
}

// The wide bracket classes of the pattern, each as git's matcher reaches
// it: outside a backslash escape, and not past one where it gives up.
void find_wide_brackets(const GitPattern& w, uint32_t index, std::vector<WideBracket>& out) {
  for (const char* p = w.text; *p; ++p) {
    if (*p == '\\') {
      if (!*++p) break;
      continue;
    }
    if (*p != '[') continue;
    WideBracket b;
    b.pattern = index;
    b.at = static_cast<uint32_t>(p - w.text);
    const char* close = walk_bracket(
        p, b.negated, b.steps,
        [&](unsigned char lo, unsigned char hi) {
          for (unsigned c = lo; c <= hi; ++c) b.members.set(c);
        },
        [&](std::string_view name) {
          if (!in_named_class(name, 0)) return false;
          for (unsigned c = 0; c < 256; ++c) b.members.set(c, *in_named_class(name, static_cast<unsigned char>(c)));
          return true;
        });
    if (close) b.close = static_cast<uint32_t>(close - w.text);
    if (b.steps > kWideBracketSteps) out.push_back(b);
    if (!close) break;
    p = close;
  }
}

// git's wildcard matcher, step by step, counting its steps: a character of
// the pattern compared, a character of the path passed over looking for
// the literal after a "*", a call on the rest of the pattern at each place
// a "*" could end, a member of a bracket class gone through (git goes
// through the whole class at each character it tests). Past `limit` steps
// it gives up. git tries the rest of a pattern after a "*" at the same
// place of the path again and again, once for each way the wildcards
// before could end there, so that its steps grow as a power of the path's
// length; once a match has tried many places, the answer and the steps of
// each (rest, place) are kept, and each later try counts those steps again
// as git takes them again: what the count costs grows no faster than the
// square of the path's length, whatever git's steps.
class Matcher {
 public:
  explicit Matcher(uint64_t limit) : limit_(limit) {}

  uint64_t steps() const { return steps_; }
  uint64_t in_wildcards() const { return in_wildcards_; }
  bool spent() const { return steps_ > limit_; }

  // What git does with `w` on a path: `name` is the path's last component,
  // `below` its path below the pattern file's folder, `base` the length of
  // that folder's path (with its "/"), which git compares first; `wide`
  // the wide bracket classes of the pattern's file.
  void match(const GitPattern& w, uint32_t index, std::span<const WideBracket> wide, std::string_view name,
             std::string_view below, size_t base, bool folder) {
    if (w.folders_only && !folder) return;
    if (w.beyond) {
      steps_ = UINT64_MAX;
      return;
    }
    pattern_ = &w;
    index_ = index;
    wide_ = wide;
    if (w.basename) return wildcards(w.text, name, false);
    add(compared_bytes(base));
    if (w.prefix > below.size()) return;
    if (w.prefix > 0) {
      add(compared_bytes(w.prefix));
      if (below.substr(0, w.prefix) != std::string_view(w.text, w.prefix)) return;
    }
    wildcards(w.text + w.prefix, below.substr(w.prefix), true);
  }

 private:
  enum class Outcome : uint8_t { Match, NoMatch, AbortAll, AbortToStarStar };

  void add(uint64_t n) { steps_ = core::saturating_add(steps_, n); }
  bool step() {
    steps_ += steps_ != UINT64_MAX;
    return steps_ <= limit_;
  }

  // The rest of the pattern from `p` tried at `t`, as git tries it at a
  // place a "*" could end.
  Outcome attempt(const char* p, const char* t, bool pathname) {
    add(kMatcherCallCost);
    if (++attempts_ <= kAttemptsBeforeKeeping) return wild(p, t, pathname);
    const uint64_t key = uint64_t(p - pattern_->text) << 32 | uint64_t(t - text_);
    if (const auto kept = kept_.find(key); kept != kept_.end()) {
      add(kept->second.steps);
      return kept->second.outcome;
    }
    // Kept whole, whatever the limit: the caller gives up once past it.
    const uint64_t before = steps_;
    const uint64_t limit = std::exchange(limit_, UINT64_MAX);
    const Outcome outcome = wild(p, t, pathname);
    limit_ = limit;
    kept_.emplace(key, Kept{steps_ - before, outcome});
    return outcome;
  }

  void wildcards(const char* pattern, std::string_view text, bool pathname) {
    const uint64_t before = steps_;
    add(kWildcardMatchCost);
    text_ = text.data();
    end_ = text.data() + text.size();
    (void)wild(pattern, text.data(), pathname);
    in_wildcards_ = core::saturating_add(in_wildcards_, steps_ - before);
  }

  // The text's character at `t`, or the '\0' at its end.
  char text_at(const char* t) const { return t < end_ ? *t : '\0'; }

  // As git's matcher, on the pattern's text from `p` and the text from `t`
  // up to end_: `pathname` keeps a wildcard from matching a "/" (but "**"
  // between slashes).
  Outcome wild(const char* p, const char* t, bool pathname) {
    const char* const start = p;
    for (; *p; ++p, ++t) {
      if (!step()) return Outcome::AbortAll;
      char pc = *p;
      const char tc = text_at(t);
      if (tc == '\0' && pc != '*') return Outcome::AbortAll;
      switch (pc) {
        case '\\':
          pc = *++p;
          if (tc != pc) return Outcome::NoMatch;
          continue;
        default: {
          // A run of literal characters is compared at once, a step each.
          // The first was counted above; past the text's end git gives up.
          const size_t run = std::strcspn(p, "*?[\\");
          const size_t n = std::min<size_t>(run, static_cast<size_t>(end_ - t));
          const size_t same = common_prefix(p, t, n);
          if (same < n) {
            add(same);
            return Outcome::NoMatch;
          }
          if (n < run) {
            add(n);
            return Outcome::AbortAll;
          }
          add(run - 1);
          if (spent()) return Outcome::AbortAll;
          p += run - 1;
          t += run - 1;
          continue;
        }
        case '?':
          if (pathname && tc == '/') return Outcome::NoMatch;
          continue;
        case '[': {
          const char* close = bracket(p, tc, pathname);
          if (!close) return bracket_failed_;
          p = close;
          continue;
        }
        case '*': break;
      }
      const char* after = p + 1;
      bool match_slash = !pathname;
      if (*after == '*') {
        while (*after == '*') ++after;
        const bool after_slash = p == start || p[-1] == '/';
        const bool before_slash = !*after || *after == '/' || (after[0] == '\\' && after[1] == '/');
        match_slash = after_slash && before_slash;
        // "**/" may match nothing: the rest is tried here first.
        if (match_slash && *after == '/') {
          if (attempt(after + 1, t, pathname) == Outcome::Match) return Outcome::Match;
          if (spent()) return Outcome::AbortAll;
        }
      }
      if (!*after) {
        if (match_slash) return Outcome::Match;
        add(compared_bytes(end_ - t));
        return std::find(t, end_, '/') == end_ ? Outcome::Match : Outcome::NoMatch;
      }
      if (!match_slash && *after == '/') {
        // One "*" and a slash match up to the next slash of the text.
        add(compared_bytes(end_ - t));
        t = std::find(t, end_, '/');
        if (t == end_) return Outcome::NoMatch;
        p = after;
        continue;
      }
      const char literal = is_glob_special(*after) ? '\0' : *after;
      for (; t < end_; ++t) {
        if (literal) {
          // The text up to the next place of the literal belongs to "*".
          while (t < end_ && *t != literal && (match_slash || *t != '/')) {
            if (!step()) return Outcome::AbortAll;
            ++t;
          }
          if (text_at(t) != literal) return Outcome::NoMatch;
        }
        const Outcome tried = attempt(after, t, pathname);
        if (spent()) return Outcome::AbortAll;
        if (tried != Outcome::NoMatch) {
          if (!match_slash || tried != Outcome::AbortToStarStar) return tried;
        } else if (!match_slash && *t == '/') {
          return Outcome::AbortToStarStar;
        }
      }
      return Outcome::AbortAll;
    }
    return t < end_ ? Outcome::NoMatch : Outcome::Match;
  }

  // The bracket class at `p` tested against `tc`: its "]" when `tc` passes
  // it, else nothing, with what the matcher answers in bracket_failed_.
  const char* bracket(const char* p, char tc, bool pathname) {
    const auto t = static_cast<unsigned char>(tc);
    bool negated = false;
    bool matched = false;
    const char* close = nullptr;
    uint64_t steps = 0;
    const auto at = std::pair{index_, static_cast<uint32_t>(p - pattern_->text)};
    const auto wide = std::ranges::lower_bound(wide_, at, {}, [](const WideBracket& b) {
      return std::pair{b.pattern, b.at};
    });
    if (wide != wide_.end() && std::pair{wide->pattern, wide->at} == at) {
      negated = wide->negated;
      matched = wide->members.test(t);
      close = wide->close ? pattern_->text + wide->close : nullptr;
      steps = wide->steps;
    } else {
      close = walk_bracket(
          p, negated, steps, [&](unsigned char lo, unsigned char hi) { matched = matched || (t >= lo && t <= hi); },
          [&](std::string_view name) {
            const auto in = in_named_class(name, t);
            matched = matched || in.value_or(false);
            return in.has_value();
          });
    }
    add(steps);
    bracket_failed_ = Outcome::AbortAll;
    if (spent() || !close) return nullptr;
    bracket_failed_ = Outcome::NoMatch;
    if (matched == negated || (pathname && tc == '/')) return nullptr;
    return close;
  }

  uint64_t limit_;
  uint64_t steps_ = 0;
  uint64_t in_wildcards_ = 0;
  struct Kept {
    uint64_t steps;
    Outcome outcome;
  };
  uint64_t attempts_ = 0;
  std::unordered_map<uint64_t, Kept> kept_;  // by the rest's place in the pattern and the place in the text
  const GitPattern* pattern_ = nullptr;
  uint32_t index_ = 0;
  std::span<const WideBracket> wide_;
  const char* text_ = nullptr;
  const char* end_ = nullptr;
  Outcome bracket_failed_ = Outcome::NoMatch;
};

}  // namespace

struct PatternCost::File {
  PatternFile given;
  uint64_t patterns = 0;  // lines git parses
  // What the patterns that never take git's wildcard matcher cost on the
  // path of a file, and of a folder.
  uint64_t plain_on_file = 0;
  uint64_t plain_on_folder = 0;
  std::vector<GitPattern> matched;  // the others
  std::vector<WideBracket> wide;    // by pattern and place
  uint64_t cost = 0;
  uint64_t wildcard_cost = 0;  // spent in the wildcard matcher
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

// The file's patterns as git parses them. What git does with a pattern
// without wildcards, and with a "*" and then a literal matched against a
// name, is the same whatever the path: such a pattern adds to what the
// file costs on any path (an upper bound, as if each compared in full).
void parse_patterns(PatternCost::File& file) {
  std::string& text = file.given.text;
  const size_t base = file.given.folder.empty() ? 0 : file.given.folder.size() + 1;
  std::vector<size_t> starts;
  for_each_pattern(text, file.given.kind, [&](size_t line, std::string_view pattern) {
    ++file.patterns;
    const auto parsed = parse_pattern(pattern, file.given.kind);
    if (!parsed) return;
    const size_t size = parsed->text.size();
    uint64_t plain = kPlainMatchCost;
    if (parsed->basename && (parsed->prefix == size || parsed->ends_with)) {
      plain += compared_bytes(size);
    } else if (!parsed->basename && parsed->prefix == size) {
      // The folder's path, then the pattern; a path that differs in length
      // takes the matcher on what is left.
      plain += compared_bytes(base) + compared_bytes(size) + kWildcardMatchCost + 1;
    } else {
      GitPattern w;
      w.size = static_cast<uint32_t>(size);
      w.prefix = static_cast<uint32_t>(parsed->prefix);
      w.line = static_cast<uint32_t>(std::min<size_t>(line, UINT32_MAX));
      w.basename = parsed->basename;
      w.folders_only = parsed->folders_only;
      w.beyond = wildcard_runs(parsed->text) > kMaxPatternWildcards;
      file.matched.push_back(w);
      starts.push_back(static_cast<size_t>(parsed->text.data() - text.data()));
      return;
    }
    file.plain_on_folder += plain;
    file.plain_on_file += parsed->folders_only ? kPlainMatchCost : plain;
  });
  // Each ends where git's string of it ends.
  for (size_t i = 0; i < file.matched.size(); ++i) {
    GitPattern& w = file.matched[i];
    text[starts[i] + w.size] = '\0';
    w.text = text.data() + starts[i];
    find_wide_brackets(w, static_cast<uint32_t>(i), file.wide);
  }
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
    TRY_STATUS(charge(node, rel, name, file ? Asked::Untracked : Asked::Folder));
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
    TRY_STATUS(charge(node, path, name, Asked::Tracked));
  }
  return {};
}

Status PatternCost::charge(const Node* node, std::string_view rel, std::string_view name, Asked asked) {
  const bool folder = asked == Asked::Folder;
  const bool ignored = asked != Asked::Tracked;
  const bool attributed = asked != Asked::Folder;
  // git matches a folder as it meets it and again as it enters it.
  const uint64_t times = folder ? 2 : 1;
  for (const Node* at = node; at; at = at->up) {
    for (File* seen : at->files) {
      const bool ignore = seen->given.kind == PatternFileKind::Ignore;
      if (ignore ? !ignored : !attributed) continue;
      File& file = *seen;
      const size_t base = file.given.folder.empty() ? 0 : file.given.folder.size() + 1;
      const std::string_view below = rel.substr(std::min(rel.size(), base));
      uint64_t cost = core::saturating_add(folder ? file.plain_on_folder : file.plain_on_file,
                                           core::saturating_mul(uint64_t{file.matched.size()}, kPlainMatchCost));
      // Every pattern counts: git stops at the last one that matches, and
      // most paths match none.
      for (size_t i = 0; i < file.matched.size(); ++i) {
        const GitPattern& w = file.matched[i];
        Matcher matcher(budget_ - std::min(budget_, core::saturating_add(total_, cost)));
        matcher.match(w, static_cast<uint32_t>(i), file.wide, name, below, base, folder);
        cost = core::saturating_add(cost, matcher.steps());
        file.wildcard_cost = core::saturating_add(file.wildcard_cost, matcher.in_wildcards());
        if (matcher.steps() > file.costliest) {
          file.costliest = matcher.steps();
          file.costliest_line = w.line;
        }
        if (matcher.spent()) break;
      }
      cost = core::saturating_mul(cost, times);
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
