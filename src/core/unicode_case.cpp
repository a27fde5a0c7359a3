#include "core/unicode_case.hpp"

#include <vector>

#include "core/icu_on_demand.hpp"
#include "core/text.hpp"

namespace text {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Where the Unicode library cannot be had, the text stays as it is, as it
// does for any text the library cannot map.
template <class Map>
std::string convert(std::string_view s, Map map) {
  const core::Icu& icu = core::icu();
  if (!icu.loaded()) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  std::vector<UChar> src(s.size() + 1);
  icu.u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &length, s.data(),
                           static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  // A full mapping can grow a code unit into three.
  std::vector<UChar> mapped(static_cast<size_t>(length) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t n = (icu.*map)(mapped.data(), static_cast<int32_t>(mapped.size()), src.data(), length, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    uint32_t u = mapped[static_cast<size_t>(i)];
    if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(mapped[static_cast<size_t>(i) + 1])) {
      append_utf8(out, U16_GET_SUPPLEMENTARY(u, mapped[static_cast<size_t>(i) + 1]));
      ++i;
    } else {
      append_utf8(out, U16_IS_SURROGATE(u) ? 0xFFFD : u);
    }
  }
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return convert(s, &core::Icu::u_strToUpper);
}

std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return convert(s, &core::Icu::u_strToLower);
}

}  // namespace text
