#pragma once
// Bounded collection of a short-lived child's output.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"

namespace local_harness {

struct ChildOutput {
  proc::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The CPU time the child (and the descendants it waited for) used, as its
  // reaping told it.
  std::optional<std::chrono::nanoseconds> cpu_time{};
};

// Runs an already started child to its end within `limit_seconds`, reading
// both pipes as it goes (neither can fill up and stall the child). Errors:
// "inspect {label}: {e}", "{label} timed out after {n}s",
// "read {label} stdout: {e}", "read {label} stderr: {e}". The child is taken
// over: on every failure it is killed (with its group) and reaped; with a
// `term_grace`, its group gets SIGTERM first and SIGKILL only once it has
// ended or the grace has passed (proc::collect_output).
Result<ChildOutput> wait_child_output(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                      std::chrono::milliseconds term_grace = {});

// As wait_child_output, but more than `stdout_cap` bytes of standard output
// end the child's group at once; the answer is then `cap_error`.
Result<ChildOutput> wait_child_output_capped(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                             size_t stdout_cap, std::string_view cap_error,
                                             std::chrono::milliseconds term_grace = {});

// As wait_child_output_capped (no cap with SIZE_MAX), with `ends_early`
// asked as the child runs (at least every 20 ms): once it answers a text,
// the child is ended as at the limit, and that text is the answer (once
// the child has exited, its descendants that still hold the pipes are
// ended, and its output is the answer).
Result<ChildOutput> wait_child_output_watched(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                              size_t stdout_cap, std::string_view cap_error,
                                              std::chrono::milliseconds term_grace,
                                              const std::function<std::optional<std::string>()>& ends_early);

}  // namespace local_harness
