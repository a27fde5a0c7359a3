/*
 * Checks changed paths against a bounded list of path patterns, and can return given paths to
 * their HEAD state. Patterns and changed paths go through the same normalization, and the matching
 * works on its result, so a direct caller of the matching functions must normalize first. A
 * pattern without a wildcard is compared as text up to a slash, while one with a wildcard is
 * matched segment by segment. The file system is consulted just to choose between two refusal
 * messages. Restoring is a separate step that applies no scope itself and works through git.
 */
#include "local_harness/worktrees/write_scope.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool is_route_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "[name]", "[...name]" or "[[...name]]" as a whole.
bool is_route_segment(std::string_view s) {
  // Seven is the length of the brackets and dots alone, so the size test keeps the name from being
  // empty: "[[...slug]]" has 11 characters and yields the 4 of "slug".
  if (s.starts_with("[[...") && s.ends_with("]]") && s.size() > 7) return is_route_name(s.substr(5, s.size() - 7));
  if (s.starts_with("[...") && s.ends_with("]") && s.size() > 5) return is_route_name(s.substr(4, s.size() - 5));
  if (s.starts_with("[") && s.ends_with("]") && s.size() > 2) return is_route_name(s.substr(1, s.size() - 2));
  return false;
}

bool segment_allowed(std::string_view s) {
  // Braces are refused wherever they stand, but a bracket passes when the whole segment is a
  // routing name: "[slug]" is accepted, "[slug].ts" and "[ab]*" are not.
  if (s.find_first_of("{}") != std::string_view::npos) return false;
  if (s.find_first_of("[]") != std::string_view::npos && !is_route_segment(s)) return false;
  // Refusing a "**" joined to other text, as in "src**", lets segments_match recognize the run by
  // plain equality.
  if (s.find("**") != std::string_view::npos && s != "**") return false;
  return true;
}

// The whole path against the whole pattern, segment by segment; "**" takes
// any number of whole segments, the empty run included.
bool segments_match(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path) {
  // reach[j]: the pattern segments so far match the first j path segments.
  std::vector<char> reach(path.size() + 1, 0), next(path.size() + 1, 0);
  reach[0] = 1;
  for (std::string_view seg : pat) {
    if (seg == "**") {
      next[0] = reach[0];
      // An entry is set if the run takes nothing (reach[j]) or if it takes one more segment than a
      // run that already fits (next[j - 1]). Each round writes every entry of next, so what the
      // swap left in it does no harm.
      for (size_t j = 1; j <= path.size(); ++j) next[j] = reach[j] || next[j - 1];
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= path.size(); ++j)
        next[j] = reach[j - 1] && text::glob_match(seg, path[j - 1], /*question_mark=*/true);
    }
    reach.swap(next);
  }
  return reach[path.size()] != 0;
}

fs::path joined(const fs::path& repository, const std::vector<std::string_view>& segments, size_t count) {
  fs::path out = repository;
  for (size_t i = 0; i < count; ++i) out /= std::string(segments[i]);
  return out;
}

bool pattern_has_existing_ancestor(std::string_view pattern, const fs::path& repository) {
  std::vector<std::string_view> segments;
  for (std::string_view s : text::split(pattern, '/'))
    if (!s.empty()) segments.push_back(s);
  size_t first_wild = 0;
  while (first_wild < segments.size() && !has_wildcard(segments[first_wild])) ++first_wild;
  // Without a wildcard the path itself counts, then its parent: "docs/new.md" passes once "docs"
  // exists. A single segment has the repository folder as its parent.
  if (first_wild == segments.size()) {
    if (files::exists_following_links(repository / std::string(pattern))) return true;
    if (segments.size() >= 2) return files::exists_following_links(joined(repository, segments, segments.size() - 1));
    return files::is_directory_following_links(repository);
  }
  if (first_wild == 0) return false;
  return files::exists_following_links(joined(repository, segments, first_wild));
}

}  // namespace

