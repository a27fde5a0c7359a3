/*
 * Implements the JSON value tree, its writer and its parser. Object members stay in the order they
 * were added, and objects of 16 or more members can carry a hash index of member positions that
 * speeds up lookups. The index may lag behind the member list, so lookups scan the members it does
 * not cover, and changes that move members drop it. The parser makes one recursive pass over the
 * text, tracks line and column for error messages, and gives each finished object its index. The
 * writer walks the tree recursively into one string; the parser also uses it to see whether a
 * number would come out as it was read.
 */
#include "core/json.hpp"

#include "core/json_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/panic.hpp"
#include "core/text.hpp"

namespace json {

// ---------------------------------------------------------------------------
// Key index of large objects

namespace detail {

// Open addressing over member positions: each slot holds the position (plus
// one) of the last member with a key, among the first covered() members.
class KeyIndex {
 public:
  static constexpr size_t npos = SIZE_MAX;

  // The table size is a power of two, so that `hash & mask` picks a slot, and at least twice the
  // member count: 100 members get 256 slots, since 128 is below 200. At most half the slots are
  // then taken, and every probe ends at an empty one.
  void rebuild(const Object& members) {
    size_t cap = 64;
    while (cap < members.size() * 2) cap *= 2;
    slots_.assign(cap, Slot{});
    covered_ = 0;
    // Positions go in rising order, so that with duplicate keys the last member ends up in the
    // slot.
    for (size_t pos = 0; pos < members.size(); ++pos) place(members, pos, hash(members[pos].key));
    covered_ = members.size();
  }

  // Indexes members[covered()], the next one.
  void add(const Object& members) {
    // Keeps the table at most half full, counting duplicates as if they took slots of their own.
    // With 64 slots, the 33rd member makes it grow to 128. A table without slots grows to 64 here,
    // which place() needs, as its mask comes from the slot count. There must be a member at
    // covered_ when this is called.
    if ((covered_ + 1) * 2 > slots_.size()) grow();
    place(members, covered_, hash(members[covered_].key));
    ++covered_;
  }

  // Answers the position of the last covered member with the key, or npos. `members` must be the
  // list the index was built from, with the covered members unmoved, since slots hold positions
  // and no keys.
  size_t lookup(const Object& members, std::string_view key) const {
    // Without slots the mask would wrap round to all ones and the probe would read past the table.
    if (slots_.empty()) return npos;
    const uint32_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].pos1 != 0; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      // The stored hash is compared first, so the key text is compared only when all 32 bits
      // agree; different keys can still share a hash, which is why the text decides.
      if (s.hash == h && members[s.pos1 - 1].key == key) return s.pos1 - 1;
    }
    return npos;
  }

  size_t covered() const { return covered_; }

 private:
  struct Slot {
    uint32_t pos1 = 0;  // 0: empty
    uint32_t hash = 0;
  };
  std::vector<Slot> slots_;
  size_t covered_ = 0;

  // Folds the upper half into the lower, so that the 32 bits kept in a slot depend on the whole
  // hash.
  static uint32_t hash(std::string_view key) {
    uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // A later member with the same key takes the slot: it is the one found.
  void place(const Object& members, size_t pos, uint32_t h) {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (; slots_[i].pos1 != 0; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.hash == h && members[s.pos1 - 1].key == members[pos].key) {
        s.pos1 = static_cast<uint32_t>(pos + 1);
        return;
      }
    }
    // The probe met an empty slot before any equal key, so the key is new to the table.
    slots_[i] = Slot{static_cast<uint32_t>(pos + 1), h};
  }

  // Moves the slots to a table of twice the size. The stored hashes are enough for this: the keys
  // in the table are distinct, so each slot just needs the next free place and the members are not
  // consulted.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.pos1 == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].pos1 != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
};

