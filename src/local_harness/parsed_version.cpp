/*
 * Reads a version of up to three numbers out of loose text: parsed_version isolates the first word
 * and hands each dotted part to decimal, whose refusal of one part refuses the whole.
 */
#include "local_harness/parsed_version.hpp"

#include <array>
#include <charconv>

#include "core/text.hpp"

namespace local_harness {

std::string to_string(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

namespace {

// Digits only, so a sign or an empty part is refused, as is a number too large for 64 bits; "007"
// gives 7.
std::optional<uint64_t> decimal(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

// Bytes that do not decode count as part of the word. The result is a view into the argument and
// must not outlive its text.
std::string_view first_word(std::string_view s) {
  size_t i = 0;
  auto space_at = [&](size_t at, size_t& len) {
    uint32_t cp = 0;
    len = text::utf8_decode_at(s, at, cp);
    if (len == 0) {
      len = 1;
      return false;
    }
    return text::is_unicode_whitespace(cp);
  };
  size_t len = 0;
  while (i < s.size() && space_at(i, len)) i += len;
  size_t start = i;
  while (i < s.size() && !space_at(i, len)) i += len;
  return s.substr(start, i - start);
}

std::optional<Version> parsed_version(std::string_view input) {
  std::string_view s = text::trim(input);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::string_view word = first_word(s);
  word = word.substr(0, word.find_first_of("+-"));
  std::array<uint64_t, 3> parts{};
  size_t index = 0;
  size_t start = 0;
  while (index < parts.size()) {
    size_t dot = word.find('.', start);
    auto value = decimal(word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!value) return std::nullopt;
    parts[index++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace local_harness
