#pragma once
// Rewriting of a placeholder page of the static export for one concrete
// request. Each dynamic segment of a route was exported as "_"; the page's
// text names its parameters in segment tuples (["name","_","d",null]),
// parameter entries ("name":"_") and the route's URL segments
// ("c":["","…"]), as plain JSON or escaped inside a script's string literal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace static_route_assets {

// Kinds of a dynamic segment, as the page writes them.
inline constexpr uint8_t kSingleSegment = 0;     // "d"
inline constexpr uint8_t kCatchAll = 1;          // "c": one or more segments
inline constexpr uint8_t kOptionalCatchAll = 2;  // "oc": zero or more

struct ParamSpec {
  std::string name;
  uint8_t kind = kSingleSegment;
  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

// The value of one "_" segment of a request: Single(text) or List(texts).
using ParamValue = std::variant<std::string, std::vector<std::string>>;

// What rewriting needs of a matched request.
struct RouteValues {
  std::vector<std::string> request_segments;
  std::vector<ParamValue> params;  // one per "_" segment, in path order
  std::vector<std::string> pattern_segments;
};

// The parameters the page names, in order of first appearance, each name
// once (first kind wins). Only tuples whose value is exactly "_" count.
std::vector<ParamSpec> discover_param_specs(std::string_view text);

// The page with the request's values written in; nothing when the page names
// more parameters than the request supplies. Values are JSON strings that
// also escape "<" (as \u003c), so no value can end the script element that
// carries it.
std::optional<std::string> rewrite_route_payload(std::string_view text, const RouteValues& route);

// ["","seg1","seg2",…] in compact JSON.
std::string route_segments_json(const std::vector<std::string>& segments);

}  // namespace static_route_assets