// Copies the index itself, not the pointer, so each IndexSlot owns its own. The copy suits a
// copied member list as it is, because it refers to members by position and not by address.
IndexSlot::IndexSlot(const IndexSlot& o) : p_(o.p_ ? new KeyIndex(*o.p_) : nullptr) {}
IndexSlot& IndexSlot::operator=(const IndexSlot& o) {
  // The new index is made before reset() deletes the old one, so a failed allocation leaves this
  // slot as it was.
  if (this != &o) reset(o.p_ ? new KeyIndex(*o.p_) : nullptr);
  return *this;
}
IndexSlot& IndexSlot::operator=(IndexSlot&& o) noexcept {
  // Takes over the index and leaves the source with none, so that it is deleted once.
  if (this != &o) reset(std::exchange(o.p_, nullptr));
  return *this;
}
IndexSlot::~IndexSlot() { delete p_; }
// Takes ownership of `p`, which may be null but must not be the pointer already held, as that one
// is deleted first.
void IndexSlot::reset(KeyIndex* p) {
  delete p_;
  p_ = p;
}

// Used for an object the parser has finished: the index is built once over all members, so that
// even the const find(), which builds none, can use it.
Value indexed_object(Object members) {
  Value v(std::move(members));
  v.refresh_index();
  return v;
}

}  // namespace detail

namespace {
// Smaller objects are scanned: that is as fast as hashing the key.
constexpr size_t kIndexFrom = 16;
// Positions are kept in 32 bits.
constexpr size_t kIndexUpTo = UINT32_MAX - 1;
}  // namespace

// Brings the index in line with obj_: drops it when the size is outside the indexed range, builds
// it when there is none, and otherwise adds the members appended since. It notices only a changed
// member count, so code that moves members or changes keys has to reset the index first.
void Value::refresh_index() {
  if (kind_ != Kind::Object || obj_.size() < kIndexFrom || obj_.size() > kIndexUpTo) {
    index_.reset();
    return;
  }
  detail::KeyIndex* ix = index_.get();
  if (!ix) {
    ix = new detail::KeyIndex;
    index_.reset(ix);
    ix->rebuild(obj_);
    return;
  }
  // The object has shrunk below what was indexed, so slots may hold positions past its end.
  if (ix->covered() > obj_.size()) {
    ix->rebuild(obj_);
    return;
  }
  while (ix->covered() < obj_.size()) ix->add(obj_);
}

// Finds the last member with the key without changing the index. With 100 members of which 98 are
// covered, the last two are scanned from the end and the index answers for the rest. With no
// index, or one that covers more members than there are, the whole object is scanned.
const Value* Value::indexed_find(std::string_view key) const {
  const detail::KeyIndex* ix = index_.get();
  size_t scanned_down_to = ix && ix->covered() <= obj_.size() ? ix->covered() : 0;
  // Members past the index are later ones, which win.
  for (size_t i = obj_.size(); i > scanned_down_to; --i)
    if (obj_[i - 1].key == key) return &obj_[i - 1].value;
  // Everything has been scanned already; this also keeps a null `ix` from being used below.
  if (scanned_down_to == 0) return nullptr;
  size_t pos = ix->lookup(obj_, key);
  return pos == detail::KeyIndex::npos ? nullptr : &obj_[pos].value;
}

Value::Value(Object o) : kind_(Kind::Object), obj_(std::move(o)) {}

Value Value::object() { return Value(Object{}); }

// The text is not checked here and the writer puts it out unchanged, so it must be one complete
// JSON value for the output to be valid.
Value Value::raw_json(std::string text) {
  Value v;
  v.kind_ = Kind::Raw;
  v.raw_ = std::make_shared<const std::string>(std::move(text));
  return v;
}

