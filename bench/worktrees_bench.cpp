#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "hand_comparison.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/prepare_worktree.hpp"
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
  using bench_support::Clock;
  using bench_support::seconds_since;
  auto& repo = repository();
  // One untimed round warms the page cache for both.
  fs::path warm = repo.fresh_workspace();
  hand_clone(repo, warm);
  fs::remove_all(warm);
  bench_support::HandComparison comparison(state);
  for (auto _ : state) {
    fs::path ws = repo.fresh_workspace();
    auto start = Clock::now();
    auto made = local_harness::create_task_workspace(repo.checkout, ws, "tessivar-local-bench", std::nullopt);
    double ours = seconds_since(start);
    if (!made) state.SkipWithError(made.error().c_str());
    fs::remove_all(ws);

    fs::path hand = repo.fresh_workspace();
    start = Clock::now();
    hand_clone(repo, hand);
    double by_hand = seconds_since(start);
    fs::remove_all(hand);

    comparison.add(ours, by_hand);
  }
  comparison.report();
}
BENCHMARK(BM_CreateTaskWorkspace20k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// A checkout of 5,000 files of 4 KiB (20 MB) in 50 folders whose origin is
// https://github.com/o/r with origin/main already known, so that preparation
// needs no network. The application data folder is the benchmark's own.
struct PrepareRepository {
  fs::path base;
  fs::path checkout;
  local_harness::LocalHarnessState state;
  int next = 0;

  PrepareRepository() {
    base = *files::private_temp_base() / ("bench-prepare-" + std::to_string(::getpid()));
    checkout = base / "src" / "app";
    fs::create_directories(checkout);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    run_git(checkout, {"init", "-q", "-b", "main"});
    const std::string block(4096, 'x');
    for (int d = 0; d < 50; ++d) {
      fs::path dir = checkout / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << d << f << block;
    }
    run_git(checkout, {"add", "-A"});
    run_git(checkout, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "files"});
    run_git(checkout, {"remote", "add", "origin", "https://github.com/o/r"});
    run_git(checkout, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    (*state.repo_roots.lock())->emplace("o/r", checkout);
  }
  ~PrepareRepository() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  local_harness::PrepareWorktreeInput input() {
    local_harness::PrepareWorktreeInput in;
    in.repo_full_name = "o/r";
    in.task_id = "p" + std::to_string(next++);
    in.execution_binding = local_harness::LocalExecutionBindingV1{1, "attempt", "plan", std::string(64, 'd'), 1};
    in.execution_mode = local_harness::LocalExecutionMode::Artifact;
    return in;
  }
  // Undoes a preparation: task, port, workspace and branch.
  void forget(const local_harness::WorktreeInfo& info) {
    (void)state.remove_task(info.task_id);
    state.release_port(info.port);
    (void)local_harness::remove_worktree(info.repo_root, info.worktree_path);
    run_git(checkout, {"branch", "-q", "-D", info.branch});
  }
};

// A whole preparation of a new task (admission, base resolution, branch,
// clone and checkout, hook, port, task file) beside the clone and checkout
// run by hand, in turns. The time reported is ours; "hand_ms" is the
// hand-run pair and "ratio" ours over it.
void BM_PrepareWorktree5k(benchmark::State& state) {
  using bench_support::Clock;
  using bench_support::seconds_since;
  static PrepareRepository repo;
  const fs::path hand_parent = repo.base / "hand";
  fs::create_directories(hand_parent);
  auto by_hand = [&](int n) {
    const fs::path ws = hand_parent / ("h" + std::to_string(n));
    auto start = Clock::now();
    run_git(hand_parent, {"clone", "-q", "--shared", "--no-checkout", repo.checkout.string(), ws.string()});
    run_git(ws, {"checkout", "-q", "--force", "main"});
    double took = seconds_since(start);
    fs::remove_all(ws);
    return took;
  };
  by_hand(-1);  // warms the page cache
  bench_support::HandComparison comparison(state);
  int n = 0;
  for (auto _ : state) {
    auto in = repo.input();
    auto start = Clock::now();
    auto made = local_harness::prepare_worktree(repo.state, in);
    double ours = seconds_since(start);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    repo.forget(*made);
    comparison.add(ours, by_hand(n++));
  }
  comparison.report();
}
BENCHMARK(BM_PrepareWorktree5k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

}  // namespace
