/*
 * Collects a child's output and exit status under a time limit and turns each way that can fail
 * into an error text. The three public functions differ only in what they pass to one shared
 * helper: no cap, a cap on standard output, or a cap plus a callback that can end the run early.
 * The reading, polling and ending of the child happen in proc::collect_output.
 */
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

namespace {

Result<ChildOutput> collected_output(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                     size_t stdout_cap, std::string_view cap_error,
                                     std::chrono::milliseconds term_grace,
                                     const std::function<std::optional<std::string>()>& ends_early = {}) {
  // SIZE_MAX stands for no cap; a cap of 0 is still a cap.
  const bool capped = stdout_cap != SIZE_MAX;
  std::optional<std::string> early;
  // Keeps the first text the callback gives and does not ask again after it, so the reason
  // reported is the one that ended the run.
  const auto ask = [&] {
    if (!early) early = ends_early();
    return early.has_value();
  };
  // Without a callback an empty function is passed instead of `ask`, which would throw on calling
  // an empty `ends_early`.
  auto collected =
      proc::collect_output(child, std::chrono::seconds(limit_seconds), stdout_cap, std::chrono::milliseconds(20),
                           capped, term_grace, ends_early ? std::function<bool()>(ask) : std::function<bool()>());
  if (!collected) {
    const std::string l(label);
    // Every case must return, because the code after this block reads `collected` as a success.
    switch (collected.error().kind) {
      case proc::CollectFailure::TimedOut:
        // An early end arrives as a timeout too, so the stored text is what tells them apart.
        // Without one, label "probe" and limit 5 give "probe timed out after 5s".
        if (early) return fail(*early);
        return fail(l + " timed out after " + std::to_string(limit_seconds) + "s");
      case proc::CollectFailure::Inspect: return fail("inspect " + l + ": " + collected.error().detail);
      case proc::CollectFailure::ReadStdout: return fail("read " + l + " stdout: " + collected.error().detail);
      case proc::CollectFailure::ReadStderr: return fail("read " + l + " stderr: " + collected.error().detail);
      case proc::CollectFailure::StdoutCapped: return fail(std::string(cap_error));
    }
  }
  return ChildOutput{collected->status, std::move(collected->out), std::move(collected->err), collected->cpu_time};
}

}  // namespace

Result<ChildOutput> wait_child_output(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                      std::chrono::milliseconds term_grace) {
  // With no cap set, the empty cap error is never reported.
  return collected_output(std::move(child), limit_seconds, label, SIZE_MAX, {}, term_grace);
}

Result<ChildOutput> wait_child_output_capped(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                             size_t stdout_cap, std::string_view cap_error,
                                             std::chrono::milliseconds term_grace) {
  return collected_output(std::move(child), limit_seconds, label, stdout_cap, cap_error, term_grace);
}

Result<ChildOutput> wait_child_output_watched(proc::Child child, uint64_t limit_seconds, std::string_view label,
                                              size_t stdout_cap, std::string_view cap_error,
                                              std::chrono::milliseconds term_grace,
                                              const std::function<std::optional<std::string>()>& ends_early) {
  return collected_output(std::move(child), limit_seconds, label, stdout_cap, cap_error, term_grace, ends_early);
}

}  // namespace local_harness
