#include "core/json.hpp"
#include "core/json_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

TEST(Json, PrettyAndCompactForms) {
  json::Value v = json::obj({{"repo_roots", json::Value::object()}, {"tasks", json::Value::array()}});
  EXPECT_EQ(v.dump(2), "{\n  \"repo_roots\": {},\n  \"tasks\": []\n}");
  json::Value nested = json::obj({{"b", 1}, {"a", json::arr({true, nullptr, "x"})}});
  EXPECT_EQ(nested.dump(), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(nested.dump(2), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ]\n}");
}

TEST(Json, KeepsInsertionOrderAndSetReplacesInPlace) {
  json::Value v = json::Value::object();
  v.set("z", 1);
  v.set("a", 2);
  v.set("z", 3);
  EXPECT_EQ(v.dump(), R"({"z":3,"a":2})");
  EXPECT_TRUE(v.erase("z"));
  EXPECT_EQ(v.dump(), R"({"a":2})");
}

TEST(Json, NumbersRememberHowTheyWereWritten) {
  struct Case {
    const char* text;
    json::NumberKind kind;
    const char* written;
  } cases[] = {
      {"1", json::NumberKind::Unsigned, "1"},
      {"-1", json::NumberKind::Signed, "-1"},
      {"1.0", json::NumberKind::Float, "1.0"},
      {"1e2", json::NumberKind::Float, "100.0"},
      {"18446744073709551615", json::NumberKind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", json::NumberKind::Float, "1.8446744073709552e19"},
      {"-9223372036854775808", json::NumberKind::Signed, "-9223372036854775808"},
      {"0.1", json::NumberKind::Float, "0.1"},
      {"1e-7", json::NumberKind::Float, "1e-7"},
      {"0.00012", json::NumberKind::Float, "0.00012"},
      {"-2.5e20", json::NumberKind::Float, "-2.5e20"},
      {"1e-999", json::NumberKind::Float, "0.0"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->number_kind(), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.written) << c.text;
  }
  EXPECT_TRUE(json::parse("\"1\"")->is_string());
  EXPECT_NE(*json::parse("1"), *json::parse("1.0"));
}

TEST(Json, NumbersPassedThroughKeepTheirText) {
  // Written back byte for byte, wherever they stand; only the numbers the
  // writer would change are held as their text.
  for (const char* text : {"123456789012345678901234567890", "-123456789012345678901234567890", "1e2", "1E+2", "1.50",
                           "-0", "0.10000000000000000000001", "1e-999", "18446744073709551616"}) {
    auto alone = json::parse_keeping_number_text(text);
    ASSERT_TRUE(alone) << text << ": " << alone.error();
    EXPECT_EQ(alone->dump(), text);
    EXPECT_TRUE(alone->is_raw()) << text;
    std::string message = std::string(R"({"id":)") + text + R"(,"params":{"n":[)" + text + "]}}";
    EXPECT_EQ(json::parse_keeping_number_text(message)->dump(), message);
  }
  for (const char* text : {"1", "-1", "1.0", "0.1", "18446744073709551615", "-2.5e20"}) {
    auto v = json::parse_keeping_number_text(text);
    EXPECT_TRUE(v->is_number()) << text;
    EXPECT_EQ(v->dump(), text);
  }
  // Only at the places asked for: the same member deeper down, or another
  // member, is read as a number.
  const std::function<bool(const json::ArrayPlace&)> top_id = [](const json::ArrayPlace& p) {
    return p.depth == 1 && p.key == "id";
  };
  auto picked = json::parse_keeping_number_text(R"({"id":1e2,"n":1e2,"args":{"id":1.50}})", top_id);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->dump(), R"({"id":1e2,"n":100.0,"args":{"id":1.5}})");
  EXPECT_EQ(json::parse_keeping_number_text("01", top_id).error(), json::parse("01").error());
  // Equal texts are equal values; what parse() refuses stays refused.
  EXPECT_EQ(*json::parse_keeping_number_text("1e2"), *json::parse_keeping_number_text("1e2"));
  EXPECT_FALSE(json::parse_keeping_number_text("1e999"));
  EXPECT_FALSE(json::parse_keeping_number_text("01"));
}

