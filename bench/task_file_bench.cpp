// The task file with many remembered checkouts, and with many tasks: a whole
// write through the task table beside a bare atomic write of the same bytes
// ("ratio" is the first over the second; target: at most 1.5; "text_ms" is
// the share that puts the text together, the rest is the write), and the
// start-up read of the same file ("us_per_entry": the same at every size
// when the read is linear in the entries).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  return dir ? fs::path(dir) : fs::path();
}

// A virtual machine can charge tens of microseconds for the first touch of
// each page the process takes from the system, which at 100,000 tasks
// outweighs the work itself (and is not what a bare write pays, whose bytes
// are already in memory). While one is alive, freed memory stays in the
// process; after a warm-up run the figures are the work's own.
struct KeepFreedMemory {
  KeepFreedMemory() {
    ::mallopt(M_TRIM_THRESHOLD, INT32_MAX);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  ~KeepFreedMemory() {  // the defaults again
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  }
};

void fill_checkouts(local_harness::LocalHarnessState& state, int count) {
  auto roots = state.repo_roots.lock();
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "owner-%d/repository-%d", i % 997, i);
    (**roots)[name] = fs::path("/home/user/src/checkouts") / name;
  }
}

// Tasks as a Mission leaves them: bound to an attempt, with a command, a
// recorded process and the resources they asked for.
void fill_tasks(local_harness::LocalHarnessState& state, int count) {
  for (int i = 0; i < count; ++i) {
    local_harness::PersistedTask t;
    t.task_id = "task-" + std::to_string(i);
    t.repo_full_name = "owner-" + std::to_string(i % 997) + "/repository-" + std::to_string(i % 4999);
    t.repo_root = "/home/user/src/checkouts/" + t.repo_full_name;
    t.worktree_path = "/home/user/.local/share/tessivar/managed-worktrees/" + t.task_id;
    t.branch = "tessivar/" + t.task_id;
    t.base_sha = std::string(40, 'a' + static_cast<char>(i % 6));
    t.execution_binding =
        local_harness::LocalExecutionBindingV1{1, "attempt-" + std::to_string(i), "plan-revision-" + std::to_string(i),
                                               "sha256:" + std::string(64, 'c'), static_cast<uint64_t>(i)};
    t.execution_mode = local_harness::LocalExecutionMode::Artifact;
    t.port = static_cast<uint16_t>(4000 + i % 20000);
    t.command =
        "claude --print --output-format stream-json \"Fix the failing test in module " + std::to_string(i) + "\"";
    t.pid = static_cast<uint32_t>(10000 + i);
    t.exit_status = i % 7 ? std::optional<int32_t>() : std::optional<int32_t>(0);
    t.resource_needs = {"database", "browser"};
    t.pid_start_time = static_cast<uint64_t>(1234567 + i);
    (void)state.insert_task(std::make_unique<local_harness::LocalTask>(std::move(t)));
  }
}

void write_beside_bare(benchmark::State& state, local_harness::LocalHarnessState& harness) {
  fs::path dir = bench_dir();
  if (dir.empty()) return state.SkipWithError("no temporary folder");
  fs::path file = dir / "local-harness.json";
  KeepFreedMemory kept;
  (void)harness.persist_at(file);  // the warm-up
  double task_file_s = 0, bare_s = 0, text_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto written = harness.persist_at(file);
    auto t1 = Clock::now();
    if (!written) return state.SkipWithError(written.error().c_str());
    state.PauseTiming();
    // Before the bytes are read back, so that the text takes the memory the
    // write just gave back, as the timed write's text did.
    if (!harness.task_file_text()) return state.SkipWithError("no text");
    text_s += std::chrono::duration<double>(Clock::now() - t1).count();
    auto bytes = files::read_regular(file);
    auto t2 = Clock::now();
    if (!bytes || !files::write_atomic(dir / "bare.json", *bytes)) return state.SkipWithError("bare write failed");
    bare_s += std::chrono::duration<double>(Clock::now() - t2).count();
    task_file_s += std::chrono::duration<double>(t1 - t0).count();
    state.SetLabel(std::to_string(bytes->size() / 1024) + " KiB");
    state.ResumeTiming();
  }
  state.counters["bare_ms"] = benchmark::Counter(bare_s * 1000 / static_cast<double>(state.iterations()));
  state.counters["text_ms"] = benchmark::Counter(text_s * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(bare_s > 0 ? task_file_s / bare_s : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_TaskFileWrite(benchmark::State& state) {
  local_harness::LocalHarnessState harness;
  fill_checkouts(harness, static_cast<int>(state.range(0)));
  write_beside_bare(state, harness);
}
BENCHMARK(BM_TaskFileWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TaskFileWriteTasks(benchmark::State& state) {
  local_harness::LocalHarnessState harness;
  fill_tasks(harness, static_cast<int>(state.range(0)));
  write_beside_bare(state, harness);
}
BENCHMARK(BM_TaskFileWriteTasks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void restore(benchmark::State& state, void (*fill)(local_harness::LocalHarnessState&, int)) {
  fs::path dir = bench_dir();
  if (dir.empty()) return state.SkipWithError("no temporary folder");
  fs::path file = dir / "local-harness.json";
  {
    local_harness::LocalHarnessState harness;
    fill(harness, static_cast<int>(state.range(0)));
    if (auto written = harness.persist_at(file); !written) return state.SkipWithError(written.error().c_str());
  }
  KeepFreedMemory kept;
  {
    local_harness::LocalHarnessState warm;
    (void)warm.restore_at(file);
  }
  double restore_s = 0;
  for (auto _ : state) {
    local_harness::LocalHarnessState harness;
    auto t0 = Clock::now();
    auto restored = harness.restore_at(file);
    restore_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!restored) return state.SkipWithError(restored.error().c_str());
  }
  state.counters["us_per_entry"] = benchmark::Counter(restore_s * 1e6 / static_cast<double>(state.iterations()) /
                                                      static_cast<double>(state.range(0)));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_TaskFileRestore(benchmark::State& state) { restore(state, fill_checkouts); }
BENCHMARK(BM_TaskFileRestore)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TaskFileRestoreTasks(benchmark::State& state) { restore(state, fill_tasks); }
BENCHMARK(BM_TaskFileRestoreTasks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
