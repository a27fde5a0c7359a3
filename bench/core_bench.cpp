#include <benchmark/benchmark.h>

#include <signal.h>

#include <string>

#include "core/process.hpp"
#include "core/process_cpu.hpp"

namespace {

void BM_SpawnWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::spawn(proc::Command("/bin/true"));
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(child->wait());
  }
}
BENCHMARK(BM_SpawnWaitTrue);

// One look at what a host git's tree has used of the CPU (git with a child
// of its own), as its wait takes ten a second.
void BM_TreeCpuUse(benchmark::State& state) {
  proc::Command cmd("/bin/sh", {"-c", "sleep 30 & wait"});
  auto child = proc::spawn(cmd);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  const auto stat = proc::read_process_stat(child->pid());
  for (auto _ : state) benchmark::DoNotOptimize(proc::tree_cpu_use(child->pid(), stat ? stat->start_time : 0));
  (void)proc::signal_group_checked(child->pid(), SIGKILL);
  (void)child->wait();
}
BENCHMARK(BM_TreeCpuUse);

}  // namespace