const std::string& Value::raw_text() const {
  if (kind_ != Kind::Raw) core::panic("json: value is not raw JSON text");
  return *raw_;
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) core::panic("json: value is not a boolean");
  return u_.b;
}
// Takes only numbers held as unsigned: a float panics even if it is whole, such as 1.0.
uint64_t Value::as_u64() const {
  if (kind_ != Kind::Number || num_ != NumberKind::Unsigned) core::panic("json: value is not an unsigned integer");
  return u_.u;
}
// Non-negative integers are held as unsigned, so those up to INT64_MAX are accepted too; larger
// ones and floats panic.
int64_t Value::as_i64() const {
  if (kind_ == Kind::Number && num_ == NumberKind::Signed) return u_.i;
  if (kind_ == Kind::Number && num_ == NumberKind::Unsigned && u_.u <= INT64_MAX) return static_cast<int64_t>(u_.u);
  core::panic("json: value is not a signed integer");
}
// Accepts each number kind; integers beyond 2^53 may be rounded to the nearest double.
double Value::as_f64() const {
  if (kind_ != Kind::Number) core::panic("json: value is not a number");
  switch (num_) {
    case NumberKind::Unsigned: return static_cast<double>(u_.u);
    case NumberKind::Signed: return static_cast<double>(u_.i);
    case NumberKind::Float: return u_.d;
  }
  return 0;
}
const std::string& Value::as_string() const {
  if (kind_ != Kind::String) core::panic("json: value is not a string");
  return str_;
}
std::string& Value::as_string() {
  if (kind_ != Kind::String) core::panic("json: value is not a string");
  return str_;
}
const Array& Value::as_array() const {
  if (kind_ != Kind::Array) core::panic("json: value is not an array");
  return arr_;
}
Array& Value::as_array() {
  if (kind_ != Kind::Array) core::panic("json: value is not an array");
  return arr_;
}
const Object& Value::as_object() const {
  if (kind_ != Kind::Object) core::panic("json: value is not an object");
  return obj_;
}
// Each call costs the object its index, even if the caller only reads; the const overload keeps
// it. Changes through the reference belong before the next lookup, which may build an index over
// the members as they then stand.
Object& Value::as_object() {
  if (kind_ != Kind::Object) core::panic("json: value is not an object");
  // The caller may change keys or their order: the index no longer holds.
  index_.reset();
  return obj_;
}

// Answers null both for a missing key and for a value that is not an object. Builds no index: an
// object without one is scanned.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  return indexed_find(key);
}
// Brings the index up to date first, so repeated lookups in a large object pay for it once. The
// pointer leads into obj_ and may dangle once members are added or erased.
Value* Value::find(std::string_view key) {
  if (kind_ != Kind::Object) return nullptr;
  refresh_index();
  // The cast is sound because this overload runs on a non-const Value, whose members are not const
  // either.
  return const_cast<Value*>(indexed_find(key));
}

namespace {
// Lets a null value turn into an empty object on its first insertion; a value of another kind
// panics.
void become_object(Kind& kind) {
  if (kind == Kind::Null) kind = Kind::Object;
  if (kind != Kind::Object) core::panic("json: value is not an object");
}
}  // namespace

// Replaces the value in place if the key exists, so the member keeps its position; with duplicate
// keys the last one is changed. Otherwise the member goes at the end. The reference returned may
// dangle once more members are added.
Value& Value::set(std::string_view key, Value v) {
  become_object(kind_);
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  obj_.push_back(Member{std::string(key), std::move(v)});
  refresh_index();
  return obj_.back().value;
}

// Adds the member without looking for the key, so a duplicate is kept beside the earlier one and,
// being later, is the one find() answers.
Value& Value::append(std::string key, Value v) {
  become_object(kind_);
  obj_.push_back(Member{std::move(key), std::move(v)});
  // An index is kept up to date, none is started: an object built this way
  // is usually written out, not searched.
  if (detail::KeyIndex* ix = index_.get(); ix && ix->covered() + 1 == obj_.size()) ix->add(obj_);
  return obj_.back().value;
}

// A missing key is added with a null value, so even a read through this operator can change the
// object; find() looks without adding.
Value& Value::operator[](std::string_view key) {
  become_object(kind_);
  if (Value* existing = find(key)) return *existing;
  obj_.push_back(Member{std::string(key), Value()});
  refresh_index();
  return obj_.back().value;
}

