#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "local_harness/worktrees/task_workspace.hpp"

namespace {

namespace fs = std::filesystem;

void run_git(const fs::path& dir, std::vector<std::string> args) {
  proc::Command cmd("/usr/bin/git", std::move(args));
  cmd.cwd = dir;
  cmd.env = proc::inherit_env({"HOME", "PATH"});
  auto out = proc::run(std::move(cmd), std::chrono::minutes(5));
  if (!out || !out->status.success()) throw std::runtime_error("git failed in " + dir.string());
}

// A checkout of 20,000 files in 200 folders, with a bare remote as origin
// and a task branch, made once for every benchmark of this file.
struct LargeRepository {
  fs::path base;
  fs::path checkout;
  fs::path workspaces;
  int next = 0;

  LargeRepository() {
    base = *files::private_temp_base() / ("bench-workspace-" + std::to_string(::getpid()));
    checkout = base / "src" / "app";
    workspaces = base / "src" / ".tessivar-worktrees" / "app";
    fs::create_directories(checkout);
    fs::create_directories(workspaces);
    run_git(base, {"init", "-q", "--bare", "-b", "main", (base / "remote.git").string()});
    run_git(checkout, {"init", "-q", "-b", "main"});
    for (int d = 0; d < 200; ++d) {
      fs::path dir = checkout / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f)
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "content " << d << " " << f << "\n";
    }
    run_git(checkout, {"add", "-A"});
    run_git(checkout, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "files"});
    run_git(checkout, {"remote", "add", "origin", (base / "remote.git").string()});
    run_git(checkout, {"branch", "tessivar-local-bench"});
  }
  ~LargeRepository() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path fresh_workspace() { return workspaces / ("t" + std::to_string(next++)); }
};

LargeRepository& repository() {
  static LargeRepository repo;
  return repo;
}

void hand_clone(const LargeRepository& repo, const fs::path& ws) {
  run_git(repo.workspaces, {"clone", "-q", "--shared", "--no-checkout", repo.checkout.string(), ws.string()});
  run_git(ws, {"checkout", "-q", "--force", "tessivar-local-bench"});
}

// Workspace creation beside the same clone and checkout run by hand, taken
// in turns so that both see the same cache and load. The time reported is
// ours; "hand_ms" is the hand-run pair and "ratio" ours over it.
void BM_CreateTaskWorkspace20k(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& repo = repository();
  // One untimed round warms the page cache for both.
  fs::path warm = repo.fresh_workspace();
  hand_clone(repo, warm);
  fs::remove_all(warm);
  double ours_total = 0, hand_total = 0;
  for (auto _ : state) {
    fs::path ws = repo.fresh_workspace();
    auto start = Clock::now();
    auto made = local_harness::create_task_workspace(repo.checkout, ws, "tessivar-local-bench", std::nullopt);
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!made) state.SkipWithError(made.error().c_str());
    fs::remove_all(ws);

    fs::path hand = repo.fresh_workspace();
    start = Clock::now();
    hand_clone(repo, hand);
    double by_hand = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove_all(hand);

    state.SetIterationTime(ours);
    ours_total += ours;
    hand_total += by_hand;
  }
  state.counters["hand_ms"] = benchmark::Counter(hand_total * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(hand_total > 0 ? ours_total / hand_total : 0);
}
BENCHMARK(BM_CreateTaskWorkspace20k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

}  // namespace
