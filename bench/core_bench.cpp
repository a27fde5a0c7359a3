#include <benchmark/benchmark.h>

#include <string>

#include "core/process.hpp"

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

}  // namespace
