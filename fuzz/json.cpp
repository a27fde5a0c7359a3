// The JSON parser and writer, and the strict record reader over what parses.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "fuzz_support.hpp"

namespace {

enum class Colour { Red, Green };
constexpr json::EnumName<Colour> kColours[] = {{"red", Colour::Red}, {"green", Colour::Green}};
// Binds the name table, so that the field list below can take this as a reader with one argument.
Result<Colour> read_colour(const json::Value& v) { return json::read_enum<Colour>(v, kColours); }

// A record with a field of every kind the readers offer.
struct Record {
  std::string name;
  // Narrower than the numbers JSON can hold: 65535 is the largest that fits, so 65536 or -1 tests
  // the range handling.
  uint16_t port = 0;
  int64_t offset = 0;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, uint32_t> counts;
  double ratio = 0;
  Colour colour = Colour::Red;
  json::Value extra;
};

const json::Field<Record> kFields[] = {
    json::field("name", &Record::name, json::required),
    json::field("port", &Record::port, json::required),
    json::field("offset", &Record::offset, json::defaulted),
    json::field("flag", &Record::flag, json::optional),
    json::field("tags", &Record::tags, json::defaulted),
    json::field("counts", &Record::counts, json::defaulted),
    json::field("ratio", &Record::ratio, json::optional),
    json::field("colour", &Record::colour, json::optional, read_colour),
    json::field("extra", &Record::extra, json::optional),
};

// The results are dropped because a refusal is as good as a record here; only a crash or a failed
// check inside the readers ends the run.
void read_records(const json::Value& v) {
  (void)json::read_record<Record>(v, "Record", kFields);
  (void)json::read_record<Record>(v, "Record", kFields, {.deny_unknown_fields = true});
  // Elements are also read one by one, so a single array input can try many records.
  if (v.is_array())
    for (const json::Value& e : v.as_array()) (void)json::read_record<Record>(e, "Record", kFields);
  (void)json::read_as<std::vector<std::map<std::string, std::optional<int8_t>>>>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);

  if (auto v = json::parse(input)) {
    // What the writer gives back reads again, and writes the same text.
    std::string compact = v->dump();
    // Compared with the first dump and not with the input, whose spacing the writer need not keep:
    // { "a" : 1 } may come back tighter, but from then on the text must stay the same.
    auto again = json::parse(compact);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->dump() == compact);
    // Indentation may change only the layout, so the indented text must reduce to the same compact
    // one.
    auto pretty = json::parse(v->dump(2));
    FUZZ_CHECK(pretty);
    FUZZ_CHECK(pretty->dump() == compact);
    read_records(*v);
  }

  // Runs even when the plain parser refused the input. The reread uses this same parser, since the
  // plain one is not asked to keep how a number such as 1e2 was spelled.
  if (auto v = json::parse_keeping_number_text(input)) {
    std::string compact = v->dump();
    auto again = json::parse_keeping_number_text(compact);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->dump() == compact);
  }
  return 0;
}
