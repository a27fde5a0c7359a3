// What supervision costs at rest: N idle agents, each a tracked tree of two
// sleeps under the supervision a spawn gives it, beside M unrelated
// processes (sleeps below one shell, as a busy desktop has them), with the
// trees in cgroup folders and walked below a reaper of their own. The figure
// is the CPU time the whole program spends per second of a quiet window
// (cpu_ms_per_s). The cgroup runs come first: once a tree has been walked,
// the program reaps its orphans, and its look at them stays for good, as in
// a walked program whose agents have all ended (the N = 0 walked runs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/tree_reaper.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/supervision.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 2s;
constexpr auto kWindow = 5s;

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// M sleeps below one shell of their own group; empty for none.
Result<std::optional<proc::Child>> start_unrelated(int64_t count) {
  if (count == 0) return std::optional<proc::Child>();
  proc::Command cmd("/bin/sh", {"-c", "i=0; while [ $i -lt $0 ]; do sleep 600 & i=$((i+1)); done; echo ready; wait",
                                std::to_string(count)});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.out = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) return fail(child.error());
  char ready[6];
  size_t got = 0;
  while (got < sizeof ready) {
    const ssize_t n = ::read(child->stdout_pipe().get(), ready + got, sizeof ready - got);
    if (n <= 0) return fail("the unrelated processes did not start");
    got += static_cast<size_t>(n);
  }
  return std::optional<proc::Child>(std::move(*child));
}

void end_unrelated(std::optional<proc::Child>& shell) {
  if (!shell) return;
  (void)proc::signal_group_checked(shell->pid(), SIGKILL);
  (void)shell->wait();
}

// An idle agent under supervision: a root and a child that sleep.
Result<local_harness::TaskHandle> start_agent(int index) {
  local_harness::PersistedTask saved;
  saved.task_id = "bench-idle-" + std::to_string(index);
  saved.execution_binding = local_harness::LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
  auto task = std::make_shared<local_harness::LocalTask>(std::move(saved));
  proc::Command cmd("/bin/sh", {"-c", "sleep 600 & exec sleep 600"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  if (!child) return fail(child.error());
  local_harness::ProviderLaunch launch;
  launch.task = task;
  launch.admitted_stop_word = task->stop_word.load();
  launch.command_label = "bench-agent";
  launch.emit = [](std::string_view, const json::Value&) {};
  launch.child = std::move(*child);
  if (auto supervised = local_harness::supervise_provider_process(std::move(launch)); !supervised)
    return fail(supervised.error());
  return task;
}

void stop_agents(const std::vector<local_harness::TaskHandle>& tasks) {
  for (const auto& task : tasks) (void)local_harness::kill_task(*task);
  for (const auto& task : tasks)
    for (int i = 0; i < 300 && task->status().running; ++i) std::this_thread::sleep_for(50ms);
}

void BM_TreeIdle(benchmark::State& state, bool walked) {
  if (!walked && !proc::tree_folders_unavailable().empty())
    return state.SkipWithError(("no cgroup folder here: " + proc::tree_folders_unavailable()).c_str());
  proc::tree_detail::set_reaper_for_tests(std::filesystem::path(TESSIVAR_BENCH_DESKTOP).parent_path() /
                                          proc::reaper_protocol::kProgramName);
  proc::tree_detail::walk_trees_for_tests(walked);
  auto unrelated = start_unrelated(state.range(1));
  if (!unrelated) return state.SkipWithError(unrelated.error().c_str());
  std::vector<local_harness::TaskHandle> tasks;
  for (int i = 0; i < state.range(0); ++i) {
    auto task = start_agent(i);
    if (!task) {
      stop_agents(tasks);
      end_unrelated(*unrelated);
      return state.SkipWithError(task.error().c_str());
    }
    tasks.push_back(std::move(*task));
  }
  std::this_thread::sleep_for(kSettle);
  double cpu_ms = 0, seconds = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    cpu_ms += process_cpu_ms() - before;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  stop_agents(tasks);
  end_unrelated(*unrelated);
  proc::tree_detail::walk_trees_for_tests(false);
  state.counters["cpu_ms_per_s"] = seconds > 0 ? cpu_ms / seconds : 0;
}

// {agents, unrelated processes}; the walked runs with agents come first, so
// that the runs without any see a program whose agents have ended.
void idle_shapes(benchmark::internal::Benchmark* b) {
  for (int64_t agents : {5, 0})
    for (int64_t others : {1000, 0}) b->Args({agents, others});
  b->ArgNames({"agents", "others"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_TreeIdle, cgroup, false)->Apply(idle_shapes);
BENCHMARK_CAPTURE(BM_TreeIdle, walked, true)->Apply(idle_shapes);

}  // namespace