TEST(Json, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"{\n  \"a\": nul", "EOF while parsing a value at line 2 column 10"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(Json, RefusesInvalidUtf8AndDeepNesting) {
  EXPECT_FALSE(json::parse("\"\xff\""));
  EXPECT_FALSE(json::parse("\"\xed\xa0\x80\""));  // an encoded surrogate
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(Json, StringsRoundTrip) {
  std::string tricky = "quote\" backslash\\ nl\n tab\t bell\x07 snow\xe2\x98\x83 emoji\xf0\x9f\x98\x80";
  json::Value v(tricky);
  EXPECT_EQ(v.dump(), "\"quote\\\" backslash\\\\ nl\\n tab\\t bell\\u0007 snow\xe2\x98\x83 emoji\xf0\x9f\x98\x80\"");
  EXPECT_EQ(json::parse(v.dump())->as_string(), tricky);
  EXPECT_EQ(json::parse(R"("\ud83d\ude00\u00e9\/")")->as_string(), "\xf0\x9f\x98\x80\xc3\xa9/");
}

TEST(Json, EscapesAreFoundAtEveryPositionOfLongRuns) {
  // Plain bytes are copied in runs; each escape must be seen wherever it falls.
  struct Case {
    std::string byte;
    std::string escaped;
  } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},
               {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
               {"\x7f", "\x7f"}, {"\xff", "\xff"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& c : cases)
    for (size_t at = 0; at < 20; ++at) {
      std::string before(at, 'a'), after(19 - at, 'b');
      EXPECT_EQ(json::Value(before + c.byte + after).dump(), "\"" + before + c.escaped + after + "\"")
          << at << " " << c.escaped;
    }
  std::string out = "x";
  json::append_dump(out, json::obj({{"k", json::arr({1, -2, 0.5})}}));
  EXPECT_EQ(out, R"(x{"k":[1,-2,0.5]})");
}

// The parser copies each run of plain characters in one piece: a long string
// is held in exactly its own size, never in a buffer grown step by step on
// the way (keys, streamed elements and every other string read the same
// way). Errors inside or after a run keep the position they always had: the
// column counts characters, not bytes.
TEST(Json, StringsAreReadInRunsAndErrorsKeepTheirPlace) {
  std::string accented;
  for (int k = 0; k < 50'000; ++k) accented += "\xc3\xa9";
  for (const std::string& plain : {std::string(100, 'a'), std::string(300'000, 'a'), accented,
                                   std::string(5000, 'a') + "\xe2\x98\x83" + std::string(5000, 'b')}) {
    auto v = json::parse("\"" + plain + "\"");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->as_string(), plain);
    EXPECT_EQ(v->as_string().capacity(), plain.size());
    auto keyed = json::parse("{\"" + plain + "\":1}");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->as_object()[0].key.capacity(), plain.size());
    auto streamed = json::parse_streaming(
        "{\"a\":[\"" + plain + "\"]}", [](const json::ArrayPlace&) { return true; },
        [&](json::Value&& element) { EXPECT_EQ(element.as_string().capacity(), plain.size()); });
    ASSERT_TRUE(streamed);
  }
  EXPECT_EQ(json::parse(R"("ab\ncd\u00e9\"ef")")->as_string(), "ab\ncd\xc3\xa9\"ef");

  struct Case {
    std::string bad;
    std::string error;
  } cases[] = {
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\n", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "invalid unicode code point"},
      {"\x80", "invalid unicode code point"},
      {"\xc3" "a", "invalid unicode code point"},
      {"\xed\xa0\x80", "invalid unicode code point"},
      {"\\x", "invalid escape"},
  };
  for (const auto& c : cases)
    for (size_t before = 0; before < 20; ++before) {
      // `before` characters, every third of them two bytes long.
      std::string run;
      for (size_t k = 0; k < before; ++k) run += k % 3 == 2 ? "\xc3\xa9" : "x";
      const size_t column = before + 2 + (c.bad == "\\x" ? 1 : 0);
      auto v = json::parse("\"" + run + c.bad + "yyyyyyyyyy\"");
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.error + " at line 1 column " + std::to_string(column)) << before;
      auto cut = json::parse("[\n\"" + run);
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), "EOF while parsing a string at line 2 column " + std::to_string(before + 1));
    }
}

