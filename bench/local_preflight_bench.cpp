// The dispatch preflight of a task whose pinned Node.js is the one on PATH,
// beside the floor of that work run directly in the same iteration: one
// `node --version` and one `df -Pk` ("ratio" is the preflight's time over
// the floor's; the target is at most 1.5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/process.hpp"
#include "local_harness/proofs/local_preflight.hpp"
#include "local_harness/proofs/toolchain_pins.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "toolchain/prefixes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives the program's standard output, or nothing when the run yields no result within its 30
// seconds or the exit status is not success. The environment is taken afresh at each call, so
// calls made after the setenv lines below run with the changed PATH.
std::optional<std::string> run_out(const std::string& program, std::vector<std::string> args) {
  proc::Command cmd(program, std::move(args));
  cmd.env = proc::current_env();
  auto out = proc::run(std::move(cmd), std::chrono::seconds(30));
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

void BM_DispatchPreflightExactNodeOnPath(benchmark::State& state) {
  const fs::path node = "/usr/bin/node";
  auto printed = run_out(node, {"--version"});
  // The pin is taken from the installed node rather than written here, so the preflight meets an
  // exact match whatever version the machine has.
  auto version = printed ? local_harness::normalized_version_text(*printed) : std::nullopt;
  // Leaves before the environment or the disk is touched, so there is nothing to put back.
  if (!version) return state.SkipWithError("no node on /usr/bin");

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  // Copied into a string because the setenv of PATH below may invalidate the pointer getenv
  // returned.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (base / "home/.local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  ::unsetenv("NVM_DIR");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  fs::create_directories(base / "run");
  // An empty list is a value of its own here, distinct from the std::nullopt passed at the end.
  toolchain::set_toolchain_prefixes(std::vector<fs::path>{});

  local_harness::PersistedTask saved;
  saved.task_id = "bench";
  saved.repo_full_name = "o/r";
  saved.repo_root = base / "repo";
  saved.worktree_path = base / "worktree";
  saved.branch = "b";
  saved.managed_repository = true;
  fs::create_directories(saved.worktree_path);
  std::ofstream(saved.worktree_path / ".nvmrc") << *version << "\n";
  local_harness::LocalHarnessState harness;
  (void)harness.insert_task(std::make_unique<local_harness::LocalTask>(saved));
  // Falls back to the temporary folder, so df below always has a path to report on.
  const fs::path managed = local_harness::app_data_subdir("managed-worktrees").value_or(base);

  double preflight_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto result = local_harness::preflight_local_dispatch(harness, "bench", {});
    auto t1 = Clock::now();
    // Breaks rather than returns, so the prefixes, PATH and the temporary folder are still
    // restored or removed after the loop.
    if (!result.ready) {
      state.SkipWithError(result.hold->reason.c_str());
      break;
    }
    // Keeps the floor's two commands out of the time the library reports; t2 and t3 measure them
    // by the benchmark's own clock.
    state.PauseTiming();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(run_out(node, {"--version"}));
    benchmark::DoNotOptimize(run_out("/bin/df", {"-Pk", managed.string()}));
    auto t3 = Clock::now();
    state.ResumeTiming();
    preflight_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["floor_ms"] = benchmark::Counter(floor_s * 1000 / double(state.iterations()));
  // A ratio of sums, which equals the ratio of the means. With 20 iterations, 0.9 s of preflight
  // and 0.6 s of floor give a floor_ms of 30 and a ratio of 1.5.
  state.counters["ratio"] = benchmark::Counter(floor_s > 0 ? preflight_s / floor_s : 0);

  toolchain::set_toolchain_prefixes(std::nullopt);
  ::setenv("PATH", saved_path.c_str(), 1);
  std::error_code ec;
  fs::remove_all(base, ec);
}
BENCHMARK(BM_DispatchPreflightExactNodeOnPath)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
