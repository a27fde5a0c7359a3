/*
 * Reads single fields out of parsed JSON messages and treats a missing or differently shaped value
 * as absent. The lookups build on `member`, which accepts a null pointer, so calls can be nested
 * without a test at each level.
 */
#include "launch/json_rpc.hpp"

#include <limits>

namespace json_rpc {

const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// Returns a copy, so the text stays usable after the message is gone.
std::optional<std::string> text_at(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

std::optional<int64_t> integer_id(const json::Value* id) {
  if (!id || !id->is_number()) return std::nullopt;
  switch (id->number_kind()) {
    case json::NumberKind::Signed: return id->as_i64();
    case json::NumberKind::Unsigned:
      // Compared before the cast: 9223372036854775807 still fits, 9223372036854775808 gives no id.
      if (id->as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(id->as_u64());
    case json::NumberKind::Float: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> option_values(const json::Value* options) {
  std::vector<std::string> values;
  if (!options || !options->is_array()) return values;
  // Elements without a text value are skipped, so positions in the result may differ from those in
  // the array.
  for (const auto& o : options->as_array())
    if (auto v = text_at(&o, "value")) values.push_back(std::move(*v));
  return values;
}

// The pointer refers into `result` and must not outlive it.
const json::Value* config_option(const json::Value& result, std::string_view id) {
  const json::Value* options = member(&result, "configOptions");
  if (!options || !options->is_array()) return nullptr;
  for (const auto& option : options->as_array())
    if (auto option_id = text_at(&option, "id"); option_id && *option_id == id) return &option;
  return nullptr;
}

}  // namespace json_rpc