TEST(Json, RepeatedKeysAreKeptAndTheLastWinsOnLookup) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v->find("a")->as_u64(), 3u);
}

TEST(Json, ValuesRecordWhereTheyEnded) {
  auto v = json::parse("{\n  \"a\": [1,\n  22]\n}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->position().line, 3u);
  EXPECT_EQ(v->find("a")->position().column, 5u);
  EXPECT_EQ(v->position().line, 4u);
  EXPECT_EQ(v->position().column, 1u);
}

// Only the picked arrays hand their elements over, in order and with their
// positions; everything else, nested arrays of the elements included, is
// kept as parse() keeps it, and errors after a handed-over element still fail
// the whole document.
TEST(Json, StreamedArraysHandOverTheirElementsAndStandEmpty) {
  std::string text = "{\"keep\": [1, 2],\n \"take\": [{\"a\": [3]}, 4],\n \"x\": {\"take\": [5]}}";
  std::vector<std::string> places;
  auto streams = [&](const json::ArrayPlace& at) {
    places.push_back(std::to_string(at.depth) + ":" + std::string(at.key) + ":" + std::to_string(at.index));
    return at.depth == 1 && at.key == "take";
  };
  std::vector<json::Value> taken;
  auto element = [&](json::Value&& v) { taken.push_back(std::move(v)); };
  auto v = json::parse_streaming(text, streams, element);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(places, (std::vector<std::string>{"1:keep:0", "1:take:0", "3:a:0", "2:take:0"}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].dump(), R"({"a":[3]})");
  EXPECT_EQ(taken[0].position().line, 2u);
  EXPECT_EQ(taken[1].dump(), "4");
  EXPECT_EQ(v->dump(), R"({"keep":[1,2],"take":[],"x":{"take":[5]}})");
  EXPECT_EQ(v->find("take")->position().line, 2u);
  EXPECT_EQ(*v, *json::parse(R"({"keep":[1,2],"take":[],"x":{"take":[5]}})"));

  // Elements of the document's own array are picked by their index.
  taken.clear();
  auto second = [](const json::ArrayPlace& at) { return at.depth == 1 && at.key.empty() && at.index == 1; };
  auto a = json::parse_streaming("[[1], [2, 3], [4]]", second, element);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), "[[1],[],[4]]");
  EXPECT_EQ(taken.size(), 2u);

  taken.clear();
  auto broken = json::parse_streaming(R"({"take": [1, 2], "x": })", streams, element);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), json::parse(R"({"take": [1, 2], "x": })").error());
  EXPECT_EQ(taken.size(), 2u);
}

