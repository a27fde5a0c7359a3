/*
 * Turns the bytes of an HTTP body into UTF-8 text. decode_body_text picks the encoding from a byte
 * order mark, else from the charset of the Content-Type, else UTF-8, and decode_with sends the
 * bytes to the matching decoder. Charset labels are first mapped to canonical encoding names, and
 * the functions behind them compare those names exactly. Single-byte encodings go through cached
 * tables built with ICU, the remaining multi-byte ones through an ICU converter per call; without
 * a usable converter the bytes are read as lossy UTF-8. Undecodable input gives replacement
 * characters, not an error.
 */
#include "brokers/http_text.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/icu_on_demand.hpp"
#include "core/text.hpp"

namespace http_proxy {

namespace {

// The views point at string literals, so they stay valid for the whole run. Labels have to be
// written in lower case, because encoding_for_label lower-cases its input before the lookup.
struct LabelGroup {
  std::string_view encoding;
  std::vector<std::string_view> labels;
};

// The label table of the Encoding Standard.
const std::vector<LabelGroup>& label_groups() {
  static const std::vector<LabelGroup> groups = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return groups;
}

// Inverts the groups once, on first use, into label to encoding name. If a label were listed in
// two groups, emplace would keep the earlier one.
const std::map<std::string_view, std::string_view>& label_index() {
  static const auto index = [] {
    std::map<std::string_view, std::string_view> m;
    for (const auto& g : label_groups())
      for (auto label : g.labels) m.emplace(label, g.encoding);
    return m;
  }();
  return index;
}

// The converter that implements each legacy encoding. The multi-byte
// decoders of the Encoding Standard are the supersets: GBK decodes as
// gb18030, Big5 with the HKSCS extensions, Shift_JIS as Windows-31J and
// EUC-KR as the Windows code page 949.
std::string_view icu_name(std::string_view encoding) {
  static const std::map<std::string_view, std::string_view> names = {
      {"IBM866", "ibm-866"},
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "iso-8859_10-1998"},
      {"ISO-8859-13", "iso-8859_13-1998"},
      {"ISO-8859-14", "iso-8859_14-1998"},
      {"ISO-8859-16", "iso-8859_16-2001"},
      {"KOI8-U", "ibm-1168"},
      {"GBK", "gb18030"},
      {"Big5", "Big5-HKSCS"},
      {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949"},
  };
  auto it = names.find(encoding);
  // An encoding without an entry goes to ICU under its own name, such as "windows-1250".
  return it == names.end() ? encoding : it->second;
}

// Decides between table lookup and decode_icu. The prefixes also take in names such as
// "ISO-8859-8-I" and "windows-874"; a new multi-byte encoding must not begin with one of them, or
// it would be decoded byte by byte.
bool is_single_byte(std::string_view encoding) {
  return encoding == "IBM866" || encoding.starts_with("ISO-8859") || encoding.starts_with("KOI8") ||
         encoding == "macintosh" || encoding.starts_with("windows-") || encoding == "x-mac-cyrillic";
}

// Owns the converter and closes it on every return path. It must not be copied, since both copies
// would close the same handle.
struct IcuConverter {
  UConverter* cnv = nullptr;
  ~IcuConverter() {
    if (cnv) core::icu().ucnv_close(cnv);
  }
};

// The upper half of a single-byte encoding, read from its converter one byte
// at a time so that an unmapped byte is always U+FFFD. The windows-1252 index
// maps its five unassigned bytes to the C1 controls of the same value.
using HighTable = std::array<uint32_t, 128>;
std::optional<HighTable> build_table(std::string_view encoding) {
  const core::Icu& icu = core::icu();
  if (!icu.loaded()) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  IcuConverter c{icu.ucnv_open(std::string(icu_name(encoding)).c_str(), &err)};
  if (U_FAILURE(err) || !c.cnv) return std::nullopt;
  HighTable table;
  for (int b = 0x80; b <= 0xFF; ++b) {
    // Clears what the previous byte may have left behind, such as an incomplete sequence, so that
    // each table entry depends on its own byte alone.
    icu.ucnv_reset(c.cnv);
    err = U_ZERO_ERROR;
    // With the stop callback an unmapped byte comes back as an error instead of a substituted
    // character, and cp then keeps its U+FFFD.
    icu.ucnv_setToUCallBack(c.cnv, icu.UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    char in = static_cast<char>(b);
    UChar out[4];
    err = U_ZERO_ERROR;
    int32_t n = icu.ucnv_toUChars(c.cnv, out, 4, &in, 1, &err);
    uint32_t cp = 0xFFFD;
    // Exactly one UTF-16 unit is accepted. U+001A is the substitute control character, so getting
    // it from a byte of 0x80 or above is treated as no mapping.
    if (U_SUCCESS(err) && n == 1 && !U16_IS_SURROGATE(out[0]) && out[0] != 0x1A) cp = out[0];
    table[static_cast<size_t>(b - 0x80)] = cp;
  }
  if (encoding == "windows-1252")
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) table[static_cast<size_t>(b - 0x80)] = static_cast<uint32_t>(b);
  return table;
}

// Builds the table on first use and keeps it. A failed build is stored too, as an empty optional,
// so later calls get null without trying again. The returned pointer outlives the lock because map
// nodes do not move and entries are neither erased nor changed.
const HighTable* single_byte_table(std::string_view encoding) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<HighTable>, std::less<>> tables;
  std::lock_guard lock(mutex);
  auto it = tables.find(encoding);
  if (it == tables.end()) it = tables.emplace(std::string(encoding), build_table(encoding)).first;
  return it->second ? &*it->second : nullptr;
}

// Joins surrogate pairs: D83D followed by DE00 becomes U+1F600, and the extra ++i skips the second
// half. A surrogate without its partner becomes U+FFFD. Both halves must be in the same call to be
// joined.
void append_utf16_units(std::string& out, const UChar* units, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = units[i];
    if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(units[i + 1])) {
      text::append_utf8(out, U16_GET_SUPPLEMENTARY(u, units[i + 1]));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
}

// The bytes 3D D8 give the unit D83D in little-endian order. A byte left over at the end of an
// odd-length input adds one U+FFFD after the decoded text.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::vector<UChar> units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<UChar>(big_endian ? (a << 8 | b) : (b << 8 | a)));
  }
  std::string out;
  append_utf16_units(out, units.data(), units.size());
  if (bytes.size() % 2) text::append_utf8(out, 0xFFFD);
  return out;
}

