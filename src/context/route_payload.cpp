/*
 * Fills the "_" placeholders in a route's page text with the values of an actual request.
 * discover_param_specs collects parameter names and kinds in order of first appearance, and
 * rewrite_route_payload pairs them by position with route.params, so both must keep the same
 * order. Each parameter is replaced as a tuple and as a name-value pair, both in plain form and in
 * the form escaped for a string literal. Last, the segment list after "c": changes from the
 * pattern's to the request's.
 */
#include "context/route_payload.hpp"

#include "core/json.hpp"

namespace static_route_assets {

namespace {

struct Markers {
  std::string_view separator;     // ","_","  between name and kind
  std::string_view tuple_open;    // ["
  std::string_view tuple_ending;  // ",null]  after the kind
};

constexpr Markers kPlain{R"(","_",")", R"([")", R"(",null])"};
constexpr Markers kEscaped{R"(\",\"_\",\")", R"([\")", R"(\",null])"};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Has to stay the inverse of the kind test in discover_param_specs, otherwise the tuple rebuilt
// for replacement would not be found in the text.
std::string_view kind_text(uint8_t kind) {
  switch (kind) {
    case kCatchAll: return "c";
    case kOptionalCatchAll: return "oc";
    default: return "d";
  }
}

// A JSON string literal with minimal escaping, and "<" as \u003c: the value
// lands inside script elements, where "</script>" or "<!--" would change
// how the page parses.
void append_value_string(std::string& out, std::string_view s) {
  std::string quoted;
  json::append_quoted(quoted, s);
  for (char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
}

std::string json_string_array(const std::vector<std::string>& items, bool leading_empty) {
  std::string out = "[";
  bool first = true;
  // Route segment lists begin with an empty string: the segments a and b give ["","a","b"], and no
  // segments give [""].
  if (leading_empty) {
    out += "\"\"";
    first = false;
  }
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_value_string(out, item);
  }
  out.push_back(']');
  return out;
}

// Backslashes doubled, then every quote preceded by a backslash: the form
// the text takes inside a script's string literal.
std::string escape(std::string_view t) {
  std::string out;
  out.reserve(t.size() + t.size() / 4);
  // One pass handles both characters, so the backslash added before a quote is not doubled in
  // turn. A backslash followed by a quote comes out as three backslashes and a quote.
  for (char c : t) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every non-overlapping occurrence, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match at pos again and again without moving forward.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    // Continues behind the match in the source text, so an inserted value that contains the search
    // text is not replaced again in this call.
    pos = at + from.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

}  // namespace

std::vector<ParamSpec> discover_param_specs(std::string_view text) {
  // The whole text is read in one form: a single escaped tuple start anywhere selects the escaped
  // markers.
  const Markers& m = text.find(kEscaped.tuple_open) != std::string_view::npos ? kEscaped : kPlain;
  std::vector<ParamSpec> specs;
  size_t scan = 0;
  for (;;) {
    size_t at = text.find(m.separator, scan);
    if (at == std::string_view::npos) break;
    scan = at + m.separator.size();
    std::string_view before = text.substr(0, at);
    // The nearest tuple start before the separator opens the name: in ["slug","_","d",null] it is
    // slug. If other text lies between, its quotes or commas fail the character check below.
    size_t open = before.rfind(m.tuple_open);
    if (open == std::string_view::npos) continue;
    std::string_view name = before.substr(open + m.tuple_open.size());
    std::string_view rest = text.substr(scan);
    uint8_t kind;
    // The tuple ending belongs to the test, so a string that merely begins with a kind letter,
    // such as "data", is passed over.
    if (rest.starts_with("oc") && rest.substr(2).starts_with(m.tuple_ending)) {
      kind = kOptionalCatchAll;
    } else if (rest.starts_with("d") && rest.substr(1).starts_with(m.tuple_ending)) {
      kind = kSingleSegment;
    } else if (rest.starts_with("c") && rest.substr(1).starts_with(m.tuple_ending)) {
      kind = kCatchAll;
    } else {
      continue;
    }
    if (name.empty()) continue;
    bool valid = true;
    for (char c : name) valid = valid && is_name_char(c);
    if (!valid) continue;
    bool known = false;
    for (const auto& s : specs) known = known || s.name == name;
    // The first appearance fixes the kind, and a repeated name takes no further position in
    // route.params.
    if (known) continue;
    specs.push_back({std::string(name), kind});
  }
  return specs;
}

std::string route_segments_json(const std::vector<std::string>& segments) {
  return json_string_array(segments, true);
}

std::optional<std::string> rewrite_route_payload(std::string_view text, const RouteValues& route) {
  auto specs = discover_param_specs(text);
  // Too few values refuse the whole rewrite instead of filling part of it; surplus values are
  // ignored.
  if (route.params.size() < specs.size()) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < specs.size(); ++i) {
    const ParamSpec& spec = specs[i];
    const ParamValue& param = route.params[i];
    std::string value;
    std::string placeholder = "\"_\"";
    if (const auto* single = std::get_if<std::string>(&param)) {
      append_value_string(value, *single);
    } else {
      const auto& list = std::get<std::vector<std::string>>(param);
      value = json_string_array(list, false);
      if (spec.kind != kSingleSegment && list.empty()) placeholder = "[]";
    }
    std::string quoted_name;
    json::append_quoted(quoted_name, spec.name);
    const std::string tuple_head = "[" + quoted_name + ",";
    const std::string tuple_tail = ",\"" + std::string(kind_text(spec.kind)) + "\",null]";
    // For the name slug, kind d and value acme, a is ["slug","_","d",null] and b is
    // ["slug","acme","d",null], while c is "slug":"_" and d is "slug":"acme".
    const std::string a = tuple_head + placeholder + tuple_tail;
    const std::string b = tuple_head + value + tuple_tail;
    const std::string c = quoted_name + ":" + placeholder;
    const std::string d = quoted_name + ":" + value;
    out = replace_all(out, a, b);
    // The value is already a JSON literal and is escaped once more here, because this copy of the
    // tuple sits inside a script string that is itself unescaped first.
    out = replace_all(out, escape(a), escape(b));
    out = replace_all(out, c, d);
    out = replace_all(out, escape(c), escape(d));
  }
  // The list is matched as a whole: with the pattern projects, _ and the request projects, acme,
  // "c":["","projects","_"] becomes "c":["","projects","acme"].
  const std::string w = "\"c\":" + route_segments_json(route.pattern_segments);
  const std::string x = "\"c\":" + route_segments_json(route.request_segments);
  out = replace_all(out, w, x);
  out = replace_all(out, escape(w), escape(x));
  return out;
}

}  // namespace static_route_assets