// Removes every member with the key, duplicates included, and says whether there was one.
bool Value::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  size_t before = obj_.size();
  std::erase_if(obj_, [&](const Member& m) { return m.key == key; });
  if (obj_.size() == before) return false;
  // The members behind a removed one have moved up, so the positions in the index are wrong.
  // refresh_index() alone would rebuild it only when it covers more members than are left, hence
  // the reset first.
  index_.reset();
  refresh_index();
  return true;
}

// Does nothing for a null value, which becomes an object or array only with its first element.
void Value::reserve(size_t n) {
  if (kind_ == Kind::Object) obj_.reserve(n);
  else if (kind_ == Kind::Array) arr_.reserve(n);
}

// A null value turns into an array first; for other kinds as_array() panics.
Value& Value::push(Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  as_array().push_back(std::move(v));
  return arr_.back();
}

size_t Value::size() const {
  if (kind_ == Kind::Array) return arr_.size();
  if (kind_ == Kind::Object) return obj_.size();
  return 0;
}

// Numbers are equal only if they are held the same way, so 1 and 1.0 differ. Raw values compare by
// their text, and one never equals a parsed number: raw 1.50 is not equal to 1.5. Source positions
// play no part.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::Number:
      if (a.num_ != b.num_) {
        if (a.num_ == NumberKind::Float || b.num_ == NumberKind::Float) return false;
        return false;  // a signed value is negative, an unsigned one is not
      }
      if (a.num_ == NumberKind::Float) return a.u_.d == b.u_.d;
      return a.u_.u == b.u_.u;
    case Kind::String: return a.str_ == b.str_;
    case Kind::Array: return a.arr_ == b.arr_;
    case Kind::Object: return a.obj_ == b.obj_;
    case Kind::Raw: return *a.raw_ == *b.raw_;
  }
  return false;
}

// Duplicate keys are kept and no index is built; a later non-const find() starts one if the object
// is large enough.
Value obj(std::initializer_list<Member> members) { return Value(Object(members)); }
Value arr(std::initializer_list<Value> elements) { return Value(Array(elements)); }

// ---------------------------------------------------------------------------
// Writer

