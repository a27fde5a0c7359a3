#pragma once
// Diagnostics are single lines on standard error: "[Area] description: error".
#include <string>
#include <string_view>

namespace diag {

// Writes the line and a line feed in one write, so concurrent lines never mix.
void raw_line(std::string_view line);

// "[{area}] {description}: {error}"
void line(std::string_view area, std::string_view description, std::string_view error);

}  // namespace diag
