#pragma once
// JSON values, a strict parser and the writer.
//
// Objects keep their members in insertion order and keep repeated keys as
// they were read, so that record readers can refuse a repeated field. Numbers
// remember whether they were written as an integer (and of which sign) or
// with a fraction or exponent, so 1, 1.0 and "1" stay distinct.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : uint8_t { Unsigned, Signed, Float };

// Where a value ended in the parsed text (1-based line, column of its last
// character). Zero for values built in code.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I n) : kind_(Kind::Number) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        num_ = NumberKind::Signed;
        u_.i = static_cast<int64_t>(n);
        return;
      }
    }
    num_ = NumberKind::Unsigned;
    u_.u = static_cast<uint64_t>(n);
  }
  Value(double d) : kind_(Kind::Number), num_(NumberKind::Float) { u_.d = d; }
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}
  Value(const char* s) : kind_(Kind::String), str_(s) {}
  Value(Array a) : kind_(Kind::Array), arr_(std::move(a)) {}
  Value(Object o);
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  static Value array() { return Value(Array{}); }
  static Value object();

  Kind kind() const { return kind_; }
  NumberKind number_kind() const { return num_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors panic on the wrong kind: check first.
  bool as_bool() const;
  uint64_t as_u64() const;  // Unsigned numbers only
  int64_t as_i64() const;   // Unsigned within range, or Signed
  double as_f64() const;    // any number
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object access. find answers the last member with the key (later members
  // win, as when a map is read); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets a member: replaces the value of an existing key in place, or appends.
  // Turns a null value into an object first.
  Value& set(std::string_view key, Value v);
  // operator[] on an object: existing member or a new null one at the end.
  Value& operator[](std::string_view key);
  // Removes every member with the key; answers whether one was removed.
  bool erase(std::string_view key);
  // Appends to an array (a null value becomes an array first).
  Value& push(Value v);
  size_t size() const;  // members or elements; 0 for scalars

  // Compact text, or pretty text indented by `indent` spaces per level.
  std::string dump(int indent = -1) const;

  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  NumberKind num_ = NumberKind::Unsigned;
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double d;
  } u_{};
  Position pos_{};
  std::string str_;
  Array arr_;
  std::vector<Member> obj_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Builds an object from members in order: json::obj({{"a", 1}, {"b", "x"}}).
Value obj(std::initializer_list<Member> members);
Value arr(std::initializer_list<Value> elements);

// Parses one JSON document. Leading and trailing white space is allowed,
// anything else after the document is refused ("trailing characters").
// Errors carry " at line L column C".
Result<Value> parse(std::string_view text);

// Appends the JSON string literal of `s` (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace json
