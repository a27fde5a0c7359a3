// The task file with many remembered checkouts: a whole write through the
// task table beside a bare atomic write of the same bytes ("ratio" is the
// first over the second), and the start-up read of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  return dir ? fs::path(dir) : fs::path();
}

void fill_checkouts(local_harness::LocalHarnessState& state, int count) {
  auto roots = state.repo_roots.lock();
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "owner-%d/repository-%d", i % 997, i);
    (**roots)[name] = fs::path("/home/user/src/checkouts") / name;
  }
}

void BM_TaskFileWrite(benchmark::State& state) {
  fs::path dir = bench_dir();
  if (dir.empty()) return state.SkipWithError("no temporary folder");
  fs::path file = dir / "local-harness.json";
  local_harness::LocalHarnessState harness;
  fill_checkouts(harness, static_cast<int>(state.range(0)));
  double task_file_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto written = harness.persist_at(file);
    auto t1 = Clock::now();
    if (!written) return state.SkipWithError(written.error().c_str());
    state.PauseTiming();
    auto bytes = files::read_regular(file);
    auto t2 = Clock::now();
    if (!bytes || !files::write_atomic(dir / "bare.json", *bytes)) return state.SkipWithError("bare write failed");
    bare_s += std::chrono::duration<double>(Clock::now() - t2).count();
    task_file_s += std::chrono::duration<double>(t1 - t0).count();
    state.SetLabel(std::to_string(bytes->size() / 1024) + " KiB");
    state.ResumeTiming();
  }
  state.counters["bare_ms"] = benchmark::Counter(bare_s * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(bare_s > 0 ? task_file_s / bare_s : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_TaskFileWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TaskFileRestore(benchmark::State& state) {
  fs::path dir = bench_dir();
  if (dir.empty()) return state.SkipWithError("no temporary folder");
  fs::path file = dir / "local-harness.json";
  {
    local_harness::LocalHarnessState harness;
    fill_checkouts(harness, static_cast<int>(state.range(0)));
    if (auto written = harness.persist_at(file); !written) return state.SkipWithError(written.error().c_str());
  }
  for (auto _ : state) {
    local_harness::LocalHarnessState harness;
    auto restored = harness.restore_at(file);
    if (!restored) return state.SkipWithError(restored.error().c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_TaskFileRestore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