Result<std::string> normalize_repo_relative_path(std::string_view path) {
  std::string_view rest = text::trim(path);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Tested after the trailing slashes are gone, so "/" has become empty and gets this message, not
  // the one for absolute paths.
  if (rest.empty() || rest == "." || rest.find('\\') != std::string_view::npos)
    return fail("expected write scope contains an unsafe path: " + std::string(path));
  const std::string not_normal = "expected write scope must contain normalized repo-relative paths: " + std::string(path);
  if (rest.front() == '/') return fail(not_normal);
  bool first = true;
  for (std::string_view comp : text::split(rest, '/')) {
    if (comp.empty()) continue;
    if (comp == "..") return fail(not_normal);
    // Just a leading "." is refused: "./src" fails while "src/./a" passes unchanged.
    if (comp == "." && first) return fail(not_normal);
    first = false;
  }
  return std::string(rest);
}

Result<std::string> normalize_scope_pattern(std::string_view pattern) {
  auto normalized = normalize_repo_relative_path(pattern);
  if (!normalized) return normalized;
  for (std::string_view segment : text::split(*normalized, '/'))
    if (!segment_allowed(segment))
      return fail("expected write scope uses an unsupported glob pattern: " + std::string(pattern));
  return normalized;
}

Result<std::vector<std::string>> normalize_scope_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto n = normalize_scope_pattern(p);
    if (!n) return fail(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

bool path_permitted_by_scope(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    if (!has_wildcard(pattern)) {
      // The character after the prefix must be a slash, so "src" permits "src/a.cpp" but not
      // "src2/a.cpp".
      if (path == pattern || (path.starts_with(pattern) && path.size() > pattern.size() && path[pattern.size()] == '/'))
        return true;
      continue;
    }
    if (segments_match(text::split(pattern, '/'), text::split(path, '/'))) return true;
  }
  return false;
}

bool sealed_scope_has_existing_repo_ancestor(const std::vector<std::string>& patterns, const fs::path& repository) {
  for (const auto& p : patterns)
    if (pattern_has_existing_ancestor(p, repository)) return true;
  return false;
}

Status validate_changed_path_scope(const std::vector<std::string>& changed_paths, bool scope_bounded,
                                   const std::vector<std::string>& allowed_paths, const fs::path& repository) {
  if (!scope_bounded) return {};
  // Without this test an empty list would permit nothing, and the refusal would blame a changed
  // path or a missing ancestor instead.
  if (allowed_paths.empty()) return fail("bounded expected write scope contains no paths");
  auto patterns = normalize_scope_patterns(allowed_paths);
  if (!patterns) return fail(patterns.error());
  const bool has_ancestor = sealed_scope_has_existing_repo_ancestor(*patterns, repository);
  // The first path that is malformed or out of scope ends the check, so the order of the list
  // decides which error is reported.
  for (const auto& changed : changed_paths) {
    auto path = normalize_repo_relative_path(changed);
    if (!path) return fail(path.error());
    if (path_permitted_by_scope(*path, *patterns)) continue;
    if (!has_ancestor) return fail("planning sealed an expected write scope with no existing ancestor in the repository");
    return fail("local implementation changed " + *path + ", outside its sealed expected write scope");
  }
  return {};
}

Status restore_out_of_scope_changes(const fs::path& worktree, const std::vector<std::string>& paths) {
  // Paths are file names as git listed them: a name holding "*" or "?" must
  // never reach other files as a pattern would.
  for (const auto& path : paths) {
    auto restored =
        git(worktree, {"--literal-pathspecs", "restore", "--source=HEAD", "--staged", "--worktree", "--", path});
    // An error here means there is no git result to look at, and it stops the loop. A git run that
    // merely exits with failure, as it does for a path HEAD does not know, goes on to the fallback
    // below.
    if (!restored) return fail(restored.error());
    if (restored->status.success()) continue;
    // The reset has to come before the clean: git clean removes untracked files only, so a newly
    // added file must leave the index first.
    TRY_STATUS(git_success(worktree, {"--literal-pathspecs", "reset", "-q", "HEAD", "--", path}));
    auto cleaned = git(worktree, {"--literal-pathspecs", "clean", "-fd", "--", path});
    if (!cleaned) return fail(cleaned.error());
    if (!cleaned->status.success())
      return fail("could not drop out-of-scope path " + path + ": " + text::lossy_trimmed(cleaned->stderr_bytes));
  }
  return {};
}

}  // namespace local_harness
