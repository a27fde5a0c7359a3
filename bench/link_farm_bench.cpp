#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "hand_comparison.hpp"
#include "local_harness/proofs/link_farm.hpp"

namespace {

namespace fs = std::filesystem;

// A checkout of 100 workspace packages whose "node_modules" each hold 50
// links into the store and 2 small files, made once.
struct Workspace {
  fs::path base;
  fs::path checkout;
  int next = 0;

  Workspace() {
    base = *files::private_temp_base() / ("bench-link-farm-" + std::to_string(::getpid()));
    checkout = base / "checkout";
    fs::create_directories(checkout / "node_modules" / ".pnpm");
    std::ofstream(checkout / "package.json") << "{}";
    for (int p = 0; p < 100; ++p) {
      fs::path modules = checkout / "packages" / ("p" + std::to_string(p)) / "node_modules";
      fs::create_directories(modules);
      std::ofstream(modules.parent_path() / "package.json") << "{}";
      for (int l = 0; l < 50; ++l)
        fs::create_symlink("../../../node_modules/.pnpm/dep" + std::to_string(l) + "@1.0.0/node_modules/dep",
                           modules / ("dep" + std::to_string(l)));
      std::ofstream(modules / ".modules.yaml") << "layoutVersion: 5\n";
      std::ofstream(modules / ".package-lock.json") << "{\"name\":\"p\"}\n";
    }
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // An empty worktree with the same packages (their package.json only).
  fs::path fresh_worktree() {
    fs::path wt = base / ("wt" + std::to_string(next++));
    for (int p = 0; p < 100; ++p) {
      fs::path dir = wt / "packages" / ("p" + std::to_string(p));
      fs::create_directories(dir);
      std::ofstream(dir / "package.json") << "{}";
    }
    return wt;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// `cp -a` of every package's node_modules into the worktree.
void copy_by_hand(const Workspace& w, const fs::path& wt) {
  std::string script;
  for (int p = 0; p < 100; ++p) {
    std::string rel = "packages/p" + std::to_string(p) + "/node_modules";
    script += "cp -a '" + (w.checkout / rel).string() + "' '" + (wt / rel).string() + "' && ";
  }
  script += "true";
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.env = proc::inherit_env({"PATH"});
  auto out = proc::run(std::move(cmd), std::chrono::minutes(5));
  if (!out || !out->status.success()) throw std::runtime_error("cp -a failed");
}

// The farm of 100 packages beside `cp -a` of the same trees, taken in turns.
// "hand_ms" is the copy by hand and "ratio" the farm's time over it.
void BM_LinkFarm100Packages(benchmark::State& state) {
  using bench_support::Clock;
  using bench_support::seconds_since;
  auto& w = workspace();
  bench_support::HandComparison comparison(state);
  for (auto _ : state) {
    fs::path wt = w.fresh_worktree();
    auto start = Clock::now();
    auto done = local_harness::attach_verified_node_modules(w.checkout, wt);
    double ours = seconds_since(start);
    if (!done) state.SkipWithError(done.error().reason.c_str());
    fs::remove_all(wt);

    fs::path hand = w.fresh_worktree();
    start = Clock::now();
    copy_by_hand(w, hand);
    double by_hand = seconds_since(start);
    fs::remove_all(hand);

    comparison.add(ours, by_hand);
  }
  comparison.report();
}
BENCHMARK(BM_LinkFarm100Packages)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
