/*
 * Turns version text such as "1.4.0-rc.2+linux" into numbers and strings, ranks two versions, and
 * prints them back. The parser lets through only well-formed parts, and the comparison relies on
 * that when it splits the pre-release again. Failure is an empty optional, never an exception or a
 * half-filled version.
 */
#include "framework/config.hpp"

#include <charconv>

#include "core/text.hpp"

namespace framework {

namespace {
bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
// Refuses leading zeros, so "0" passes and "01" does not. A number above the uint64_t range fails
// through the error code of from_chars.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  for (auto part : text::split(s, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}
}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the dash is looked for, because it may hold dashes itself:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto parts = text::split(core, '.');
  if (parts.size() != 3 || !parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch))
    return std::nullopt;
  return v;
}

// Build metadata takes no part, so versions differing only there compare as 0.
int SemVer::compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release outranks its pre-releases
  auto pa = text::split(a.pre, '.'), pb = text::split(b.pre, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    // Both stay unset unless parsing succeeds, so they are read only when both flags are true.
    // Thus rc.9 ranks below rc.10.
    uint64_t na, nb;
    bool a_num = parse_number(pa[i], na), b_num = parse_number(pb[i], nb);
    if (a_num && b_num) {
      if (int c = cmp(na, nb)) return c;
    } else if (a_num != b_num) {
      return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal the longer list wins: "rc" ranks below "rc.1".
  return cmp(pa.size(), pb.size());
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace framework
