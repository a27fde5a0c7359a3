#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

Result<ChildOutput> wait_child_output(proc::Child child, uint64_t limit_seconds, std::string_view label) {
  auto collected = proc::collect_output(child, std::chrono::seconds(limit_seconds));
  if (!collected) {
    const std::string l(label);
    switch (collected.error().kind) {
      case proc::CollectFailure::TimedOut:
        return fail(l + " timed out after " + std::to_string(limit_seconds) + "s");
      case proc::CollectFailure::Inspect: return fail("inspect " + l + ": " + collected.error().detail);
      case proc::CollectFailure::ReadStdout: return fail("read " + l + " stdout: " + collected.error().detail);
      case proc::CollectFailure::ReadStderr: return fail("read " + l + " stderr: " + collected.error().detail);
    }
  }
  return ChildOutput{collected->status, std::move(collected->out), std::move(collected->err)};
}

}  // namespace local_harness
