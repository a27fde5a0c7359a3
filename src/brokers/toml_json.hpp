#pragma once
// TOML documents read into the JSON data model: tables as objects, arrays as
// arrays, strings, integers, floats and booleans as themselves, dates and
// times as their TOML text. The only unit that includes the TOML library.
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace toml_json {

// The whole text must be valid UTF-8 and one valid TOML document; the error
// is the parser's description.
Result<json::Value> parse(std::string_view text);

}  // namespace toml_json
