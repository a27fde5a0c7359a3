/*
 * Measures what the proof batch adds to a dozen trivial commands by timing it against shells
 * spawned directly. One temporary worktree, task and admission serve the whole run, while each
 * iteration registers a new control, hands it over to the batch, then times the shells and adds
 * both durations to the comparison.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"
#include "hand_comparison.hpp"
#include "local_harness/proofs/proof_batch.hpp"
#include "local_harness/runtime/mission_argv.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A batch of 12 `true` commands (the machine facts left out: the batch
// itself) beside 12 spawn-and-wait runs of `/bin/sh -c true`, taken in
// turns. "hand_ms" is the hand-run dozen and "ratio" the batch over it.
void BM_ProofBatch12True(benchmark::State& state) {
  // The process id keeps benchmark processes running at the same time out of each other's folder.
  fs::path wt = *files::private_temp_base() / ("bench-proof-batch-" + std::to_string(::getpid()));
  fs::create_directories(wt);
  local_harness::PersistedTask saved;
  saved.task_id = "bench";
  saved.repo_full_name = "o/r";
  saved.repo_root = wt;
  saved.worktree_path = wt;
  saved.branch = "b";
  auto task = std::make_shared<local_harness::LocalTask>(saved);
  local_harness::ProofAdmission admission;
  std::string path = local_harness::path_with_dirs_first({});
  bench_support::HandComparison comparison(state);
  for (auto _ : state) {
    // Taken before registration, so the cost of registering counts towards the batch.
    auto start = Clock::now();
    auto registration = local_harness::register_proof_control(task);
    if (!registration) state.SkipWithError(registration.error().c_str());
    auto done = local_harness::run_registered_proof_batch(local_harness::ProofBatch{
        std::vector<std::string>(12, "true"), path, std::chrono::milliseconds(600000),
        std::chrono::milliseconds(1800000), start, task, &admission, std::move(*registration)});
    double ours = bench_support::seconds_since(start);
    // The count matters as well: a batch with fewer outcomes did less work than the twelve shells
    // it is compared with.
    if (!done || done->outcomes.size() != 12) state.SkipWithError("batch failed");

    start = Clock::now();
    // Each child is waited for before the next starts, so the twelve never overlap.
    for (int i = 0; i < 12; ++i) {
      proc::Command cmd("/bin/sh", {"-c", "true"});
      cmd.cwd = wt;
      cmd.env = proc::inherit_env({"PATH"});
      auto child = proc::spawn(cmd);
      if (!child || !child->wait()) state.SkipWithError("spawn failed");
    }
    comparison.add(ours, bench_support::seconds_since(start));
  }
  std::error_code ec;
  fs::remove_all(wt, ec);
  comparison.report();
}
BENCHMARK(BM_ProofBatch12True)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
