// From an agent's natural exit to its exit event: a short-lived agent (one
// output line, then a pause of a few milliseconds so that the supervisor is
// already waiting) is handed to supervision as a spawn does, with its
// descendants tracked. The moment of the exit is taken from a pidfd of our
// own on the child, the moment of the event from the sink; the figures are
// the median and the largest gap over the runs, beside the target median.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTargetMedianMs = 10;

struct ExitSeen {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> at;
  size_t lines = 0;
  size_t lines_at_exit = 0;
};

void BM_ExitToEvent(benchmark::State& state) {
  std::vector<double> gaps;
  int run = 0;
  for (auto _ : state) {
    local_harness::PersistedTask saved;
    saved.task_id = "bench-exit";
    saved.execution_binding = local_harness::LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
    auto task = std::make_shared<local_harness::LocalTask>(std::move(saved));

    auto seen = std::make_shared<ExitSeen>();
    local_harness::ProviderLaunch launch;
    launch.task = task;
    launch.admitted_stop_word = task->stop_word.load();
    launch.command_label = "bench-agent";
    launch.emit = [seen](std::string_view name, const json::Value&) {
      auto now = Clock::now();
      std::lock_guard lock(seen->mutex);
      if (name.starts_with("local-harness:exit:")) {
        if (!seen->at) seen->at = now;
        seen->lines_at_exit = seen->lines;
      } else {
        ++seen->lines;
      }
      seen->changed.notify_all();
    };

    // Pauses of 5 to 14 ms, so that the exit falls anywhere in a tick.
    proc::Command cmd("/bin/sh", {"-c", "echo ready; sleep 0.0" + std::to_string(5 + run % 10)});
    if (run % 10 >= 5) cmd.args[1] = "echo ready; sleep 0.01" + std::to_string(run % 5);
    ++run;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    cmd.track_descendants = true;
    auto child = proc::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().c_str());
    core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
    if (!pidfd) return state.SkipWithError("pidfd_open is not available");
    launch.child = std::move(*child);
    if (auto r = local_harness::supervise_provider_process(std::move(launch)); !r)
      return state.SkipWithError(r.error().c_str());

    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return state.SkipWithError("the agent did not exit");
    const auto exited = Clock::now();
    std::unique_lock lock(seen->mutex);
    if (!seen->changed.wait_for(lock, 30s, [&] { return seen->at.has_value(); }))
      return state.SkipWithError("no exit event");
    if (seen->lines_at_exit != 1) return state.SkipWithError("the output line did not come before the exit");
    // Both wake on the same exit; a reader scheduled late counts as no gap.
    gaps.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*seen->at - exited).count()));
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_ms"] = gaps.empty() ? 0 : gaps[gaps.size() / 2];
  state.counters["max_ms"] = gaps.empty() ? 0 : gaps.back();
  state.counters["target_median_ms"] = kTargetMedianMs;
}
BENCHMARK(BM_ExitToEvent)
    ->Name("ExitToEvent/natural_exit")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

}  // namespace
