/*
 * Takes a request to run shell commands against a task and answers with a JSON report of how each
 * one ended. run_proof_commands validates the request, fixes the budgets and the search path,
 * registers the task for cancellation and hands a ProofBatch to a joined thread, where batch_body
 * waits for admission, prepares dependencies and runs the commands in order. One cancel receiver
 * and one batch_start serve all of these steps, so waiting and installing use up the same total
 * budget as the commands. A command that fails is recorded in its outcome and the next one still
 * runs, while a missed admission or a failed bootstrap becomes the error of the whole call.
 */
#include "local_harness/proofs/proof_batch.hpp"

#include <array>
#include <mutex>

#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// A deadline this far away never wraps the clock (about 285 years).
constexpr uint64_t kLargestBudgetMs = 9'000'000'000'000ULL;

std::mutex sources_mutex;
// Hands out the shared slot without locking; both callers hold sources_mutex while they use the
// reference.
ProofEnvironmentSources& sources_slot() {
  static ProofEnvironmentSources sources;
  return sources;
}
// Returns a copy made under the lock, so a batch keeps its sources even if they are replaced while
// it runs.
ProofEnvironmentSources current_sources() {
  std::lock_guard lock(sources_mutex);
  return sources_slot();
}

uint64_t elapsed_ms(Clock::time_point since) { return whole_ms(Clock::now() - since); }

// Builds an outcome without an exit code. The duration is taken at this call, so callers that
// first terminate the child include that cleanup time.
ProofCommandOutcome unfinished(const std::string& command, Clock::time_point start, bool timed_out, std::string error) {
  return ProofCommandOutcome{command, std::nullopt, elapsed_ms(start), timed_out, std::move(error)};
}


// Runs on the batch's own thread. An error means no command started; a failed bootstrap is
// returned as a value with no outcomes, which run_proof_commands then turns into an error.
Result<ProofBatchResult> batch_body(ProofBatch& batch) {
  const ProofCancelReceiver& cancel = batch.registration.receiver();
  auto since_start = [&] { return Clock::now() - batch.batch_start; };
  auto total = std::chrono::duration_cast<Clock::duration>(batch.total_budget);
  // Clamped at zero, so a budget already spent while the thread was starting gives an empty wait
  // and not a negative one.
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(total - since_start(), Clock::duration::zero()));
  const std::string stopped_before =
      "the Mission was stopped before its proof batch acquired native admission; no proof command started";
  if (cancel.current()) return fail(stopped_before);
  // The result stays in scope until the function returns, so what was acquired is held through the
  // bootstrap and every command.
  auto admitted = acquire_proof_admission(*batch.admission, cancel, remaining);
  switch (admitted.outcome) {
    case ProofAdmission::Outcome::Cancelled:
      return fail("the Mission was stopped while its proof batch awaited native admission; no proof command started");
    case ProofAdmission::Outcome::TimedOut:
      return fail("the Mission's " + std::to_string(remaining.count()) +
                  "ms total proof budget was spent awaiting native verification admission; no proof command started");
    case ProofAdmission::Outcome::Admitted: break;
  }
  // Checked again because a stop can arrive between the grant of admission and this point; nothing
  // has been started yet.
  if (cancel.current()) return fail(stopped_before);

  // Passing batch_start on lets the bootstrap subtract the time already spent waiting for
  // admission.
  ProofBootstrapInput input{batch.task->worktree_path, batch.task->repo_root, batch.task->managed_repository,
                            batch.proof_path, batch.per_command_budget, batch.total_budget, batch.batch_start};
  ProofBatchResult result;
  result.bootstrap = bootstrap_proof_dependencies(input, cancel);
  if (result.bootstrap.status == ProofDependencyBootstrapStatus::Failed) return result;

  for (const std::string& command : batch.commands) {
    // A stop ends the loop, and commands not yet begun get no outcome, so the list can be shorter
    // than the request.
    if (cancel.current()) break;
    auto spent = since_start();
    // A spent budget does not end the loop: each remaining command gets a timed-out outcome with
    // duration 0, so the report still names it.
    if (spent >= total) {
      result.outcomes.push_back(ProofCommandOutcome{
          command, std::nullopt, 0, true, "the Mission's total proof budget was spent before this command ran"});
      continue;
    }
    // The smaller of the two limits applies: with 1800000 ms in total, 1500000 spent and 600000
    // per command, this one gets 300000. Less than a millisecond left truncates to a 0 ms budget.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(total - spent);
    auto budget = rest < batch.per_command_budget ? rest : batch.per_command_budget;
    result.outcomes.push_back(
        run_one_proof_command_with_cancellation(command, batch.task->worktree_path, batch.proof_path, budget, cancel));
    if (cancel.current()) break;
  }
  return result;
}

}  // namespace