// Lookups in large objects go through the key index; every way an object
// changes must leave lookups answering what a scan of the members would.
TEST(Json, LargeObjectLookupsAgreeWithTheMembers) {
  auto key = [](int i) { return "k" + std::to_string(i); };
  auto scan = [](const json::Value& v, std::string_view k) -> const json::Value* {
    const json::Object& members = v.as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
      if (it->key == k) return &it->value;
    return nullptr;
  };
  auto agrees = [&](const json::Value& v, int upto) {
    for (int i = 0; i < upto; ++i) {
      std::string k = key(i);
      if (v.find(k) != scan(v, k)) return testing::AssertionFailure() << "lookup of " << k << " differs";
    }
    return testing::AssertionSuccess();
  };

  json::Value v = json::Value::object();
  for (int i = 0; i < 100; ++i) v.set(key(i), i);
  for (int i = 0; i < 100; i += 7) v.set(key(i), -i);  // replaced in place
  EXPECT_EQ(v.size(), 100u);
  EXPECT_EQ(v.find("k14")->as_i64(), -14);
  EXPECT_TRUE(agrees(v, 120));

  // Appended members (a repeated key included) come later and win.
  v.append("k3", "appended");
  for (int i = 100; i < 110; ++i) v.append(key(i), i);
  EXPECT_EQ(v.find("k3")->as_string(), "appended");
  EXPECT_TRUE(agrees(v, 120));
  v.set("k3", "set");
  EXPECT_EQ(v.find("k3")->as_string(), "set");
  EXPECT_EQ(v.size(), 111u);  // both k3 members are kept

  // Erased, copied, or rearranged through the members themselves.
  EXPECT_TRUE(v.erase("k3"));
  EXPECT_EQ(v.find("k3"), nullptr);
  EXPECT_TRUE(agrees(v, 120));
  json::Value copy = v;
  copy.set("k50", "copy");
  EXPECT_EQ(v.find("k50")->as_i64(), 50);
  EXPECT_EQ(copy.find("k50")->as_string(), "copy");
  json::Object& members = copy.as_object();
  std::swap(members[10], members[20]);
  members[30].key = "renamed";
  members.pop_back();
  EXPECT_TRUE(agrees(copy, 120));
  EXPECT_EQ(copy.find("renamed"), &copy.as_object()[30].value);
  copy["k500"] = true;
  EXPECT_TRUE(agrees(copy, 600));
  EXPECT_TRUE(copy.find("k500")->as_bool());

  // A parsed object with repeated keys: the last one wins, as it always did.
  std::string text = "{";
  for (int i = 0; i < 64; ++i) text += "\"" + key(i % 40) + "\":" + std::to_string(i) + ",";
  text += "\"last\":0}";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 65u);
  EXPECT_EQ(parsed->find("k5")->as_u64(), 45u);
  EXPECT_EQ(parsed->find("k39")->as_u64(), 39u);
  EXPECT_TRUE(agrees(*parsed, 50));
}

// Runs `work` on a thread of its own; false when it has not finished by the
// deadline (the thread is then left to finish by itself).
bool finishes_within(std::chrono::seconds limit, std::function<void()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    work();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  return shared->cv.wait_for(lock, limit, [&] { return shared->done; });
}

// Building an object of many distinct keys, reading one and looking every
// key up are linear: a search per member would take hours at this size.
TEST(Json, ManyMembersAreBuiltReadAndFoundInLinearTime) {
  constexpr int kMembers = 400000;
  auto key = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "checkout-%07d", i);
    return std::string(buf);
  };
  auto outcome = std::make_shared<std::string>("unfinished");
  bool finished = finishes_within(std::chrono::seconds(120), [key, outcome] {
    json::Value by_set = json::Value::object();
    for (int i = 0; i < kMembers; ++i) by_set.set(key(i), i);
    json::Value by_append = json::Value::object();
    for (int i = 0; i < kMembers; ++i) by_append.append(key(i), i);
    std::string text = by_append.dump();
    auto parsed = json::parse(text);
    if (!parsed) {
      *outcome = parsed.error();
      return;
    }
    const json::Value& read = *parsed;
    for (int i = 0; i < kMembers; ++i) {
      const json::Value* found = read.find(key(i));
      if (!found || found->as_u64() != static_cast<uint64_t>(i)) {
        *outcome = "lookup of " + key(i) + " failed";
        return;
      }
    }
    *outcome = by_set == by_append ? "ok" : "set and append built different objects";
  });
  ASSERT_TRUE(finished) << "building and searching " << kMembers << " members did not finish";
  EXPECT_EQ(*outcome, "ok");
}

}  // namespace
