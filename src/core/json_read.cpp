/*
 * Turns parsed values into typed results, or into the text that says why they are refused. The
 * text builders come first and serve both the readers below and the templates of the header.
 * Integer reads of each width end in the two range-checking functions, and a record read walks
 * type-erased slots whose callbacks store the fields. A read stops at its first refusal, so the
 * order of the checks decides which message the caller sees.
 */
#include "core/json_read.hpp"

#include "core/text.hpp"

namespace json {

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      // The number is shown as the writer prints it, which need not be how the document spelled
      // it.
      if (v.number_kind() == NumberKind::Float) return "floating point `" + v.dump() + "`";
      return "integer `" + v.dump() + "`";
    case Kind::String: return "string " + text::debug_quote(text::echo(v.as_string()));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    // A number kept as its text, such as 1e2 from parse_keeping_number_text, lands here: it is not
    // of kind Number, so the numeric readers refuse it.
    case Kind::Raw: return "raw JSON text";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + text::echo(field) + "`"; }

// With no names the answer would be a bare "one of ", so unknown_variant and unknown_field handle
// an empty list before calling this.
std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return "unknown variant `" + text::echo(name) + "`, there are no variants";
  return "unknown variant `" + text::echo(name) + "`, expected " + one_of(variants);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return "unknown field `" + text::echo(name) + "`, there are no fields";
  return "unknown field `" + text::echo(name) + "`, expected " + one_of(fields);
}

std::string with_position(std::string message, const Value& at) {
  Position p = at.position();
  return message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Result<std::string> read(const Value& v, Tag<std::string>) {
  // The kind is tested first because the accessor panics on a wrong one.
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> read(const Value& v, Tag<bool>) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<double> read(const Value& v, Tag<double>) {
  // Integers pass too, so 1 reads as 1.0; very large ones are rounded to what a double can hold.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.as_f64();
}

Result<Value> read(const Value& v, Tag<Value>) { return v; }

Result<std::filesystem::path> read(const Value& v, Tag<std::filesystem::path>) {
  if (!v.is_string()) return fail(invalid_type(v, "path string"));
  return std::filesystem::path(v.as_string());
}

Result<uint64_t> read_integer_u(const Value& v, uint64_t max, std::string_view name) {
  if (!v.is_number() || v.number_kind() == NumberKind::Float) return fail(invalid_type(v, name));
  // A negative number has the right type but a bad value. For u8, 1.0 gives "invalid type" while
  // -1 and 256 give "invalid value". This test must also precede as_u64, which panics on a Signed
  // number.
  if (v.number_kind() == NumberKind::Signed) return fail(invalid_value(v, name));
  uint64_t n = v.as_u64();
  if (n > max) return fail(invalid_value(v, name));
  return n;
}

Result<int64_t> read_integer_i(const Value& v, int64_t min, int64_t max, std::string_view name) {
  if (!v.is_number() || v.number_kind() == NumberKind::Float) return fail(invalid_type(v, name));
  // Numbers from zero up are stored as Unsigned, so they are compared as unsigned before the cast,
  // which then cannot overflow. For i8, 128 is refused here and -129 below. Only max is tested, so
  // the range must include zero.
  if (v.number_kind() == NumberKind::Unsigned) {
    if (v.as_u64() > static_cast<uint64_t>(max)) return fail(invalid_value(v, name));
    return static_cast<int64_t>(v.as_u64());
  }
  int64_t n = v.as_i64();
  if (n < min || n > max) return fail(invalid_value(v, name));
  return n;
}

Status read_record_fields(const Value& v, std::string_view record_name, std::span<FieldSlot> fields,
                          RecordOptions options) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.as_object()) {
      // An index equal to the number of fields means that no slot has this key.
      size_t idx = fields.size();
      for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].key == m.key) {
          idx = k;
          break;
        }
      if (idx == fields.size()) {
        if (options.deny_unknown_fields) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.key);
          return fail(unknown_field(m.key, names));
        }
        continue;
      }
      // Tested before the value is read, so a repeated field is reported even when its second
      // value is bad too. Repeated unknown keys never get here.
      if (seen[idx]) return fail(duplicate_field(m.key));
      seen[idx] = true;
      TRY_STATUS(fields[idx].read(m.value));
    }
    // Runs after the whole object is read and names the first missing field in declaration order.
    // An absent Optional or Defaulted field has its callback left uncalled, so the record keeps
    // its initial value.
    for (size_t k = 0; k < fields.size(); ++k)
      if (!seen[k] && fields[k].presence == Presence::Required) return fail(missing_field(fields[k].key));
    return {};
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    std::string expected =
        "struct " + std::string(record_name) + " with " + std::to_string(fields.size()) + " elements";
    for (size_t k = 0; k < fields.size(); ++k) {
      if (k < a.size()) {
        TRY_STATUS(fields[k].read(a[k]));
      } else if (fields[k].presence != Presence::Defaulted) {
        return fail(invalid_length(k, expected));
      }
    }
    // Surplus elements are refused whatever the options say, but only after the fields are read,
    // so a bad element is reported first.
    if (a.size() > fields.size()) return fail(invalid_length(a.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, "struct " + std::string(record_name)));
}

}  // namespace json