void set_proof_environment_sources(ProofEnvironmentSources sources) {
  std::lock_guard lock(sources_mutex);
  sources_slot() = std::move(sources);
}

// Only the task and the commands are required. An absent timeout stays empty, which is how
// effective_proof_budget knows to use its default.
Result<ProofCommandRunInput> read(const json::Value& v, json::Tag<ProofCommandRunInput>) {
  using I = ProofCommandRunInput;
  static const std::array<json::Field<I>, 4> fields = {
      json::field("taskId", &I::task_id, json::required),
      json::field("commands", &I::commands, json::required),
      json::field("perCommandTimeoutMs", &I::per_command_timeout_ms, json::optional),
      json::field("totalTimeoutMs", &I::total_timeout_ms, json::optional),
  };
  return json::read_record<I>(v, "ProofCommandRunInput", fields);
}

json::Value to_json(const ProofCommandOutcome& outcome) {
  json::Value out = json::Value::object();
  out.append("command", json::Value(outcome.command));
  // Null whenever the command gave no usable exit code, as after a timeout, a stop or a signal; a
  // plain 0 would read as success.
  out.append("exitCode", outcome.exit_code ? json::Value(static_cast<int64_t>(*outcome.exit_code)) : json::Value());
  out.append("durationMs", json::Value(outcome.duration_ms));
  out.append("timedOut", json::Value(outcome.timed_out));
  out.append("error", json::Value(outcome.error));
  return out;
}

json::Value to_json(const ProofRunReport& report) {
  json::Value outcomes = json::Value::array();
  for (const auto& o : report.outcomes) outcomes.push(to_json(o));
  json::Value out = json::Value::object();
  out.append("outcomes", std::move(outcomes));
  out.append("environment", to_json(report.environment));
  out.append("dependencyBootstrap", to_json(report.dependency_bootstrap));
  return out;
}

// A given 0 or 500 becomes 1000, while the fallback is not raised. The upper clamp comes before
// the signed cast: 9e12 ms is 9e18 ns, just below the signed 64-bit limit of about 9.22e18.
std::chrono::milliseconds effective_proof_budget(std::optional<uint64_t> given, uint64_t fallback_ms) {
  uint64_t ms = given ? std::max<uint64_t>(*given, 1000) : fallback_ms;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLargestBudgetMs)));
}

ProofAdmission::Acquired acquire_proof_admission(ProofAdmission& admission, const ProofCancelReceiver& cancel,
                                                 std::chrono::milliseconds timeout) {
  return admission.acquire_until(cancel, saturating_deadline(Clock::now(), timeout));
}

// Judges a command whose root has exited and whose group has been fenced. The order of the tests
// is the precedence: a stop beats an overrun, an overrun beats a signal, and an exit code counts
// only when none of them applies, so even exit 0 is dropped after a late stop.
ProofCommandOutcome completed_proof_outcome(const std::string& command, Clock::time_point start, int wait_status,
                                            std::chrono::milliseconds budget, const ProofCancelReceiver& cancel) {
  uint64_t elapsed = elapsed_ms(start);
  if (cancel.current())
    return {command, std::nullopt, elapsed, false, "the Mission was stopped while lingering proof descendants were being fenced"};
  if (elapsed >= static_cast<uint64_t>(budget.count()))
    return {command, std::nullopt, elapsed, true,
            "the proof command root exited, but owned descendant cleanup exceeded the sealed " +
                std::to_string(budget.count()) + "ms budget"};
  // The low seven bits of a wait status hold the signal and the next byte the exit code: 9 means
  // killed by signal 9, 256 means exit code 1.
  if ((wait_status & 0x7f) != 0)
    return {command, std::nullopt, elapsed, false, "the proof command was terminated by a signal"};
  return {command, (wait_status >> 8) & 0xff, elapsed, false, std::nullopt};
}

