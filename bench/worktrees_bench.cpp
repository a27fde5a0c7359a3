#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "hand_comparison.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/prepare_worktree.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"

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

// A checkout of `folders` * 100 files of 4 KiB in `folders` folders (5,000
// files, 20 MB, by default) whose origin is https://github.com/o/r with
// origin/main already known, so that preparation needs no network. The
// application data folder is the benchmark's own.
struct PrepareRepository {
  fs::path base;
  fs::path checkout;
  local_harness::LocalHarnessState state;
  int next = 0;

  explicit PrepareRepository(int folders = 50) {
    base = *files::private_temp_base() /
           ("bench-prepare-" + std::to_string(::getpid()) + "-" + std::to_string(folders));
    checkout = base / "src" / "app";
    fs::create_directories(checkout);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    run_git(checkout, {"init", "-q", "-b", "main"});
    const std::string block(4096, 'x');
    for (int d = 0; d < folders; ++d) {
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

// The roads that follow an agent's run in an ordinary 4,000-file checkout,
// one after the other on a fresh task each round: the checkpoint build
// (with its upload taken as done), the durable mark and finalization with
// "prepare", over 40 changed and 10 new files. The time reported is the wall
// time of the three; "build_cpu_ms", "mark_cpu_ms" and "finalize_cpu_ms" are
// each road's CPU, the gits it starts included, "cpu_ms" their sum and
// "own_cpu_ms" this process's share of it (the figures to hold against
// those of earlier commits, built from the same source there), and "gits"
// the git processes the three start, counted in one more round through a
// git that notes its starts.
void BM_BuildMarkFinalize4k(benchmark::State& state) {
  using bench_support::Clock;
  using bench_support::cpu_seconds;
  using bench_support::seconds_since;
  static PrepareRepository repo(40);
  const local_harness::LocalExecutionBindingV1 binding{1, "attempt", "plan", std::string(64, 'd'), 1};
  // A git first on PATH that notes each start in `starts`.
  const fs::path counting = repo.base / "counting-git";
  const fs::path starts = repo.base / "git-starts";
  fs::create_directories(counting);
  std::ofstream(counting / "git") << "#!/bin/sh\necho >> '" << starts.string() << "'\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(counting / "git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string plain_path = path ? path : "";
  // One task's roads, adding each road's CPU to `cpu`, with the noting git
  // while they run when `count`; answers the first refusal.
  double own = 0;
  const auto roads = [&](std::array<double, 3>& cpu, std::array<double, 3>& wall, bool count) -> Status {
    auto in = repo.input();
    in.execution_binding = binding;
    auto made = local_harness::prepare_worktree(repo.state, in);
    if (!made) return fail(made.error());
    auto task = *repo.state.get_task(made->task_id);
    **task->exit_status.lock() = 0;
    for (int i = 0; i < 40; ++i)
      std::ofstream(made->worktree_path / ("dir" + std::to_string(i)) / "file7.txt", std::ios::app) << "changed\n";
    for (int i = 0; i < 10; ++i) std::ofstream(made->worktree_path / ("new" + std::to_string(i) + ".txt")) << i << "\n";
    if (count) ::setenv("PATH", (counting.string() + ":" + plain_path).c_str(), 1);

    const double own_before = bench_support::cpu_seconds_of(RUSAGE_SELF);
    double before = cpu_seconds();
    auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(repo.state, made->task_id);
    cpu[0] += cpu_seconds() - before;
    wall[0] += seconds_since(start);
    if (!draft) return fail(draft.error());
    (**task->pending_checkpoint_artifacts.lock())[draft->artifact_digest].uploaded = true;
    before = cpu_seconds();
    start = Clock::now();
    auto marked = local_harness::mark_durable_checkpoint(
        repo.state, {made->task_id, std::string(36, '0'), draft->artifact_digest, draft->head_sha,
                     draft->snapshot_commit_sha, true});
    cpu[1] += cpu_seconds() - before;
    wall[1] += seconds_since(start);
    if (!marked) return fail(marked.error());
    local_harness::FinalizeWorktreeInput finalize;
    finalize.task_id = made->task_id;
    finalize.execution_binding = binding;
    finalize.commit_identity = local_harness::GitHubCommitIdentity{12345, "octo-cat"};
    finalize.action = local_harness::FinalizeWorktreeAction::Prepare;
    before = cpu_seconds();
    start = Clock::now();
    auto finalized = local_harness::finalize_worktree(repo.state, finalize);
    cpu[2] += cpu_seconds() - before;
    wall[2] += seconds_since(start);
    own += bench_support::cpu_seconds_of(RUSAGE_SELF) - own_before;
    ::setenv("PATH", plain_path.c_str(), 1);
    if (!finalized) return fail(finalized.error());
    repo.forget(*made);
    return {};
  };
  std::array<double, 3> cpu{};
  std::array<double, 3> wall{};
  for (auto _ : state) {
    const double before = wall[0] + wall[1] + wall[2];
    auto done = roads(cpu, wall, false);
    state.SetIterationTime(wall[0] + wall[1] + wall[2] - before);
    if (!done) return state.SkipWithError(done.error().c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_cpu_ms"] = benchmark::Counter(cpu[0] * 1000 / n);
  state.counters["mark_cpu_ms"] = benchmark::Counter(cpu[1] * 1000 / n);
  state.counters["finalize_cpu_ms"] = benchmark::Counter(cpu[2] * 1000 / n);
  state.counters["cpu_ms"] = benchmark::Counter((cpu[0] + cpu[1] + cpu[2]) * 1000 / n);
  state.counters["own_cpu_ms"] = benchmark::Counter(own * 1000 / n);
  std::array<double, 3> uncounted{};
  fs::remove(starts);
  if (auto counted = roads(uncounted, uncounted, true); !counted) return state.SkipWithError(counted.error().c_str());
  std::ifstream lines(starts);
  double gits = 0;
  for (std::string line; std::getline(lines, line);) ++gits;
  state.counters["gits"] = benchmark::Counter(gits);
}
BENCHMARK(BM_BuildMarkFinalize4k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// The three roads that end a task (the checkpoint build, finalization with
// push to a local bare remote, and the removal on its proof) in a
// 5,000-file checkout whose workspace keeps `range(0)` empty repositories
// below .git/modules, as an agent makes them in seconds; the argument 0 is
// the same workspace without them, the figure to hold the others against.
// The time reported is the wall time of the three; "build_ms",
// "finalize_ms" and "remove_ms" are each road's.
void BM_RoadsBesideKeptRepositories(benchmark::State& state) {
  using bench_support::Clock;
  using bench_support::seconds_since;
  static PrepareRepository repo(50);
  const fs::path remote = repo.base / "srv" / "o" / "r";
  const fs::path home = repo.base / "home";
  if (!fs::exists(remote)) {
    fs::create_directories(remote);
    fs::create_directories(home);
    run_git(remote, {"init", "-q", "--bare", "-b", "main"});
    std::ofstream(home / ".gitconfig") << "[url \"" << (repo.base / "srv").string()
                                       << "/\"]\n\tinsteadOf = https://github.com/\n";
  }
  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const local_harness::LocalExecutionBindingV1 binding{1, "attempt", "plan", std::string(64, 'd'), 1};
  std::array<double, 3> wall{};
  for (auto _ : state) {
    auto in = repo.input();
    in.execution_binding = binding;
    auto made = local_harness::prepare_worktree(repo.state, in);
    if (!made) return state.SkipWithError(made.error().c_str());
    auto task = *repo.state.get_task(made->task_id);
    **task->exit_status.lock() = 0;
    // The push's guard wants the attempt's lease; the removal, one revoked.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (auto leased = local_harness::write_local_custody_lease_file(*task, now.count() + 3600, binding); !leased)
      return state.SkipWithError(leased.error().c_str());
    for (int i = 0; i < 10; ++i)
      std::ofstream(made->worktree_path / ("dir" + std::to_string(i)) / "file7.txt", std::ios::app) << "changed\n";
    for (int64_t i = 0; i < state.range(0); ++i) {
      const fs::path dir = made->worktree_path / ".git" / "modules" / ("m" + std::to_string(i));
      fs::create_directories(dir / "objects");
      fs::create_directories(dir / "refs" / "heads");
      std::ofstream(dir / "HEAD") << "ref: refs/heads/main\n";
    }
    const double before = wall[0] + wall[1] + wall[2];
    auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(repo.state, made->task_id);
    wall[0] += seconds_since(start);
    if (!draft) return state.SkipWithError(draft.error().c_str());
    local_harness::FinalizeWorktreeInput finalize;
    finalize.task_id = made->task_id;
    finalize.execution_binding = binding;
    finalize.commit_identity = local_harness::GitHubCommitIdentity{12345, "octo-cat"};
    finalize.action = local_harness::FinalizeWorktreeAction::Push;
    start = Clock::now();
    auto finalized = local_harness::finalize_worktree(repo.state, finalize);
    wall[1] += seconds_since(start);
    if (!finalized) return state.SkipWithError(finalized.error().c_str());
    if (auto revoked = local_harness::write_local_custody_lease_file(*task, 0, binding); !revoked)
      return state.SkipWithError(revoked.error().c_str());
    local_harness::RemoveLocalWorktreeInput removal;
    removal.task_id = made->task_id;
    start = Clock::now();
    auto removed = local_harness::remove_local_worktree(repo.state, removal);
    wall[2] += seconds_since(start);
    if (!removed) return state.SkipWithError(removed.error().c_str());
    state.SetIterationTime(wall[0] + wall[1] + wall[2] - before);
  }
  ::setenv("HOME", kept_home.c_str(), 1);
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = benchmark::Counter(wall[0] * 1000 / n);
  state.counters["finalize_ms"] = benchmark::Counter(wall[1] * 1000 / n);
  state.counters["remove_ms"] = benchmark::Counter(wall[2] * 1000 / n);
}
BENCHMARK(BM_RoadsBesideKeptRepositories)
    ->Arg(0)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace
