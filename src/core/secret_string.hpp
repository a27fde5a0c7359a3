#pragma once
// A text that holds a secret (a token, a key, a signed address) in a record
// read from a request. Its bytes are overwritten whenever it is replaced or
// goes away. A move copies and then wipes the source: a moved short string
// can leave its bytes behind in the source's inline buffer.
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json_read.hpp"

namespace crypto {

class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  SecretString(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  SecretString(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  SecretString(const SecretString& o) : text_(o.text_) {}
  SecretString(SecretString&& o) noexcept : text_(o.text_) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      secure_zero(text_);
      text_ = o.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      secure_zero(text_);
      text_ = o.text_;
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { secure_zero(text_); }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return text_; }     // NOLINT(google-explicit-constructor)
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void wipe() {
    secure_zero(text_);
    text_.clear();
  }

  friend bool operator==(const SecretString& a, std::string_view b) { return std::string_view(a.text_) == b; }

 private:
  std::string text_;
};

// A JSON string, read as the record reader reads any text.
inline Result<SecretString> read(const json::Value& v, json::Tag<SecretString>) {
  auto text = json::read(v, json::Tag<std::string>{});
  if (!text) return fail(std::move(text).error());
  SecretString out(*text);
  secure_zero(*text);
  return out;
}

}  // namespace crypto
