#pragma once
// The strict record reader: typed reading of JSON values with the refusal
// texts that the web interface and the task file rely on
// ("missing field `x`", "invalid type: string \"1\", expected u16", ...).
//
// Records are read from an object of named fields or from an array of the
// field values in declaration order. In the object form, unknown keys are
// skipped (unless the record denies them), a repeated field is refused, and
// value errors win over missing fields.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace json {

template <class T>
struct Tag {};

// How an unexpected value is named: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
// Strings, and the names in the messages below that come from the document,
// are shown as text::echo shows them.
std::string describe(const Value& v);

std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
// Appends " at line L column C" of where the value ended in the document.
std::string with_position(std::string message, const Value& at);

// Typed readers, found by argument-dependent lookup on Tag<T>: records of
// other modules define `Result<T> read(const json::Value&, json::Tag<T>)` in
// their own namespace.
Result<std::string> read(const Value& v, Tag<std::string>);
Result<bool> read(const Value& v, Tag<bool>);
Result<double> read(const Value& v, Tag<double>);
Result<Value> read(const Value& v, Tag<Value>);
Result<std::filesystem::path> read(const Value& v, Tag<std::filesystem::path>);

// Integers must be written as integers and fit the width.
Result<uint64_t> read_integer_u(const Value& v, uint64_t max, std::string_view name);
Result<int64_t> read_integer_i(const Value& v, int64_t min, int64_t max, std::string_view name);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Result<I> read(const Value& v, Tag<I>) {
  constexpr std::string_view name = [] {
    if constexpr (std::is_same_v<I, uint8_t>) return std::string_view("u8");
    else if constexpr (std::is_same_v<I, uint16_t>) return std::string_view("u16");
    else if constexpr (std::is_same_v<I, uint32_t>) return std::string_view("u32");
    else if constexpr (std::is_same_v<I, uint64_t>) return std::string_view("u64");
    else if constexpr (std::is_same_v<I, int8_t>) return std::string_view("i8");
    else if constexpr (std::is_same_v<I, int16_t>) return std::string_view("i16");
    else if constexpr (std::is_same_v<I, int32_t>) return std::string_view("i32");
    else return std::string_view("i64");
  }();
  if constexpr (std::is_unsigned_v<I>) {
    auto r = read_integer_u(v, std::numeric_limits<I>::max(), name);
    if (!r) return fail(std::move(r).error());
    return static_cast<I>(*r);
  } else {
    auto r = read_integer_i(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name);
    if (!r) return fail(std::move(r).error());
    return static_cast<I>(*r);
  }
}

template <class T>
Result<T> read_as(const Value& v) {
  return read(v, Tag<T>{});
}

// Optional: null is absent.
template <class T>
Result<std::optional<T>> read(const Value& v, Tag<std::optional<T>>) {
  if (v.is_null()) return std::optional<T>();
  auto r = read_as<T>(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

template <class T>
Result<std::vector<T>> read(const Value& v, Tag<std::vector<T>>) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Value& e : v.as_array()) {
    auto r = read_as<T>(e);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A map from text keys; a repeated key keeps its last value.
template <class T>
Result<std::map<std::string, T>> read(const Value& v, Tag<std::map<std::string, T>>) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const Member& m : v.as_object()) {
    auto r = read_as<T>(m.value);
    if (!r) return fail(std::move(r).error());
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}

// --- Enumerations ----------------------------------------------------------

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};


// Reads a unit enumeration: a string naming a value, or an object with
// exactly one entry whose key names a value and whose value is null.
template <class E>
Result<E> read_enum(const Value& v, std::span<const EnumName<E>> names) {
  auto lookup = [&](std::string_view key) -> Result<E> {
    for (const auto& n : names)
      if (n.name == key) return n.value;
    std::vector<std::string_view> all;
    for (const auto& n : names) all.push_back(n.name);
    return fail(unknown_variant(key, all));
  };
  if (v.is_string()) return lookup(v.as_string());
  if (v.is_object()) {
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    const Member& m = v.as_object().front();
    auto r = lookup(m.key);
    if (!r) return r;
    if (!m.value.is_null()) return fail(invalid_type(m.value, "unit"));
    return r;
  }
  return fail(invalid_type(v, "string or map"));
}

template <class E>
std::string_view enum_name(E value, std::span<const EnumName<E>> names) {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return {};
}

// --- Records ---------------------------------------------------------------

enum class Presence : uint8_t {
  Required,  // absent: refused in both forms
  Defaulted, // absent: default value in both forms
  Optional,  // absent key: default; missing array element: refused
};
inline constexpr Presence required = Presence::Required;
inline constexpr Presence defaulted = Presence::Defaulted;
inline constexpr Presence optional = Presence::Optional;

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<Status(T&, const Value&)> read;
};

template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence) {
  return Field<T>{key, presence, [member](T& out, const Value& v) -> Status {
                    auto r = read_as<M>(v);
                    if (!r) return fail(std::move(r).error());
                    out.*member = std::move(*r);
                    return {};
                  }};
}

// A field read by a custom reader.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence,
               Result<M> (*reader)(const Value&)) {
  return Field<T>{key, presence, [member, reader](T& out, const Value& v) -> Status {
                    auto r = reader(v);
                    if (!r) return fail(std::move(r).error());
                    out.*member = std::move(*r);
                    return {};
                  }};
}

struct RecordOptions {
  bool deny_unknown_fields = false;
};

// Drives a record read over type-erased field slots.
struct FieldSlot {
  std::string_view key;
  Presence presence;
  std::function<Status(const Value&)> read;
};
Status read_record_fields(const Value& v, std::string_view record_name, std::span<FieldSlot> fields,
                          RecordOptions options);

template <class T>
Result<T> read_record(const Value& v, std::string_view record_name, std::span<const Field<T>> fields,
                      RecordOptions options = {}) {
  T out{};
  std::vector<FieldSlot> slots;
  slots.reserve(fields.size());
  for (const auto& f : fields)
    slots.push_back(FieldSlot{f.key, f.presence, [&out, &f](const Value& x) { return f.read(out, x); }});
  auto st = read_record_fields(v, record_name, slots, options);
  if (!st) return fail(std::move(st).error());
  return out;
}

}  // namespace json
