#pragma once
// Text helpers shared by every module.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_whitespace(uint32_t cp);
// Bytes (a program's output) as a message quotes them: decoded as
// utf8_lossy does, then trimmed.
std::string lossy_trimmed(std::string_view bytes);
// Trims Unicode White_Space from both ends (or one end) of UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when nothing but white space remains after trimming.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same in place: text that is already valid is left as it is.
void utf8_lossy_in_place(std::string& bytes);
// The bytes before the first NUL, decoded as utf8_lossy does: what a C API
// that takes UTF-8 text (GTK, D-Bus) can carry.
inline std::string utf8_c_text(std::string_view bytes) { return utf8_lossy(bytes.substr(0, bytes.find('\0'))); }
// Decodes the UTF-8 sequence at s[i]: its length and code point, or 0 when
// the bytes there are not one valid sequence.
size_t utf8_decode_at(std::string_view s, size_t i, uint32_t& cp);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, uint32_t cp);

// Double-quoted, with quotes, backslashes and control characters escaped
// ("\n", "\t", "\u{1b}", and the C1 controls "\u{80}" to "\u{9f}").
std::string debug_quote(std::string_view s);

// A shell word that holds the text exactly: in single quotes, each inner
// single quote written '"'"'.
std::string shell_quote(std::string_view s);

// A value as an error text shows it: whole up to kEchoLimit bytes, else its
// first bytes up to a UTF-8 boundary within the limit and "…", so a huge
// argument never makes a huge error.
inline constexpr size_t kEchoLimit = 200;
std::string echo(std::string_view value);

// An ASCII hexadecimal digit, of either case.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Whether every byte is a lowercase hexadecimal digit: the form hex_lower
// writes and digests and object ids are compared in.
bool is_lower_hex(std::string_view s);
std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);
// "%XY" (two hex digits) becomes that byte; any other "%" stays as written.
// The result is bytes: read it with utf8_lossy where text is wanted.
std::string percent_decode(std::string_view s);

// Standard base64 with padding; decoding is strict (canonical padding, no
// white space, no stray bits).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding; decoding is strict likewise.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Whole-text wildcard match: "*" stands for any run of characters and, when
// `question_mark` is set, "?" for any one character.
bool glob_match(std::string_view pattern, std::string_view s, bool question_mark = false);

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

std::vector<std::string_view> split(std::string_view s, char sep);
// The parts with `sep` between each two of them: an empty list gives "", and
// an empty part still takes its separators.
std::string join(std::span<const std::string> parts, std::string_view sep);
// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// A path as text for messages and records: its bytes decoded as utf8_lossy
// does.
std::string lossy_path(const std::filesystem::path& p);

// Paths compared as sequences of components: "a/b/" equals "a/b", "a/./b"
// equals "a/b"; "/a/bc" does not start with "/a/b".
std::vector<std::string> path_components(const std::filesystem::path& p);
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// The components joined by '/', with a leading '/' for an absolute path: two
// paths are path_equal exactly when their keys are equal, so a set of keys
// finds duplicates without comparing every pair.
std::string path_key(const std::filesystem::path& p);
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base);
// Orders paths component by component, each component by its bytes, so
// "/a/b" sorts before "/a-b".
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace text
