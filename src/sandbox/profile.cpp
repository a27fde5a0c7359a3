/*
 * Reads a profile's text line by line into a Profile, in one pass with no backtracking.
 * parse_profile splits the text into views and moves one cursor, Lines::at, through them; the
 * helpers check the line at the cursor and step past it only once it has matched, so an error
 * raised before that step names the failing line. take_rule works within a line instead, cutting
 * each rule it reads off the front of the caller's view. The views point into the caller's text,
 * while the paths kept in the Profile are copies and outlive it.
 */
#include "sandbox/profile.hpp"

#include <array>
#include <charconv>

namespace sandbox {

namespace {

// Matched whole and in this order, so a changed blank or two swapped lines refuse the profile.
constexpr std::array<std::string_view, 10> kHead = {
    "(version 1)",
    "(deny default)",
    "(allow process*)",
    "(allow signal)",
    "(allow sysctl-read)",
    "(allow mach*)",
    "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.secd\"))",
    "(allow pseudo-tty)",
    "(allow ipc*)",
    "(allow file-read*)",
};

constexpr std::array<std::string_view, 5> kDevices = {"/dev/null", "/dev/tty", "/dev/stdout", "/dev/stderr",
                                                      "/dev/ptmx"};

// Tells extra entries from the device lines after them, which are indented by two blanks only.
constexpr std::string_view kExtraIndent = "           ";  // eleven blanks

struct Lines {
  std::vector<std::string_view> lines;
  // Counts from zero; where() adds one for the reader.
  size_t at = 0;
  bool done() const { return at >= lines.size(); }
  std::string where() const { return "line " + std::to_string(at + 1) + ": "; }
};

// `(kind "path")` at the front of `s`; the path absolute and free of quotes,
// backslashes and line feeds.
Result<Rule> take_rule(std::string_view& s) {
  Rule rule;
  if (s.starts_with("(subpath \"")) {
    rule.kind = RuleKind::Subpath;
    // Ten is the length of both openings, up to and including the quote.
    s.remove_prefix(10);
  } else if (s.starts_with("(literal \"")) {
    rule.kind = RuleKind::Literal;
    s.remove_prefix(10);
  } else {
    return fail("expected (subpath \"...\") or (literal \"...\")");
  }
  size_t end = s.find('"');
  if (end == std::string_view::npos) return fail("unterminated path");
  std::string_view path = s.substr(0, end);
  if (path.empty() || path.front() != '/') return fail("path is not absolute");
  if (path.find('\\') != std::string_view::npos) return fail("path holds a backslash");
  s.remove_prefix(end + 1);
  if (!s.starts_with(")")) return fail("expected ) after the path");
  s.remove_prefix(1);
  rule.path = std::string(path);
  return rule;
}

// " (kind "path")" repeated, then exactly `tail`.
Result<std::vector<Rule>> inline_rules(std::string_view s, std::string_view tail) {
  std::vector<Rule> rules;
  // With the tail ")", the text ` (subpath "/a"))` gives one rule and leaves ")", which ends the
  // loop; a bare ")" gives no rules. Each turn consumes a rule or fails, so the loop ends.
  while (s != tail) {
    if (!s.starts_with(" ")) return fail("expected a rule or \"" + std::string(tail) + "\"");
    s.remove_prefix(1);
    auto rule = take_rule(s);
    if (!rule) return fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::vector<Rule>> framed_rules(Lines& in, std::string_view head) {
  if (in.done()) return fail(in.where() + "missing \"" + std::string(head) + "\"");
  std::string_view line = in.lines[in.at];
  if (!line.starts_with(head)) return fail(in.where() + "expected \"" + std::string(head) + "\"");
  auto rules = inline_rules(line.substr(head.size()), ")");
  if (!rules) return fail(in.where() + rules.error());
  ++in.at;
  return rules;
}

Status expect_line(Lines& in, std::string_view want) {
  if (in.done() || in.lines[in.at] != want) return fail(in.where() + "expected \"" + std::string(want) + "\"");
  ++in.at;
  return {};
}

Result<Rule> indented_rule(Lines& in, std::string_view indent, std::string_view tail = "") {
  if (in.done()) return fail(in.where() + "missing write rule");
  std::string_view line = in.lines[in.at];
  if (!line.starts_with(indent)) return fail(in.where() + "expected a write rule");
  line.remove_prefix(indent.size());
  auto rule = take_rule(line);
  if (!rule) return fail(in.where() + rule.error());
  // With the default empty tail, the rule must end its line.
  if (line != tail) return fail(in.where() + "unexpected text after the rule");
  ++in.at;
  return rule;
}

}  // namespace

Result<Profile> parse_profile(std::string_view text) {
  if (!text.ends_with('\n')) return fail("the profile does not end with a line feed");
  // Without this, the split below would add an empty last line, and the check for lines after the
  // network rule would refuse every profile.
  text.remove_suffix(1);
  Lines in;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    in.lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  Profile profile;
  for (std::string_view head : kHead)
    if (auto ok = expect_line(in, head); !ok) return fail(ok.error());
  auto deny_read = framed_rules(in, "(deny file-read*");
  if (!deny_read) return fail(deny_read.error());
  profile.deny_read = std::move(*deny_read);

  if (auto ok = expect_line(in, "(allow file-write*"); !ok) return fail(ok.error());
  for (int i = 0; i < 2; ++i) {
    auto rule = indented_rule(in, "  ");
    if (!rule) return fail(rule.error());
    // The cursor has already moved on, so its zero-based value is the number of the line just
    // read: a rule at index 12 leaves 13, and where() would say 14.
    if (rule->kind != RuleKind::Subpath) return fail("line " + std::to_string(in.at) + ": expected a subpath");
    profile.write.push_back(std::move(*rule));
  }
  while (!in.done() && in.lines[in.at].starts_with(kExtraIndent)) {
    auto rule = indented_rule(in, kExtraIndent);
    if (!rule) return fail(rule.error());
    profile.write.push_back(std::move(*rule));
  }
  for (size_t i = 0; i < kDevices.size(); ++i) {
    // The last device also closes the whole write form, hence its second parenthesis.
    std::string want = "  (literal \"" + std::string(kDevices[i]) + "\")" + (i + 1 == kDevices.size() ? ")" : "");
    if (auto ok = expect_line(in, want); !ok) return fail(ok.error());
    profile.write.push_back({RuleKind::Literal, std::string(kDevices[i])});
  }
  // This form may be absent, which leaves deny_write empty; once begun, it must parse in full.
  if (!in.done() && in.lines[in.at].starts_with("(deny file-write*")) {
    auto deny_write = framed_rules(in, "(deny file-write*");
    if (!deny_write) return fail(deny_write.error());
    profile.deny_write = std::move(*deny_write);
  }
  if (auto ok = expect_line(in, "(allow file-ioctl)"); !ok) return fail(ok.error());

  constexpr std::string_view kNetHead = "(allow network-outbound (remote tcp \"localhost:";
  if (in.done() || !in.lines[in.at].starts_with(kNetHead) || !in.lines[in.at].ends_with("\"))"))
    return fail(in.where() + "expected the network rule");
  std::string_view digits = in.lines[in.at].substr(kNetHead.size());
  // Drops the closing `"))`. The head ends in a colon, so head and ending cannot overlap and three
  // characters are there to drop.
  digits.remove_suffix(3);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // "8080" passes; "080", "80x" and "65536" do not. The empty check comes first because front()
  // needs a character.
  if (digits.empty() || digits.front() == '0' || ec != std::errc() || end != digits.data() + digits.size() ||
      port == 0 || port > 65535)
    return fail(in.where() + "invalid proxy port");
  profile.proxy_port = static_cast<uint16_t>(port);
  ++in.at;
  if (!in.done()) return fail(in.where() + "unexpected line after the network rule");
  return profile;
}

}  // namespace sandbox
