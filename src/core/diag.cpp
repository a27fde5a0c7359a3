/*
 * Builds each message as one string and writes it directly to a file descriptor, without stdio
 * buffering, with a process-wide atomic flag choosing the descriptor for informational lines.
 */
#include "core/diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace diag {

namespace {

std::atomic<bool> info_to_stderr{false};

void write_line(int fd, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // An interrupted write is tried again from the same position. Any other failure drops the rest
    // of the line, since these functions return nothing to report it with.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void raw_line(std::string_view text) { write_line(STDERR_FILENO, text); }

void info_line(std::string_view text) {
  write_line(info_to_stderr.load(std::memory_order_relaxed) ? STDERR_FILENO : STDOUT_FILENO, text);
}

void info_lines_to_stderr() { info_to_stderr.store(true, std::memory_order_relaxed); }

void line(std::string_view area, std::string_view description, std::string_view error) {
  std::string out;
  out.reserve(area.size() + description.size() + error.size() + 6);
  out.append("[").append(area).append("] ").append(description).append(": ").append(error);
  raw_line(out);
}

}  // namespace diag
