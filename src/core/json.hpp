#pragma once
// JSON values, a strict parser and the writer.
//
// Objects keep their members in insertion order and keep repeated keys as
// they were read, so that record readers can refuse a repeated field. Numbers
// remember whether they were written as an integer (and of which sign) or
// with a fraction or exponent, so 1, 1.0 and "1" stay distinct.
#include <cstdint>
#include <initializer_list>
#include <memory>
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

// Raw: JSON text made ahead and written as it stands (never parsed).
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, Raw };

namespace detail {
class KeyIndex;
// Owns the key index of a large object; a copy copies the index (member
// positions are the same in the copied object).
class IndexSlot {
 public:
  IndexSlot() = default;
  IndexSlot(const IndexSlot& o);
  IndexSlot(IndexSlot&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IndexSlot& operator=(const IndexSlot& o);
  IndexSlot& operator=(IndexSlot&& o) noexcept;
  ~IndexSlot();
  KeyIndex* get() const { return p_; }
  void reset(KeyIndex* p = nullptr);

 private:
  KeyIndex* p_ = nullptr;
};
// An object with its key index built at once (objects read from outside).
Value indexed_object(Object members);
}  // namespace detail

enum class NumberKind : uint8_t { Unsigned, Signed, Float };

// Where a value ended in the parsed text (1-based line, column of its last
// character). Zero for values built in code.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
};

class Value {
 public:
  // The constructors are defined below Member: they need it complete.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I n);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  template <class T>
  Value(const std::optional<T>& o);

  static Value array();
  static Value object();
  // JSON text that is written out as it stands, for answers too large to
  // build value by value (a file's bytes as an array of numbers). The caller
  // vouches that it is one valid JSON value. Copies share the text.
  static Value raw_json(std::string text);

  Kind kind() const { return kind_; }
  NumberKind number_kind() const { return num_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_raw() const { return kind_ == Kind::Raw; }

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
  const std::string& raw_text() const;  // Raw values only
  // The members for changing them in place. Lookups scan the members until
  // the next set, operator[], erase or non-const find rebuilds the key index;
  // do not keep the reference across those.
  Object& as_object();

  // Object access. find answers the last member with the key (later members
  // win, as when a map is read); nullptr when absent or not an object.
  // Objects of more than a few members keep a key index (built when parsed
  // or as they grow), so a lookup does not scan every member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets a member: replaces the value of an existing key in place, or appends.
  // Turns a null value into an object first.
  Value& set(std::string_view key, Value v);
  // Appends a member whose key the caller knows is not there yet (keys of a
  // map or a set), without looking for it. Turns a null value into an object
  // first. A repeated key is kept, as the parser keeps one.
  Value& append(std::string key, Value v);
  // operator[] on an object: existing member or a new null one at the end.
  Value& operator[](std::string_view key);
  // Removes every member with the key; answers whether one was removed.
  bool erase(std::string_view key);
  // Appends to an array (a null value becomes an array first).
  Value& push(Value v);
  // Room for `n` members or elements of an object or array (nothing for
  // other kinds), so that building a large one never moves what it holds.
  void reserve(size_t n);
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
  detail::IndexSlot index_;
  std::shared_ptr<const std::string> raw_;

  friend Value detail::indexed_object(Object members);
  const Value* indexed_find(std::string_view key) const;
  // Brings the key index up to date with the members (non-const callers).
  void refresh_index();
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
Value::Value(I n) : kind_(Kind::Number) {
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
inline Value::Value(double d) : kind_(Kind::Number), num_(NumberKind::Float) { u_.d = d; }
inline Value::Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::String), str_(s) {}
inline Value::Value(const char* s) : kind_(Kind::String), str_(s) {}
inline Value::Value(Array a) : kind_(Kind::Array), arr_(std::move(a)) {}
template <class T>
Value::Value(const std::optional<T>& o) {
  if (o) *this = Value(*o);
}
inline Value Value::array() { return Value(Array{}); }

// Builds an object from members in order: json::obj({{"a", 1}, {"b", "x"}}).
Value obj(std::initializer_list<Member> members);
Value arr(std::initializer_list<Value> elements);

// Parses one JSON document. Leading and trailing white space is allowed,
// anything else after the document is refused ("trailing characters").
// Errors carry " at line L column C".
Result<Value> parse(std::string_view text);
// Parses like parse(), except that a number the writer would not give back
// as it was written (an integer beyond 64 bits, 1e2, 1.50, -0) is kept as a
// raw value holding its text: for messages that are passed on unchanged.
Result<Value> parse_keeping_number_text(std::string_view text);

// Appends the JSON string literal of `s` (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view s);
// Appends what v.dump(indent) answers to `out`.
void append_dump(std::string& out, const Value& v, int indent = -1);

}  // namespace json
