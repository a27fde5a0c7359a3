/*
 * Pins how parsed JSON is turned into typed C++ values and what is said when it does not fit. A
 * sample record is read through a table of names, members and presence rules, and a helper boils
 * parsing and reading down to one string that a list of cases can compare. The later tests call
 * the integer, map and message functions directly. Messages are compared in full, so their wording
 * is part of what callers may rely on.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/text.hpp"

namespace {

enum class Mode { Artifact, Verify };
// The order here is also the order in which an unknown variant's message lists the choices.
constexpr json::EnumName<Mode> kModes[] = {{"artifact", Mode::Artifact}, {"verify", Mode::Verify}};
// Binds the name table, giving the field table a reader that takes just the value.
Result<Mode> read_mode(const json::Value& v) { return json::read_enum<Mode>(v, kModes); }

// A record with every presence rule, in the shape the harness records use.
struct Sample {
  std::string id;
  // Both a missing member and an explicit null leave this empty in the object form.
  std::optional<std::string> model;
  bool flag = false;
  Mode mode = Mode::Artifact;
  uint16_t port = 0;
  std::vector<std::string> tags;
};

// The table's order matters: it fixes which array position belongs to which field, so
// ["a",null,true,"verify",5,[]] fills `id` through `tags`. Moving a row changes the array form
// that is accepted.
Result<Sample> read_sample(const json::Value& v) {
  static const std::array<json::Field<Sample>, 6> fields = {
      json::field("id", &Sample::id, json::required),
      json::field("model", &Sample::model, json::optional),
      json::field("flag", &Sample::flag, json::defaulted),
      json::field("mode", &Sample::mode, json::required, &read_mode),
      json::field("port", &Sample::port, json::required),
      json::field("tags", &Sample::tags, json::defaulted),
  };
  return json::read_record<Sample>(v, "Sample", fields);
}

std::string error_of(const char* text) {
  auto v = json::parse(text);
  // The prefix keeps a syntax error in a case's own text from passing for a refusal by the record
  // reader.
  if (!v) return "parse: " + v.error();
  auto r = read_sample(*v);
  return r ? std::string("ok") : r.error();
}

// The kind of a number is checked before its range: 1.0 is the wrong type for a port, while -1 and
// 70000 are integers outside 0 to 65535. A repeated known field is refused, but a repeated unknown
// one is skipped. An enum may be a plain name or a map of one name to null.
TEST(JsonRead, RecordRefusals) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"id":"a","mode":"verify","port":1})", "ok"},
      {R"({"id":"a","mode":"verify"})", "missing field `port`"},
      {R"({"mode":"verify","port":1})", "missing field `id`"},
      // A value error is reported before a missing field.
      {R"({"port":"1"})", "invalid type: string \"1\", expected u16"},
      {R"({"id":"a","mode":"verify","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"id":"a","mode":"verify","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","mode":"verify","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","mode":"verify","port":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","mode":"verify","port":1,"other":1,"other":2})", "ok"},
      {R"({"id":"a","mode":"Verify","port":1})", "unknown variant `Verify`, expected `artifact` or `verify`"},
      {R"({"id":"a","mode":{"verify":null},"port":1})", "ok"},
      {R"({"id":"a","mode":{"verify":1},"port":1})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","mode":{},"port":1})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","mode":{"verify":null,"artifact":null},"port":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","mode":3,"port":1})", "invalid type: integer `3`, expected string or map"},
      {R"({"id":"a","mode":"verify","port":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","mode":"verify","port":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"id":null,"mode":"verify","port":1})", "invalid type: null, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      // Array form: optional elements must be present, defaulted ones may be left off.
      {R"([])", "invalid length 0, expected struct Sample with 6 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["a",null])", "invalid length 3, expected struct Sample with 6 elements"},
      {R"(["a",null,true])", "invalid length 3, expected struct Sample with 6 elements"},
      {R"(["a",null,true,"verify"])", "invalid length 4, expected struct Sample with 6 elements"},
      {R"(["a",null,true,"verify",5])", "ok"},
      {R"(["a",null,true,"verify",5,[]])", "ok"},
      {R"(["a",null,true,"verify",5,[],1])", "invalid length 7, expected fewer elements in array"},
  };
  // For short arrays the length in the message is the position of the first absent element that
  // has no default. ["a",null] stops at 3, not 2, because `flag` at position 2 may be left off and
  // `mode` at 3 may not. A surplus array reports its real length, 7.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

TEST(JsonRead, DefaultsAndValues) {
  // 65535 is the largest port that fits. `flag` and `tags` are left out to show their defaults,
  // and the unknown member is passed over along with its nested array.
  auto r = read_sample(*json::parse(R"({"unknown":[1,2],"id":"a","mode":"verify","port":65535,"model":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->model);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->mode, Mode::Verify);
  EXPECT_EQ(r->port, 65535);
  EXPECT_TRUE(r->tags.empty());
}

TEST(JsonRead, IntegerWidthsAndKinds) {
  EXPECT_EQ(*json::read_as<int32_t>(*json::parse("-2147483648")), INT32_MIN);
  // One past the largest value, so the limit itself is tested and not just some huge number.
  EXPECT_EQ(json::read_as<int32_t>(*json::parse("2147483648")).error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*json::read_as<uint32_t>(*json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(json::read_as<uint32_t>(*json::parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  // Written with an exponent, 1000 counts as floating point and is refused for an integer, though
  // it is whole. The other direction is allowed: 3 reads as a double.
  EXPECT_EQ(json::read_as<uint64_t>(*json::parse("1e3")).error(), "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(*json::read_as<double>(*json::parse("3")), 3.0);
}

TEST(JsonRead, DeniedUnknownFields) {
  struct Pair {
    std::string a;
    std::string b;
  };
  static const std::array<json::Field<Pair>, 2> fields = {json::field("a", &Pair::a, json::required),
                                                          json::field("b", &Pair::b, json::required)};
  // Both required fields are present, so `c` is the only reason to refuse. Without the option it
  // would be skipped, as in the record above.
  auto r = json::read_record<Pair>(*json::parse(R"({"a":"1","c":"2","b":"3"})"), "Pair", fields,
                                   {.deny_unknown_fields = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown field `c`, expected `a` or `b`");
}

TEST(JsonRead, MapsKeepTheLastOfARepeatedKey) {
  using Map = std::map<std::string, std::string>;
  // Unlike a record, which refuses a repeated field, a map lets the later value replace the
  // earlier one.
  auto m = json::read_as<Map>(*json::parse(R"({"a":"1","a":"2"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "2");
  EXPECT_EQ(json::read_as<Map>(*json::parse(R"({"a":null})")).error(), "invalid type: null, expected a string");
}

// A value from the document is shown cut short, in its place in the message.
TEST(JsonRead, MessagesShowLongValuesCutShort) {
  // About a million characters, so a message that echoed its input whole would be unmistakable.
  // Only the value is cut: the closing quote and the expectation after it must survive.
  const std::string big(1 << 20, 'v');
  const std::string shown = std::string(text::kEchoLimit, 'v') + "…";
  std::array<std::string_view, 2> two = {"artifact", "verify"};
  EXPECT_EQ(json::describe(json::Value(big)), "string \"" + shown + "\"");
  EXPECT_EQ(json::read_as<bool>(json::Value(big)).error(),
            "invalid type: string \"" + shown + "\", expected a boolean");
  EXPECT_EQ(json::unknown_variant(big, two), "unknown variant `" + shown + "`, expected `artifact` or `verify`");
  EXPECT_EQ(json::unknown_field(big, two), "unknown field `" + shown + "`, expected `artifact` or `verify`");
  EXPECT_EQ(json::duplicate_field(big), "duplicate field `" + shown + "`");
}

TEST(JsonRead, VariantListsAndPositions) {
  std::array<std::string_view, 3> three = {"codex", "claude", "opencode"};
  // With two names the list reads "a or b"; from this case of three it becomes "one of" with
  // commas.
  EXPECT_EQ(json::unknown_variant("x", three), "unknown variant `x`, expected one of `codex`, `claude`, `opencode`");
  auto v = json::parse("{\n \"a\": 1\n}");
  EXPECT_EQ(json::with_position("missing field `b`", *v), "missing field `b` at line 3 column 1");
}

}  // namespace
