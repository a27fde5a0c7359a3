#pragma once
// What the harnesses share: the input as text, its lines, and the check that
// ends the run like a crash (so libFuzzer keeps the input) when something a
// parser promises does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The lines of the input, without their line feeds; a last line without one
// counts.
inline std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    size_t end = input.find('\n');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) ::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
