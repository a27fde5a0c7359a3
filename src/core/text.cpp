/*
 * Helpers over raw bytes: UTF-8 checking, repair and trimming, quoting, hex, percent and base64
 * coding, wildcard matching, splitting and path comparison. decode_at carries the UTF-8 part:
 * trimming steps by it from either end, and the lossy functions copy what it accepts and replace
 * what it refuses. The path comparisons drop empty and "." components first and never ask the
 * disk. No state is kept between calls; the string_view results point into the caller's text,
 * which must outlive them.
 */
#include "core/text.hpp"

#include <array>
#include <cstring>

namespace text {

bool is_unicode_whitespace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Decodes one valid UTF-8 sequence at s[i]; answers its length (0 when the
// bytes there are not a valid sequence) and the code point.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  // Needs i < s.size(), since b(0) is read unchecked; later bytes are read only after cont has
  // checked them against the end. cp is written only on success.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, and 80..BF are continuation bytes, so none of them
  // may lead.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1)) return 0;
    // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would be a
    // surrogate. E2 82 AC passes and gives 0x2000 | 0x80 | 0x2C = U+20AC.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    if (!cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1)) return 0;
    // The same narrowing for four bytes: F0 below 90 is overlong, F4 above 8F lies past U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    if (!cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// Length of the maximal subpart of an ill-formed sequence at s[i] (>= 1).
size_t invalid_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  size_t need;
  // Bounds for the second byte, narrowed below exactly as in decode_at; the two must agree. E2 82
  // 41 gives 2, so the 41 survives as "A", while ED A0 80 gives 1 and is replaced byte by byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 1;
  size_t k = 1;
  for (; k <= need && k < left; ++k) {
    unsigned char x = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  return k;
}

// Code point ending just before s[end], with its start; false when invalid.
bool decode_before(std::string_view s, size_t end, uint32_t& cp, size_t& start) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t st = end - len;
    uint32_t c;
    // decode_at sees the text beyond end too, so a sequence reaching past end answers more than
    // len and is refused here. That lets trim_end move end without cutting the view.
    if (decode_at(s, st, c) == len) {
      cp = c;
      start = st;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    // An invalid byte ends the trimming and is kept, as in trim_end.
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    uint32_t cp;
    size_t start;
    if (!decode_before(s, end, cp, start) || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The trimmed view points into the temporary string from utf8_lossy, so it must be copied within
// this same expression.
std::string lossy_trimmed(std::string_view bytes) { return std::string(trim(utf8_lossy(bytes))); }

namespace {

// Where the first byte that does not belong to a valid UTF-8 sequence is;
// the size when there is none. ASCII is skipped eight bytes at a time.
size_t utf8_valid_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      // Tests the top bit of all eight bytes at once, so the machine's byte order does not matter;
      // memcpy allows any alignment. A block with a non-ASCII byte falls through to the single
      // steps below.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decode_at(bytes, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return bytes.size();
}

// Appends the lossy decoding of bytes[i..] to out.
void append_lossy(std::string& out, std::string_view bytes, size_t i) {
  while (i < bytes.size()) {
    uint32_t cp;
    size_t n = decode_at(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1, so the loop moves on whatever the input holds.
      i += invalid_len(bytes, i);
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

size_t utf8_decode_at(std::string_view s, size_t i, uint32_t& cp) {
  // The bounds check decode_at leaves to its caller; past the end counts as no sequence.
  if (i >= s.size()) return 0;
  return decode_at(s, i, cp);
}

// Takes any value without a check, so the caller must pass a real code point: a surrogate would
// come out as three bytes that decode_at refuses.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  // Two spare bytes cover one bad byte growing into the three-byte U+FFFD; with more of them the
  // string grows by itself.
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, valid));
  append_lossy(out, bytes, valid);
  return out;
}

void utf8_lossy_in_place(std::string& bytes) {
  size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return;
  // Built apart because a replacement can be longer than the bytes it stands for, and append_lossy
  // still reads the old text. Valid text returned above without allocating.
  std::string out;
  out.reserve(bytes.size() + 2);
  out.append(bytes, 0, valid);
  append_lossy(out, bytes, valid);
  bytes = std::move(out);
}

std::string echo(std::string_view value) {
  if (value.size() <= kEchoLimit) return std::string(value);
  // Backs up to the start of a character: when the limit falls on the third byte of a three-byte
  // one, cut goes back two and the whole character is left out. The ellipsis comes on top of the
  // limit.
  size_t cut = kEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "…";
}

std::string debug_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F (C2 80..C2 9F): control characters like the C0 ones,
    // and some terminals act on them.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      unsigned char cp = static_cast<unsigned char>(s[++i]);
      out += "\\u{";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
      out += "}";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

bool is_lower_hex(std::string_view s) {
  // Empty text passes, and the length is not looked at; a caller needing a fixed size checks it
  // separately.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted '
    // added, and the quote opened again: a'b becomes 'a'"'"'b'. Empty text gives '', still one
    // shell word.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out += '\'';
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 0x7F.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  // Empty text decodes to an empty string, which is not the same answer as nullopt.
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    std::optional<std::string> byte;
    // A "%" without two hex digits after it stays as it is. Output is not decoded again: %2541
    // gives %41. A "+" stays a plus.
    if (s[i] == '%' && i + 2 < s.size()) byte = hex_decode(s.substr(i + 1, 2));
    if (byte) {
      out += *byte;
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices: "Man" gives 19, 22, 5, 46, that is
    // "TWFu".
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second ending in four zero bits: "M" gives "TQ", plus
  // "==" when padded. Two bytes fill three characters.
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  size_t len = text.size();
  size_t pad = 0;
  if (padded) {
    if (len % 4) return std::nullopt;
    // At most two "=" are taken off the end. One anywhere else is in neither alphabet, so the
    // table lookup refuses it.
    if (len >= 1 && text[len - 1] == '=') ++pad;
    if (len >= 2 && text[len - 2] == '=') ++pad;
    len -= pad;
  } else if (len % 4 == 1) {
    // A single leftover character holds only 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits wait between rounds, so older bits shifted out of acc are already written.
    // "TQ" gives 19 and 16: acc is 1232, 1232 >> 4 is 77 ("M"), and four zero bits remain. "TR"
    // would leave 0001 and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view t) { return decode(t, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view t) { return decode(t, kUrl, false); }

bool glob_match(std::string_view pattern, std::string_view s, bool question_mark) {
  // star is the last "*" seen, mark the place in s where its match currently ends. Going back to
  // the last star alone is enough, so no recursion is needed.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is always a wildcard. It may
    // match nothing, and "/" is nothing special to it.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pattern.size() && (pattern[p] == s[i] || (question_mark && pattern[p] == '?'))) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      // Mismatch: the star takes one more byte and the rest of the pattern starts over. "*ab" on
      // "aab" fails at the second "a", restarts with mark 1 and then matches.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Touches A..Z alone, whatever the locale; the bytes of non-ASCII characters stay as they are.
static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignore_ascii_case(a, b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    // There is one piece more than separators, empty ones included: "a,,b" gives "a", "", "b", and
    // empty text gives one empty piece.
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // ASCII whitespace only, unlike trim: a no-break space stays inside its word.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    // False only when trailing whitespace ran to the end, so no empty pieces come out, unlike
    // split.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string lossy_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    // Iterating a path gives "/" as a component of its own and an empty one for a trailing slash:
    // "/a/./b/" becomes "/", "a", "b". A ".." is kept, not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

std::string path_key(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  // Keeps absolute and relative paths apart: "/a" and "a" get different keys. "/a/./b/" gives
  // "/a/b", while "." and an empty path both give an empty key.
  if (!s.empty() && s.front() == '/') out += '/';
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + i, end - i);
    if (!part.empty() && part != ".") {
      // out ends in "/" only right after the root, which must not get a second one.
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out;
}

bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pc = path_components(p);
  auto bc = path_components(base);
  // Whole components are compared, so "/ab" does not start with "/a". An empty base or "." has no
  // components and is a prefix of any path.
  if (bc.size() > pc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return false;
  return true;
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Ordering by component keeps a folder's contents together: "a/b" comes before "a.b", though as
  // plain text "." sorts before "/".
  return path_components(a) < path_components(b);
}

}  // namespace text