namespace {

// Whether a byte must be escaped inside a string literal: control characters,
// the quote and the backslash.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Eight bytes at a time: whether any of them needs escaping.
bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  // Gives a non-zero result exactly when some byte of x is zero: subtracting one from a zero byte
  // sets its high bit, and `~x` discards bytes that had it set already. A borrow may mark a
  // neighbour wrongly, but only above a byte that is itself zero, so the yes or no stays right.
  auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  // The same trick for bytes under 0x20: 0x1F - 0x20 gives 0xFF, whose high bit marks it, while
  // 0x41 gives 0x21. `~w` leaves out bytes from 0x80 up, which belong to UTF-8 sequences and need
  // no escape.
  uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // The XOR turns each byte equal to the quote or the backslash into zero, so has_zero() finds it.
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

// Runs of bytes that need no escape are copied whole.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p != end) {
    // A word with nothing to escape is passed over at once. If something in it needs an escape, or
    // fewer than eight bytes are left, the bytes are looked at one by one below.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (!word_needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*p);
    if (!needs_escape(c)) {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    append_escape(out, c);
    // The next run starts after the escaped byte, which has been written in its escaped form.
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

namespace {

template <class I>
void append_integer(std::string& out, I n) {
  // Room for the longest 64-bit integers, which take 20 characters: 20 digits unsigned, or a sign
  // and 19 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

// Shortest round-trip digits, laid out so that the text reads back as a
// number with a fraction: "1.0", "0.001", "1e-7", "1.8446744073709552e19".
void append_float(std::string& out, double d) {
  // JSON has no notation for infinity or NaN, so these do not read back as numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // "-d.ddde+XX": the significant digits and the power of ten of the first.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  size_t len = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  if (p != end) {
    ++p;  // 'e'
    bool exp_negative = *p == '-';
    // The sign is passed over by hand because from_chars does not accept a leading '+'.
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, end, exp10);
    if (exp_negative) exp10 = -exp10;
  }
  // Position of the decimal point relative to the start of the digits.
  int point = exp10 + 1;
  int n = static_cast<int>(len);
  if (negative) out.push_back('-');
  // Plain notation for values from 1 up to below 1e16. Missing digits are filled with zeros: 1e15
  // has one digit and point 16, so 15 zeros and ".0" follow it.
  if (point > 0 && point <= 16) {
    if (n <= point) {
      out.append(digits, len);
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits + point, static_cast<size_t>(n - point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, len);
  } else {
    // All other values: one digit, the rest as a fraction, and the exponent without padding or
    // plus sign, so 1e16 has point 17 and is written "1e16".
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, len - 1);
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

// A negative `indent` writes everything on one line; zero or more starts a new line for each
// element, indented by that many spaces per level. `depth` is the level of the container that
// holds the elements, whose closing bracket goes back to it.
void write(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Number:
      switch (v.number_kind()) {
        case NumberKind::Unsigned: append_integer(out, v.as_u64()); return;
        case NumberKind::Signed: append_integer(out, v.as_i64()); return;
        case NumberKind::Float: append_float(out, v.as_f64()); return;
      }
      return;
    case Kind::String: append_quoted(out, v.as_string()); return;
    // Copied as it stands: line breaks inside raw text do not follow `indent`.
    case Kind::Raw: out += v.raw_text(); return;
    case Kind::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      if (a.empty()) {
        out.push_back(']');
        return;
      }
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (indent >= 0) newline(depth + 1);
        write(out, a[i], indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      // `v` is const, so this is the overload that leaves the index alone.
      const auto& o = v.as_object();
      out.push_back('{');
      if (o.empty()) {
        out.push_back('}');
        return;
      }
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        if (indent >= 0) newline(depth + 1);
        append_quoted(out, o[i].key);
        out += indent >= 0 ? ": " : ":";
        write(out, o[i].value, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string Value::dump(int indent) const {
  std::string out;
  write(out, *this, indent, 0);
  return out;
}

// Appends to `out` without clearing it, so a caller can build a larger text in one buffer.
void append_dump(std::string& out, const Value& v, int indent) { write(out, v, indent, 0); }

// ---------------------------------------------------------------------------
// Parser

namespace {

// Bounds the recursion of value(), array() and object(), and with it the stack that nested input
// can use: 128 containers may be open at once, and a 129th is an error.
constexpr int kMaxDepth = 128;

// A parser serves one document() call. Its methods answer false once error_at() has filled error_,
// and callers return at once, so the first error is the one reported. The text and the callbacks
// are borrowed and must outlive the call.
class Parser {
 public:
  Parser(std::string_view text, bool keep_number_text) : s_(text), keep_number_text_(keep_number_text) {}
  // Arrays that `streams` picks hand their elements to `element` instead of
  // keeping them.
  Parser(std::string_view text, const std::function<bool(const ArrayPlace&)>& streams,
         const std::function<void(Value&&)>& element)
      : s_(text), streams_(&streams), element_(&element) {}

  // Number text is kept only at the places `keeps` picks.
  void keep_number_text_at(const std::function<bool(const ArrayPlace&)>& keeps) { keeps_number_text_ = &keeps; }

  Result<Value> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return fail(error_);
    skip_ws();
    // Only white space may follow the value: "truex" reads `true` and then fails at the x.
    if (i_ < s_.size()) {
      error_at("trailing characters");
      return fail(error_);
    }
    return v;
  }

 private:
  std::string_view s_;
  bool keep_number_text_ = false;
  const std::function<bool(const ArrayPlace&)>* keeps_number_text_ = nullptr;
  const std::function<bool(const ArrayPlace&)>* streams_ = nullptr;
  const std::function<void(Value&&)>* element_ = nullptr;
  size_t i_ = 0;
  // Line and column (characters consumed on the current line) of i_.
  uint32_t line_ = 1;
  // Zero at the start of a line, so it is the column of the last character read, counting from
  // one.
  uint32_t col_ = 0;
  std::string error_;

  // Moves one byte on, which must exist. UTF-8 continuation bytes (10xxxxxx) leave the column
  // alone, so a character of several bytes counts once.
  void advance() {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++col_;
    }
    ++i_;
  }

  // Errors point at the offending character, which is the next one to read;
  // at the end of input, at the last character read.
  bool error_at(const char* what) {
    // In "[1,]" the bracket comes after three characters, so the trailing comma is reported at
    // column 4.
    uint32_t col = i_ >= s_.size() ? col_ : col_ + 1;
    error_ = std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(col);
    return false;
  }

  Position here_end() const { return Position{line_, col_}; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }

  // `place` says where the value stands, for a streamed array.
  bool value(Value& out, int depth, const ArrayPlace& place = {}) {
    // Each branch starts at the first character of the value and, on success, leaves i_ just past
    // its last one.
    if (i_ >= s_.size()) return error_at("EOF while parsing a value");
    char c = s_[i_];
    bool ok;
    switch (c) {
      case '{': ok = object(out, depth); break;
      // `streams` is asked before the array is read, and not at all for the array that is the
      // document itself, which is at depth 0.
      case '[': ok = array(out, depth, streams_ && depth > 0 && (*streams_)(place)); break;
      case '"': {
        std::string str;
        ok = string(str);
        if (ok) out = Value(std::move(str));
        break;
      }
      case 't': ok = literal("true", Value(true), out); break;
      case 'f': ok = literal("false", Value(false), out); break;
      case 'n': ok = literal("null", Value(nullptr), out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(out, place);
        } else {
          return error_at("expected value");
        }
    }
    // The position kept is that of the last character of the value, not its start.
    if (ok) out.set_position(here_end());
    return ok;
  }

  bool literal(std::string_view word, Value v, Value& out) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ >= s_.size()) return error_at("EOF while parsing a value");
      if (s_[i_] != word[k]) return error_at("expected ident");
      advance();
    }
    out = std::move(v);
    return true;
  }

  // A number that the writer would not give back as it was read keeps its
  // text when asked to.
  bool number(Value& out, const ArrayPlace& place) {
    size_t start = i_;
    if (!read_number(out)) return false;
    // The callback is asked only if the parser does not keep all number text anyway.
    if (!keep_number_text_ && !(keeps_number_text_ && (*keeps_number_text_)(place))) return true;
    std::string_view text = s_.substr(start, i_ - start);
    std::string written;
    append_dump(written, out);
    // Text such as 1.50, 1e2 or -0 would come back as 1.5, 100.0 and 0, so it is kept as raw JSON,
    // while 1.5 stays a number. A kept value is of kind Raw, on which as_f64() and the other
    // number accessors panic.
    if (written != text) out = Value::raw_json(std::string(text));
    return true;
  }

  // Checks the JSON grammar by hand first, then converts the text it has passed over: integers to
  // 64 bits if they fit, the rest to a double.
  bool read_number(Value& out) {
    size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      advance();
    }
    if (i_ >= s_.size()) return error_at("EOF while parsing a value");
    if (s_[i_] == '0') {
      advance();
      // A leading zero stands alone: "01" is an error, "0.1" is not.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return error_at("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    } else {
      return error_at("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (i_ >= s_.size()) return error_at("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error_at("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (i_ >= s_.size()) return error_at("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error_at("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      if (negative) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && p == text.data() + text.size()) {
          // "-0" becomes the plain integer 0, as an integer has no negative zero; "-0.0" takes the
          // floating-point path below and keeps its sign.
          out = n == 0 ? Value(0) : Value(n);
          return true;
        }
      } else {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && p == text.data() + text.size()) {
          out = Value(n);
          return true;
        }
      }
      // Beyond 64 bits: read as a floating-point number.
    }
    // Also reached by integers that did not fit: 18446744073709551616 becomes
    // 1.8446744073709552e19.
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports the same error for a number too large and one too small, so the text
    // itself has to tell which it was.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is not representable.
      if (decimal_magnitude(text) < 0) {
        out = Value(negative ? -0.0 : 0.0);
        return true;
      }
      return error_at("number out of range");
    }
    if (ec != std::errc()) return error_at("invalid number");
    out = Value(d);
    return true;
  }

  // Where the first significant digit stands relative to the decimal point:
  // positive for large numbers, zero or negative for small ones.
  static long decimal_magnitude(std::string_view t) {
    // "1e400" gives 1 + 400 = 401, too large. "0.0001e-400" has no significant digit before the
    // point and three zeros after it, so it gives -3 - 400 = -403, too small.
    size_t k = (!t.empty() && t[0] == '-') ? 1 : 0;
    long int_digits = 0, int_zeros = 0;
    bool leading = true;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
      ++int_digits;
      if (leading && t[k] == '0') ++int_zeros;
      else leading = false;
    }
    long magnitude = int_digits - int_zeros;
    if (k < t.size() && t[k] == '.') {
      ++k;
      long frac_zeros = 0;
      // If the integer part has a significant digit, the zeros of the fraction do not matter.
      bool found = magnitude > 0;
      for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
        if (!found && t[k] == '0') ++frac_zeros;
        else found = true;
      }
      if (magnitude == 0) magnitude = -frac_zeros;
    }
    long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      bool neg = k < t.size() && t[k] == '-';
      if (k < t.size() && (t[k] == '-' || t[k] == '+')) ++k;
      // The cap keeps an exponent of many digits from growing without bound; its sign is applied
      // afterwards.
      for (; k < t.size(); ++k) exp = std::min<long>(exp * 10 + (t[k] - '0'), 1'000'000'000L);
      if (neg) exp = -exp;
    }
    return magnitude + exp;
  }

  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return error_at("EOF while parsing a string");
      char c = s_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return error_at("invalid escape");
      cp = cp * 16 + d;
      advance();
    }
    return true;
  }

  // Passes over plain characters (neither a quote, a backslash nor a
  // control character; valid UTF-8) from i_, keeping the column as advance()
  // would; answers where they end.
  size_t skip_plain() {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    // Moves a local position only: col_ is updated on return but i_ is not, so the caller must set
    // i_ to the answer to keep the two in step.
    size_t i = i_;
    uint32_t chars = 0;
    while (i < s_.size()) {
      if (s_.size() - i >= 8) {
        uint64_t w;
        std::memcpy(&w, s_.data() + i, sizeof w);
        // Eight ASCII bytes are eight characters. A word with any high bit set goes the slow way,
        // where its UTF-8 is checked and counted by character. A line break is a control character
        // and ends the run, so line_ needs no change here.
        if ((w & kHighBits) == 0 && !word_needs_escape(w)) {
          i += 8;
          chars += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s_[i]);
      size_t n = 1;
      if (c >= 0x80) {
        uint32_t cp;
        n = text::utf8_decode_at(s_, i, cp);
        // Invalid UTF-8 ends the run; string() then reports it.
        if (n == 0) break;
      } else if (needs_escape(c)) {
        break;
      }
      i += n;
      ++chars;
    }
    col_ += chars;
    return i;
  }

  // Alternates between runs of plain characters and single escapes until the closing quote. Object
  // keys are read by it too.
  bool string(std::string& out) {
    advance();  // opening quote
    while (true) {
      // Each run of plain characters is copied in one piece.
      if (const size_t end = skip_plain(); end != i_) {
        out.append(s_.substr(i_, end - i_));
        i_ = end;
      }
      if (i_ >= s_.size()) return error_at("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return true;
      }
      if (c == '\\') {
        advance();
        if (i_ >= s_.size()) return error_at("EOF while parsing a string");
        char e = s_[i_];
        // Each case moves past its own character, so that an unknown escape leaves i_ on it and
        // the error points there.
        switch (e) {
          case '"': out.push_back('"'); advance(); break;
          case '\\': out.push_back('\\'); advance(); break;
          case '/': out.push_back('/'); advance(); break;
          case 'b': out.push_back('\b'); advance(); break;
          case 'f': out.push_back('\f'); advance(); break;
          case 'n': out.push_back('\n'); advance(); break;
          case 'r': out.push_back('\r'); advance(); break;
          case 't': out.push_back('\t'); advance(); break;
          case 'u': {
            advance();
            uint32_t cp;
            if (!hex4(cp)) return false;
            // Surrogates are accepted only as a high one followed directly by an escaped low one,
            // so append_utf8() gets no half of a pair.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return error_at("EOF while parsing a string");
                return error_at("unexpected end of hex escape");
              }
              advance();
              advance();
              uint32_t low;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return error_at("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return error_at("invalid escape");
        }
        continue;
      }
      // What ended the run: a control character or invalid UTF-8.
      if (c < 0x20) return error_at("control character (\\u0000-\\u001F) found while parsing a string");
      return error_at("invalid unicode code point");
    }
  }

  // With `streamed` set, each element goes to the callback as soon as it is read and the array
  // itself is left empty. An error further on does not take back elements already handed over.
  bool array(Value& out, int depth, bool streamed) {
    if (depth >= kMaxDepth) return error_at("recursion limit exceeded");
    advance();  // [
    Array elements;
    size_t index = 0;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      out = Value(std::move(elements));
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return error_at("EOF while parsing a list");
      // The empty array was dealt with above, so a bracket here can only follow a comma.
      if (s_[i_] == ']') return error_at("trailing comma");
      Value v;
      // An element's place has its index and an empty key, whereas a member's place in object()
      // has its key and index 0.
      if (!value(v, depth + 1, ArrayPlace{depth + 1, {}, index++})) return false;
      if (streamed)
        (*element_)(std::move(v));
      else
        elements.push_back(std::move(v));
      skip_ws();
      if (i_ >= s_.size()) return error_at("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        out = Value(std::move(elements));
        return true;
      }
      return error_at("expected `,` or `]`");
    }
  }

  // Keeps members in the order of the text, duplicates included; of those, lookups find the last.
  bool object(Value& out, int depth) {
    if (depth >= kMaxDepth) return error_at("recursion limit exceeded");
    advance();  // {
    Object members;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      out = Value(std::move(members));
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return error_at("EOF while parsing an object");
      if (s_[i_] == '}') return error_at("trailing comma");
      if (s_[i_] != '"') return error_at("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return error_at("EOF while parsing an object");
      if (s_[i_] != ':') return error_at("expected `:`");
      advance();
      skip_ws();
      Value v;
      // The key is needed for the place while the value is read, so it moves into the member only
      // afterwards.
      if (!value(v, depth + 1, ArrayPlace{depth + 1, key, 0})) return false;
      members.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (i_ >= s_.size()) return error_at("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        out = detail::indexed_object(std::move(members));
        return true;
      }
      return error_at("expected `,` or `}`");
    }
  }
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text, false).document(); }

Result<Value> parse_keeping_number_text(std::string_view text) { return Parser(text, true).document(); }

// Keeps number text only where `keeps` agrees; elsewhere numbers are parsed as by parse(). It is
// called once for each number read, with the place where that number stands.
Result<Value> parse_keeping_number_text(std::string_view text, const std::function<bool(const ArrayPlace&)>& keeps) {
  Parser parser(text, false);
  parser.keep_number_text_at(keeps);
  return parser.document();
}

// `element` runs during the parse, in document order, so a caller may have received elements even
// when the result is an error. The value returned holds the rest of the document, with the
// streamed arrays empty.
Result<Value> parse_streaming(std::string_view text, const std::function<bool(const ArrayPlace&)>& streams,
                              const std::function<void(Value&&)>& element) {
  return Parser(text, streams, element).document();
}

}  // namespace json
