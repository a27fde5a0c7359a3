#pragma once
// Fallible operations answer a value or the English text that reaches the
// web interface unchanged. Nothing throws across a module boundary.
#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Propagates the error of an expression that yields a Result.
#define TRY_STATUS(expr)                                 \
  do {                                                   \
    auto&& try_result_ = (expr);                         \
    if (!try_result_) return fail(std::move(try_result_).error()); \
  } while (0)
