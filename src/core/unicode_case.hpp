#pragma once
// Full Unicode case mapping of UTF-8 text (the language-neutral mappings:
// "ß" upper-cases to "SS", "ſ" to "S"). Invalid UTF-8 is read as U+FFFD.
#include <string>
#include <string_view>

namespace text {

std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

}  // namespace text
