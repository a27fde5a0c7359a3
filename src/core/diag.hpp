#pragma once
// Diagnostics are single lines on standard error: "[Area] description: error".
// A few informational lines go to standard output instead, or to standard
// error when standard output carries a protocol (the headless bridge).
#include <string>
#include <string_view>

namespace diag {

// Writes the line and a line feed in one write, so concurrent lines never mix.
void raw_line(std::string_view line);

// "[{area}] {description}: {error}"
void line(std::string_view area, std::string_view description, std::string_view error);

// An informational line: standard output, or standard error once
// info_lines_to_stderr() was called. Written in one write, like raw_line.
void info_line(std::string_view line);
// From now on info_line writes to standard error (process-wide).
void info_lines_to_stderr();

}  // namespace diag
