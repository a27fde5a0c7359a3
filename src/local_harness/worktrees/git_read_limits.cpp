/*
 * Measures pattern and configuration files before host git reads them, and words what it finds.
 * Pattern text passes through one line walker, which picks the pattern out of each line by the
 * file's kind; a counter of wildcard runs then judges it against a limit. Configuration files are
 * judged by size alone. A finding is returned as a value apart from operating system errors, so a
 * caller has to check both. The two phrase builders at the end read that value and depend on which
 * of its fields each kind fills.
 */
#include "local_harness/worktrees/git_read_limits.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace {

constexpr std::string_view kBlank = " \t\r\n";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The pattern of an attribute line: C quoted when it starts with '"' (up to
// the closing quote), else up to the first blank. Nothing for a blank line,
// a comment or a macro definition.
std::optional<std::string_view> attribute_pattern(std::string_view line) {
  const size_t start = line.find_first_not_of(kBlank);
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  line.remove_prefix(start);
  std::string_view pattern;
  if (line.front() == '"') {
    // Starts past the opening quote. A backslash steps over the character after it, so an escaped
    // quote does not end the pattern.
    size_t end = 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    pattern = line.substr(1, std::min(end, line.size()) - 1);
  } else {
    pattern = line.substr(0, line.find_first_of(kBlank));
  }
  // Tested once the quotes are off, so a quoted "[attr]" is dropped as well.
  if (pattern.starts_with("[attr]")) return std::nullopt;
  return pattern;
}

// The pattern of an ignore line: nothing for a blank line or a comment.
std::optional<std::string_view> ignore_pattern(std::string_view line) {
  // Only a '#' in the first column makes a comment here; leading blanks belong to the pattern,
  // unlike in an attribute line.
  if (line.empty() || line.front() == '#') return std::nullopt;
  return line;
}

// The size of the open file, as fstat sees it.
Result<uint64_t> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(core::last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

std::optional<CostlyRead> too_large(uint64_t size, uint64_t limit) {
  if (size <= limit) return std::nullopt;
  return CostlyRead{CostlyRead::Kind::TooLarge, size, limit, 0, 0};
}

}  // namespace

PatternFileKind pattern_file_kind(std::string_view name) {
  // Compares the bare file name: a path such as "info/attributes" would come out as Ignore.
  return name == ".gitattributes" || name == "attributes" ? PatternFileKind::Attributes : PatternFileKind::Ignore;
}

size_t wildcard_runs(std::string_view pattern) {
  size_t runs = 0;
  bool in_run = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
      in_run = false;
      continue;
    }
    if (c == '*' && !in_run) ++runs;
    in_run = c == '*';
  }
  return runs;
}

void for_each_pattern(std::string_view text, PatternFileKind kind,
                      const std::function<void(size_t line, std::string_view pattern)>& each) {
  // git skips a byte order mark at the start, so a comment there stays one.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  size_t number = 0;
  for (std::string_view line : text::split(text, '\n')) {
    // Skipped lines count too, so the number reported is the line's place in the file.
    ++number;
    const auto pattern = kind == PatternFileKind::Attributes ? attribute_pattern(line) : ignore_pattern(line);
    if (pattern) each(number, *pattern);
  }
}

std::optional<CostlyRead> costly_pattern(std::string_view text, PatternFileKind kind) {
  std::optional<CostlyRead> found;
  for_each_pattern(text, kind, [&](size_t line, std::string_view pattern) {
    // The walker cannot be stopped early; later lines are passed over to keep the first finding.
    if (found) return;
    if (const size_t runs = wildcard_runs(pattern); runs > kMaxPatternWildcards)
      found = CostlyRead{CostlyRead::Kind::Pattern, 0, 0, line, runs};
  });
  return found;
}

Result<PatternFileRead> read_pattern_file(int fd, PatternFileKind kind) {
  auto size = file_size(fd);
  if (!size) return fail(size.error());
  if (auto large = too_large(*size, kMaxPatternFileBytes)) return PatternFileRead{{}, large};
  // Read no further than the limit, should the file grow meanwhile.
  auto text = files::read_to_end(fd, kMaxPatternFileBytes);
  if (!text) return fail(text.error());
  if (auto large = too_large(text->size(), kMaxPatternFileBytes)) return PatternFileRead{{}, large};
  auto costly = costly_pattern(*text, kind);
  return PatternFileRead{std::move(*text), costly};
}

Result<std::optional<CostlyRead>> costly_config_file(int fd) {
  auto size = file_size(fd);
  if (!size) return fail(size.error());
  // Taking the size leaves the descriptor's offset alone, so unsafe_includes can go on to read the
  // same descriptor from its start.
  return too_large(*size, kMaxConfigFileBytes);
}

std::string describe_costly_read(const CostlyRead& found) {
  if (found.kind == CostlyRead::Kind::Matches)
    return "holds " + std::to_string(found.size) + (found.size == 1 ? " pattern" : " patterns") +
           " that host Git would take too long to match against the workspace's paths" +
           (found.line > 0 ? " (the costliest at line " + std::to_string(found.line) + ")" : "");
  if (found.kind == CostlyRead::Kind::TooMuch)
    return "brings the ignore and attribute files of the workspace to " + std::to_string(found.size) +
           " bytes, more than the " + std::to_string(found.limit) + " host Git reads of them together";
  if (found.kind == CostlyRead::Kind::TooLarge)
    return "is " + std::to_string(found.size) + " bytes, more than the " + std::to_string(found.limit) +
           " bytes host Git reads of such a file";
  // The limit comes from the constant, since costly_pattern leaves `limit` at 0. A new kind needs
  // its own branch above, or it would be worded as a pattern.
  return "holds at line " + std::to_string(found.line) + " a pattern with " + std::to_string(found.wildcards) +
         " '*' wildcards, more than the " + std::to_string(kMaxPatternWildcards) + " host Git matches in bounded time";
}

std::string costly_read_way_out(const CostlyRead& found) {
  if (found.kind == CostlyRead::Kind::Matches)
    return "remove patterns from it, or untracked files they are matched against, then retry";
  if (found.kind == CostlyRead::Kind::TooMuch) return "shorten them, then retry";
  if (found.kind == CostlyRead::Kind::TooLarge) return "shorten it, then retry";
  return "remove that pattern or give it at most " + std::to_string(kMaxPatternWildcards) + " wildcards, then retry";
}

}  // namespace local_harness
