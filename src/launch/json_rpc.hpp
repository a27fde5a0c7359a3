#pragma once
// Small readers of the JSON-RPC messages that agent processes write, shared
// by the protocol clients: nothing here fails, a value of another shape
// counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace json_rpc {

// The member of an object; nullptr for anything else or a missing key.
const json::Value* member(const json::Value* v, std::string_view key);
// The member's text, when it is text.
std::optional<std::string> text_at(const json::Value* v, std::string_view key);
// A JSON integer within the signed 64-bit range (1.0 and "1" are not).
std::optional<int64_t> integer_id(const json::Value* id);
// The text "value" of every element of an "options" array that has one, in
// order; anything but an array gives none.
std::vector<std::string> option_values(const json::Value* options);
// The first element of result.configOptions whose "id" is the text.
const json::Value* config_option(const json::Value& result, std::string_view id);

}  // namespace json_rpc