std::string decode_icu(std::string_view encoding, std::string_view bytes) {
  const core::Icu& icu = core::icu();
  if (!icu.loaded()) return text::utf8_lossy(bytes);
  UErrorCode err = U_ZERO_ERROR;
  IcuConverter c{icu.ucnv_open(std::string(icu_name(encoding)).c_str(), &err)};
  if (U_FAILURE(err) || !c.cnv) return text::utf8_lossy(bytes);
  // Malformed input becomes U+FFFD.
  static const UChar kReplacement[] = {0xFFFD};
  err = U_ZERO_ERROR;
  icu.ucnv_setSubstString(c.cnv, kReplacement, 1, &err);
  err = U_ZERO_ERROR;
  icu.ucnv_setToUCallBack(c.cnv, icu.UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
  // The buffer is sized from the input so that one pass normally does. If it fills up, the loop
  // goes round again: the converter has moved src forward and keeps its state, so decoding resumes
  // where it stopped.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::string out;
  while (true) {
    UChar* dst = units.data();
    err = U_ZERO_ERROR;
    // The flush argument is true because the whole input is present; it makes ICU treat a sequence
    // cut off at the end as malformed rather than wait for more bytes.
    icu.ucnv_toUnicode(c.cnv, &dst, units.data() + units.size(), &src, src_end, nullptr, true, &err);
    append_utf16_units(out, units.data(), static_cast<size_t>(dst - units.data()));
    // Any status other than a full buffer ends the loop, and the text decoded so far is returned.
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Visible ASCII without the separators. Excluding "/", ";" and "=" is what makes token() in
// media_type_charset stop at the end of a type or parameter name.
bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

// " Latin1 " is trimmed and lower-cased to "latin1", which gives "windows-1252". The result points
// into the static label table, not into the argument, so it may be kept after the label is gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  std::string key = text::ascii_lower(trim_ascii(label));
  auto it = label_index().find(key);
  if (it == label_index().end()) return std::nullopt;
  return it->second;
}

// Walks the header once from left to right, with the position i shared by the two lambdas. The
// parse is strict: a malformed parameter gives no charset at all, even if a good one was read
// before it. For text/html; charset="utf-8" the result is utf-8 without the quotes.
std::optional<std::string> media_type_charset(std::string_view content_type) {
  std::string_view s = content_type;
  size_t i = 0;
  auto skip_ows = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  skip_ows();
  if (token().empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  while (true) {
    skip_ows();
    if (i >= s.size()) return charset;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    // A semicolon with nothing after it is accepted.
    if (i >= s.size()) return charset;
    std::string_view name = token();
    // No blanks are skipped around the equals sign, so "charset = utf-8" is rejected.
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash inside quotes makes the next character literal, so an escaped quote does not
        // close the value.
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    // The first charset wins; later ones still have to be well formed.
    if (!charset && text::equals_ignore_ascii_case(name, "charset")) charset = std::move(value);
  }
}

// Expects a canonical name as returned by encoding_for_label. The comparison is case-sensitive, so
// "utf-8" would miss the first branch and end up in decode_icu.
std::string decode_with(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return text::utf8_lossy(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  // The whole body, whatever its length, collapses into a single U+FFFD, given here as its three
  // UTF-8 bytes.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  std::string out;
  if (encoding == "x-user-defined") {
    // Bytes from 0x80 up move into the private use area: 0x80 becomes U+F780 and 0xFF becomes
    // U+F7FF.
    for (unsigned char b : bytes) text::append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    return out;
  }
  if (is_single_byte(encoding)) {
    const HighTable* table = single_byte_table(encoding);
    if (!table) return text::utf8_lossy(bytes);
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
      // The table covers just the upper half; bytes below 0x80 are copied as ASCII.
      if (b < 0x80) out += static_cast<char>(b);
      else text::append_utf8(out, (*table)[b - 0x80]);
    }
    return out;
  }
  return decode_icu(encoding, bytes);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte order mark overrides the declared charset and is cut off, so it does not show up in the
  // text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  std::string_view encoding = "UTF-8";
  if (content_type) {
    // Both steps may come up empty, for a header that does not parse or a label that is unknown;
    // UTF-8 then stays in force. The encoding view remains valid after charset goes out of scope
    // because it refers to the static table.
    if (auto charset = media_type_charset(*content_type))
      if (auto e = encoding_for_label(*charset)) encoding = *e;
  }
  return decode_with(encoding, bytes);
}

}  // namespace http_proxy
