// Reading a document with a say over chosen places in it: the elements of
// one long array without holding all of them as values at once, or a number
// kept as its text at one place only.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace json {

// Where an array (or any value) stands in a document: its depth (1 for a
// member or an element of the document itself), the key of the member whose
// value it is (empty for an element of an array), and its index when it is
// an element.
struct ArrayPlace {
  int depth = 0;
  std::string_view key;
  size_t index = 0;
};

// Parses like parse(), but hands each element of the arrays that `streams`
// picks to `element` as soon as it is read, and keeps none of them: those
// arrays stand empty in the answer, with their positions. The elements keep
// their own positions. When the parse fails, elements already handed over
// came from a document that is refused as a whole: the caller drops them.
Result<Value> parse_streaming(std::string_view text, const std::function<bool(const ArrayPlace&)>& streams,
                              const std::function<void(Value&&)>& element);

// Parses like parse_keeping_number_text(), but keeps the text only of the
// numbers at the places that `keeps` picks; every other number is read as
// parse() reads it (a message whose id must come back as it was written,
// whose other members are read as values).
Result<Value> parse_keeping_number_text(std::string_view text, const std::function<bool(const ArrayPlace&)>& keeps);

}  // namespace json