ProofCommandOutcome run_one_proof_command_with_cancellation(const std::string& command, const fs::path& worktree,
                                                            const std::string& proof_path,
                                                            std::chrono::milliseconds budget,
                                                            const ProofCancelReceiver& cancel) {
  auto start = Clock::now();
  proc::Command cmd("/bin/sh", {"-c", command});
  cmd.cwd = worktree;
  apply_env(cmd, safe_parent_environment());
  // Set after the inherited environment so that these values win over it.
  cmd.set_env("PATH", proof_path);
  cmd.set_env("CI", "1");
  // The fence and a stop reach every descendant, not only the group, and
  // nothing of it outlives the program, not even a crash of it.
  cmd.track_descendants = true;
  cmd.ends_with_program = true;
  auto child = proc::spawn(cmd);
  if (!child) return unfinished(command, start, false, "could not start the proof command: " + child.error());
  // The child leads its own process group, so its pid is also the group id.
  uint32_t pgid = static_cast<uint32_t>(child->pid());
  ProofProcessGroupGuard guard(pgid);
  core::UniqueFd pidfd = child->open_exit_pidfd();
  // The deadline counts from before the spawn, so a slow start uses up the command's own budget.
  ProofWait waited = wait_for_proof_child(*child, pidfd.get(), cancel, saturating_deadline(start, budget));
  switch (waited.wake) {
    case ProofWake::Cancelled: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return unfinished(command, start, false,
                        "the Mission was stopped while this proof command was running" +
                            cleanup_suffix(done, guard, "; cleanup failed: "));
    }
    case ProofWake::TimedOut: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return unfinished(command, start, true,
                        "the proof command did not finish within " + std::to_string(budget.count()) + "ms" +
                            cleanup_suffix(done, guard, "; cleanup failed: "));
    }
    case ProofWake::WaitFailed: {
      auto done = terminate_proof_child(*child, pidfd.get(), pgid);
      return unfinished(command, start, false,
                        "could not wait for the proof command: " + waited.error +
                            cleanup_suffix(done, guard, "; cleanup also failed: "));
    }
    case ProofWake::Exited: break;
  }
  // The shell's exit does not end the work, since it may leave background processes in the group.
  // They are stopped before the status is judged, and a failed fence returns with the guard still
  // armed and the exit code unreported.
  auto fenced = stop_lingering_proof_process_group(pgid);
  if (!fenced) return unfinished(command, start, false, fenced.error());
  guard.disarm();
  return completed_proof_outcome(command, start, child->cached_status()->raw, budget, cancel);
}

Result<ProofBatchResult> run_registered_proof_batch(ProofBatch batch) {
  // The batch owns its registration and admission: both end with the thread,
  // on every path, a panic included.
  try {
    return run_on_joined_thread([batch = std::move(batch)]() mutable -> Result<ProofBatchResult> {
      // Moving the capture into a local destroys the registration when the thread's body ends, not
      // when the closure is destroyed.
      ProofBatch owned = std::move(batch);
      return batch_body(owned);
    });
  } catch (const std::exception& e) {
    core::report_panic("host proof supervisor", e.what());
    return fail(std::string("host proof supervisor task failed: ") + e.what());
  }
}

Result<json::Value> run_proof_commands(LocalHarnessState& state, const ProofCommandRunInput& input) {
  auto task = state.get_task(input.task_id);
  if (!task) return fail(task.error());
  // The cap counts entries before blank ones are dropped, so 13 entries are refused even if one is
  // empty.
  if (input.commands.size() > kProofCommandCap)
    return fail("refusing to run " + std::to_string(input.commands.size()) + " proof commands; the sealed cap is " +
                std::to_string(kProofCommandCap));
  // The defaults are ten minutes for a command and thirty for the batch.
  auto per_command = effective_proof_budget(input.per_command_timeout_ms, 600000);
  auto total = effective_proof_budget(input.total_timeout_ms, 1800000);
  std::vector<std::string> commands;
  for (const auto& c : input.commands)
    if (auto t = text::trim(c); !t.empty()) commands.emplace_back(t);
  std::optional<fs::path> toolchain;
  {
    // The lock lasts only for this block; the path is copied out so that it is not held while the
    // batch runs.
    auto selected = (*task)->selected_node_toolchain.lock();
    if (!selected) return fail("read selected Node.js toolchain: " + selected.error());
    toolchain = **selected;
  }
  std::vector<fs::path> dirs;
  if (toolchain) dirs.push_back(*toolchain);
  std::string proof_path = path_with_dirs_first(dirs);
  // Gathered before batch_start, so the node probe does not use up the total budget, and before
  // the empty check, so a report without commands still carries the facts.
  ProofRunEnvironment environment = proof_run_environment(proof_path, (*task)->worktree_path, current_sources());
  // With nothing to run there is no registration, admission or install; the default bootstrap
  // reads as not needed with duration 0.
  if (commands.empty())
    return to_json(ProofRunReport{{}, std::move(environment), ProofDependencyBootstrap{}});

  // The total budget starts here and covers registration, the wait for admission, the bootstrap
  // and the commands.
  auto batch_start = Clock::now();
  auto registration = register_proof_control(*task);
  if (!registration) return fail(registration.error());
  auto done = run_registered_proof_batch(ProofBatch{std::move(commands), proof_path, per_command, total, batch_start,
                                                    *task, &state.proof_admission, std::move(*registration)});
  if (!done) return fail(done.error());
  if (done->bootstrap.status == ProofDependencyBootstrapStatus::Failed)
    return fail("host proof dependency bootstrap failed: " +
                done->bootstrap.error.value_or("dependency preparation failed"));
  return to_json(ProofRunReport{std::move(done->outcomes), std::move(environment), std::move(done->bootstrap)});
}

}  // namespace local_harness
