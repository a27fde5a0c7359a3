/*
 * Checks the binding a request brings, moves a recovered task on to a higher custody fence and
 * clears its stop bit so that it can run again. The two re-arm functions work on one snapshot of
 * the stop word: the first only tests, the second tests again and changes the word. The stored
 * binding is read and replaced under the binding lock, while the control lock covers the question
 * whether a provider process is registered.
 */
#include "local_harness/isolation/execution_binding.hpp"

#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace {

bool is_sealed_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Compares byte ranges instead of asking the locale, so each byte of a non-ASCII character is
  // refused.
  for (unsigned char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool is_lower_sha256_hex(std::string_view digest) { return digest.size() == 64 && text::is_lower_hex(digest); }

constexpr const char* kRefusedRecoveredBinding =
    "recovered worktree is bound to a different Mission identity or a non-advancing custody fence; archive it "
    "before retrying";
constexpr const char* kPriorProcessTearingDown =
    "the Mission's previous provider process is still being torn down; refusing to restart execution until it is "
    "confirmed gone";

// Whether a stop (in the snapshot or now) or stranded authority forbids a
// re-arm while a provider process is registered.
bool stop_or_stranded(LocalTask& task, uint64_t snapshot) {
  // Both words count: the snapshot keeps a stop that was cleared since, and the live word shows
  // one that arrived later.
  return (snapshot & kStopRequested) != 0 || (task.stop_word.load() & kStopRequested) != 0 ||
         task.provider_stranded.load();
}

}  // namespace

bool same_mission_identity(const LocalExecutionBindingV1& a, const LocalExecutionBindingV1& b) {
  return a.version == b.version && a.attempt_id == b.attempt_id && a.plan_revision_id == b.plan_revision_id &&
         a.output_contract_digest == b.output_contract_digest;
}

Result<LocalExecutionBindingV1> validate_execution_binding(const LocalExecutionBindingV1& binding) {
  // The checks run on the normalised copy, so " A1 " passes as "A1". Callers should go on with the
  // returned copy, since the input keeps its spaces and upper case.
  LocalExecutionBindingV1 out;
  out.version = binding.version;
  out.attempt_id = std::string(text::trim(binding.attempt_id));
  out.plan_revision_id = std::string(text::trim(binding.plan_revision_id));
  out.output_contract_digest = text::ascii_lower(text::trim(binding.output_contract_digest));
  out.custody_fence = binding.custody_fence;
  if (out.version != 1 || !is_sealed_id(out.attempt_id) || !is_sealed_id(out.plan_revision_id) ||
      !is_lower_sha256_hex(out.output_contract_digest) || out.custody_fence == 0)
    return fail(kInvalidExecutionBinding);
  return out;
}

Result<std::optional<LocalExecutionBindingV1>> update_recovered_execution_binding(
    LocalTask& task, const std::optional<LocalExecutionBindingV1>& binding) {
  // Held until the return, so that comparing and replacing are one step for others who take this
  // lock.
  auto lock = task.execution_binding.lock();
  if (!lock) return fail(lock.error());
  std::optional<LocalExecutionBindingV1>& current = **lock;
  if (!current && !binding) return std::optional<LocalExecutionBindingV1>();
  // Recovery neither adds a binding to a task without one nor drops an existing one.
  if (!current || !binding) return fail(kRefusedRecoveredBinding);
  if (*current == *binding) return std::optional<LocalExecutionBindingV1>();
  // With a stored fence of 4 and the same identity, 5 replaces it and 3 is refused; an equal
  // binding has already returned above as unchanged.
  if (same_mission_identity(*current, *binding) && binding->custody_fence > current->custody_fence) {
    if (task.status().running)
      return fail("cannot advance recovered Mission custody while its prior process is still running");
    // The old binding goes back to the caller, which can tell by it that a replacement took place.
    std::optional<LocalExecutionBindingV1> previous = std::move(current);
    current = *binding;
    return previous;
  }
  return fail(kRefusedRecoveredBinding);
}

Status ensure_task_can_be_rearmed(LocalTask& task, uint64_t stop_word_snapshot) {
  bool registered = true;  // a poisoned lock counts as registered
  if (auto control = task.control.lock()) registered = (*control)->has_value();
  // A stop alone does not refuse: with no process registered the task may go on to the re-arm,
  // which clears the bit.
  if (registered && stop_or_stranded(task, stop_word_snapshot)) return fail(kPriorProcessTearingDown);
  return {};
}

Status rearm_task_after_authorized_prepare(LocalTask& task, uint64_t stop_word_snapshot) {
  // Stays locked through the swap, so a registration made under this lock cannot slip in between
  // the guard and the re-arm.
  auto control = task.control.lock();
  if (!control) return fail(control.error());
  if ((*control)->has_value() && stop_or_stranded(task, stop_word_snapshot)) return fail(kPriorProcessTearingDown);
  uint64_t expected = stop_word_snapshot;
  // Compares the whole word, so a change in another bit refuses too. The strong form matters: a
  // spurious failure of the weak one would be reported as a stop.
  if (!task.stop_word.compare_exchange_strong(expected, stop_word_snapshot & ~kStopRequested))
    return fail(
        "the Mission was stopped while its recovered workspace was being prepared; refusing to restart "
        "execution");
  return {};
}

}  // namespace local_harness
