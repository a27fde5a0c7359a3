/*
 * Turns a TOML text into a json::Value by checking its encoding, letting toml++ build its node
 * tree, and walking that tree recursively into a separate JSON tree. The value returned refers to
 * nothing in the parsed document, which dies when parse returns.
 */
#include "brokers/toml_json.hpp"

#include <cmath>
#include <sstream>
#include <toml++/toml.h>

#include "core/text.hpp"

namespace toml_json {

namespace {

// Formats through the library's own stream operator, which writes the value in TOML notation.
template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Recurses once per nesting level.
json::Value convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      json::Value out = json::Value::object();
      // TOML refuses duplicate keys, so appending without a lookup cannot repeat a member. toml++
      // keeps a table's keys sorted, so members come out in key order, not file order.
      for (const auto& [key, value] : *node.as_table())
        out.as_object().push_back({std::string(key.str()), convert(value)});
      return out;
    }
    case toml::node_type::array: {
      json::Value out = json::Value::array();
      for (const auto& element : *node.as_array()) out.push(convert(element));
      return out;
    }
    case toml::node_type::string: return json::Value(node.as_string()->get());
    case toml::node_type::integer: return json::Value(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      // JSON has no notation for the infinities and NaN that TOML allows, so these become null.
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case toml::node_type::boolean: return json::Value(node.as_boolean()->get());
    case toml::node_type::date: return json::Value(toml_text(node.as_date()->get()));
    case toml::node_type::time: return json::Value(toml_text(node.as_time()->get()));
    case toml::node_type::date_time: return json::Value(toml_text(node.as_date_time()->get()));
    default: return json::Value();
  }
}

}  // namespace

Result<json::Value> parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("not valid UTF-8");
#if TOML_EXCEPTIONS
  // The library reports a syntax error by throwing; it never leaves here.
  try {
    toml::table table = toml::parse(text);
    return convert(table);
  } catch (const toml::parse_error& e) {
    // The description is copied because the exception that owns it ends with this handler.
    return fail(std::string(e.description()));
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return fail(std::string(parsed.error().description()));
  return convert(parsed.table());
#endif
}

}  // namespace toml_json
