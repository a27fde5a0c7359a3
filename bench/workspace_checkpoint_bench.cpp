// Workspace checkpoints. The build over a 5,000-file repository with 500
// changed and 50 new files, beside plain git doing the same work by hand in
// turns (read-tree, one add of the same paths, write-tree, commit-tree,
// bundle create): counter "ratio" is ours over theirs (target: at most 1.5).
// Counter "ratio_required" adds to the hand run what it skips but any run
// doing the same job must also do: learn HEAD (the parent), take the state
// digest's diff and untracked listing (a complete checkpoint carries that
// digest), hash the bundle (its name is its digest) and delete the ref it
// bundled.
// BM_BuildWorkspaceCheckpoint5kIgnored is the same beside an ignored
// node_modules of 150,000 files in 15,000 folders, where git opens nothing:
// the build should not grow with it (its "ratio" near the plain case's).
// BM_LookAtWorkTree100k is the look for places git cannot see (the one
// every listing road takes first, with the index listing the road loads in
// any case) over 100,000 tracked files in 5,000 folders with 50 changed and
// 50 new files: counter "cpu_ms" is the CPU it costs, the gits it starts
// included, per look.
// BM_MarkDurableCheckpoint100k is the mark that an uploaded checkpoint holds
// the whole workspace, on the same repository: the guard, HEAD and the
// workspace-state digest (the look, then git's diff and untracked listing),
// and the task table it writes. Its time is the wall time of one mark and
// "cpu_ms" the CPU, the gits it starts included.
// BM_BuildWorkspaceCheckpointBinary200M is the build over 20 tracked binary
// files of 10 MB each, all rewritten: each is left out as unscannable, and
// the build should spend nothing on their content. Its time is the wall
// time of one build (the agent stays paused all the while) and "cpu_ms" the
// CPU, the gits it starts included; "binary_diff_cpu_ms" is the CPU of the
// binary diff of the same changes by hand, which the state digest of a
// complete checkpoint would need.
// BM_BuildWorkspaceCheckpoint100kIgnoreFiles is a complete build over the
// 100,000 tracked files with 500 ordinary .gitignore files among their
// folders: "cpu_ms" is the CPU of one build, the gits it starts included,
// "peak_mb" the peak resident memory of this process during it and
// "peak_above_mb" how far that rises above what it held before; the
// figures to hold against those of earlier commits (built from the same
// source there).
// BM_RunawayPatternRoads/N times the build, the durable mark and the
// removal (each refusing) of a small workspace that holds what git would
// read at runaway cost, shape N as the label names it: "build_ms",
// "mark_ms", "removal_ms" are each road's wall time, "cpu_ms" the CPU of
// all three, the gits they start included (target: every road within a few
// seconds, far from git's 120 s).
// BM_BuildWorkspaceCheckpointKernelStyle70k is the build over a kernel-style
// tree of 70,000 tracked sources in 1,000 folders, each with its own
// .gitignore, holding 1,000 new sources in four folders, 50 edits and 40,000
// ignored objects, beside plain git making the same snapshot and bundle
// there (the index copied, everything added, write-tree, commit-tree, the
// binary diff, the bundle): "ratio" is ours over plain git's (target: at
// most 2); "bundle_sparse_ms" and "bundle_dense_ms" the bundle alone with
// git's sparse tree walk on and off.
// The content scan of 1 MiB of text beside SHA-256 of the same bytes: the
// reporter's "CheckpointScan" line (target: the scan at most 2x slower).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "hand_comparison.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkpoint_candidates.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::cpu_seconds;

std::string run_git(const fs::path& dir, std::vector<std::string> args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  proc::Command cmd("/usr/bin/git", std::move(args));
  cmd.cwd = dir;
  cmd.env = proc::inherit_env({"HOME", "PATH"});
  for (const auto& [key, value] : env) cmd.set_env(key, value);
  auto out = proc::run(std::move(cmd), std::chrono::minutes(5));
  if (!out || !out->status.success()) throw std::runtime_error("git failed in " + dir.string());
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The task "bench" whose workspace is `ws`, on `base_sha`.
void insert_bench_task(local_harness::LocalHarnessState& state, const fs::path& ws, const std::string& base_sha) {
  local_harness::PersistedTask saved;
  saved.task_id = "bench";
  saved.repo_full_name = "o/r";
  saved.repo_root = ws;
  saved.worktree_path = ws;
  saved.branch = "main";
  saved.base_sha = base_sha;
  (void)state.insert_task(std::make_unique<local_harness::LocalTask>(saved));
}

struct CheckpointRepository {
  fs::path base;
  fs::path ws;
  std::string head;
  std::string paths;  // the changed and new files, NUL-separated
  local_harness::LocalHarnessState state;

  // `ignored_folders` folders of ten files each in an ignored node_modules;
  // `large_file_store`: the repository has a large-file store of its own
  // (an empty ".git/lfs/objects"), as any that git-lfs has worked in.
  explicit CheckpointRepository(int ignored_folders = 0, bool large_file_store = false) {
    base = *files::private_temp_base() / ("bench-checkpoint-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(ignored_folders) + (large_file_store ? "-lfs" : ""));
    ws = base / "ws";
    fs::create_directories(ws);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    run_git(ws, {"init", "-q", "-b", "main"});
    if (large_file_store) fs::create_directories(ws / ".git" / "lfs" / "objects");
    const std::string block(1024, 'x');
    for (int d = 0; d < 50; ++d) {
      fs::create_directories(ws / ("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f)
        std::ofstream(ws / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << d << f << block;
    }
    std::ofstream(ws / ".gitignore") << "node_modules/\n";
    run_git(ws, {"add", "-A"});
    run_git(ws, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "files"});
    for (int d = 0; d < ignored_folders; ++d) {
      const fs::path folder = ws / "node_modules" / ("pkg" + std::to_string(d / 100)) / ("mod" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f) std::ofstream(folder / ("index" + std::to_string(f) + ".js")) << d << f << "\n";
    }
    head = run_git(ws, {"rev-parse", "HEAD"});
    for (int i = 0; i < 500; ++i) {
      const std::string path = "dir" + std::to_string(i / 10) + "/file" + std::to_string(i % 10 * 10) + ".txt";
      std::ofstream(ws / path, std::ios::app) << "changed " << i << "\n";
      paths += path + '\0';
    }
    fs::create_directories(ws / "new");
    for (int i = 0; i < 50; ++i) {
      const std::string path = "new/n" + std::to_string(i) + ".txt";
      std::ofstream(ws / path) << "new file " << i << block;
      paths += path + '\0';
    }
    std::ofstream(base / "paths", std::ios::binary) << paths;
    insert_bench_task(state, ws, head);
  }
  ~CheckpointRepository() { (void)files::remove_tree(base); }

  struct HandTimes {
    double acceptance;  // the commands the acceptance names
    double required;    // and the work they skip
  };

  HandTimes by_hand() {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"GIT_INDEX_FILE", (base / "hand.index").string()},
        {"GIT_AUTHOR_NAME", "C"},
        {"GIT_AUTHOR_EMAIL", "c@example.invalid"},
        {"GIT_COMMITTER_NAME", "C"},
        {"GIT_COMMITTER_EMAIL", "c@example.invalid"}};
    auto start = Clock::now();
    run_git(ws, {"read-tree", "HEAD"}, env);
    run_git(ws, {"add", "--all", "--pathspec-from-file=" + (base / "paths").string(), "--pathspec-file-nul"}, env);
    const std::string tree = run_git(ws, {"write-tree"}, env);
    const std::string commit = run_git(ws, {"commit-tree", tree, "-p", head, "-m", "hand"}, env);
    run_git(ws, {"update-ref", "refs/hand/c", commit});
    run_git(ws, {"bundle", "create", "-q", (base / "hand.bundle").string(), "refs/hand/c", "^" + head});
    const double acceptance = bench_support::seconds_since(start);

    start = Clock::now();
    run_git(ws, {"update-ref", "-d", "refs/hand/c"});
    run_git(ws, {"rev-parse", "HEAD"});
    run_git(ws, {"diff", "--binary", "--no-ext-diff", "--no-textconv", "HEAD", "--"});
    crypto::Sha256 untracked;
    for (std::string_view path : text::split(run_git(ws, {"ls-files", "--others", "--exclude-standard", "-z"}), '\0'))
      if (!path.empty()) untracked.update(files::read_regular(ws / path, SIZE_MAX).value_or(""));
    benchmark::DoNotOptimize(untracked.finish());
    auto bundle = files::read_regular(base / "hand.bundle", SIZE_MAX);
    if (!bundle) throw std::runtime_error("read hand bundle: " + bundle.error());
    benchmark::DoNotOptimize(crypto::sha256(*bundle));
    const double rest = bench_support::seconds_since(start);
    fs::remove(base / "hand.index");
    fs::remove(base / "hand.bundle");
    return {acceptance, acceptance + rest};
  }
};

void build_beside_hand(benchmark::State& state, CheckpointRepository& repo) {
  repo.by_hand();  // warms the page cache
  bench_support::HandComparison comparison(state);
  double required_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(repo.state, "bench");
    const double ours = bench_support::seconds_since(start);
    if (!draft) {
      state.SkipWithError(draft.error().c_str());
      break;
    }
    // The next build seals a new bundle rather than finding this one.
    fs::remove(*files::app_data_dir() / "checkpoint-staging" / "bench" / (draft->artifact_digest + ".bundle"));
    const auto hand = repo.by_hand();
    comparison.add(ours, hand.acceptance);
    required_total += hand.required;
  }
  comparison.report();
  state.counters["required_ms"] = benchmark::Counter(required_total * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_required"] =
      benchmark::Counter(required_total > 0 ? comparison.ours_total() / required_total : 0);
}
void BM_BuildWorkspaceCheckpoint5k(benchmark::State& state) {
  static CheckpointRepository repo;
  build_beside_hand(state, repo);
}
BENCHMARK(BM_BuildWorkspaceCheckpoint5k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// The same with a large-file store, whose snapshot is looked at for
// pointers to content only that store holds.
void BM_BuildWorkspaceCheckpoint5kLargeFileStore(benchmark::State& state) {
  static CheckpointRepository repo(0, true);
  build_beside_hand(state, repo);
}
BENCHMARK(BM_BuildWorkspaceCheckpoint5kLargeFileStore)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

void BM_BuildWorkspaceCheckpoint5kIgnored(benchmark::State& state) {
  static CheckpointRepository repo(15000);
  build_beside_hand(state, repo);
}
BENCHMARK(BM_BuildWorkspaceCheckpoint5kIgnored)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// 100,000 tracked files, 20 in each of 5,000 folders (50 of 100 folders),
// with 50 of them changed and 50 new files beside them; `ignore_files` of
// the folders hold a .gitignore of their own besides.
struct WideRepository {
  fs::path base;
  fs::path ws;

  explicit WideRepository(int ignore_files = 0) {
    base =
        *files::private_temp_base() / ("bench-wide-" + std::to_string(::getpid()) + "-" + std::to_string(ignore_files));
    ws = base / "ws";
    fs::create_directories(ws);
    run_git(ws, {"init", "-q", "-b", "main"});
    auto folder = [&](int i) { return ws / ("d" + std::to_string(i / 100)) / ("s" + std::to_string(i % 100)); };
    for (int d = 0; d < 5000; ++d) {
      fs::create_directories(folder(d));
      for (int f = 0; f < 20; ++f)
        std::ofstream(folder(d) / ("f" + std::to_string(f) + ".txt")) << d << ' ' << f << '\n';
      if (d < ignore_files * 10 && d % 10 == 0)
        std::ofstream(folder(d) / ".gitignore") << "*.tmp\n/generated/\n**/cache/**/*.bin\nnode_modules/\n";
    }
    std::ofstream(ws / ".gitignore") << "*.log\nbuild/\n";
    run_git(ws, {"add", "-A"});
    // Packed here, as a clone's objects are, rather than by the gc that the
    // commit would leave running beside the timed work: the pack lengthens
    // the ids that a diff abbreviates, and so changes the state digest.
    run_git(ws, {"-c", "gc.auto=0", "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m",
                 "files"});
    run_git(ws, {"gc", "-q"});
    for (int i = 0; i < 50; ++i) {
      std::ofstream(folder(i * 100) / "f0.txt", std::ios::app) << "changed\n";
      std::ofstream(folder(i * 100 + 1) / ("new" + std::to_string(i) + ".txt")) << "new " << i << '\n';
    }
  }
  ~WideRepository() { (void)files::remove_tree(base); }
};

// One for every benchmark that uses it: it takes a while to make.
WideRepository& wide_repository() {
  static WideRepository repo;
  return repo;
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in MB.
double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1)) / 1024;
  return 0;
}

// Resets the peak resident size of this process to what it holds now, and
// answers that.
double reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS");
}

void BM_BuildWorkspaceCheckpoint100kIgnoreFiles(benchmark::State& state) {
  static WideRepository repo(500);
  ::setenv("XDG_DATA_HOME", (repo.base / "data").c_str(), 1);
  local_harness::LocalHarnessState harness;
  insert_bench_task(harness, repo.ws, run_git(repo.ws, {"rev-parse", "HEAD"}));
  run_git(repo.ws, {"status", "--porcelain"});  // warms the page cache
  double cpu = 0;
  double peak = 0;
  double above = 0;
  for (auto _ : state) {
    const double held = reset_peak_rss();
    const double before = cpu_seconds();
    const auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(harness, "bench");
    state.SetIterationTime(bench_support::seconds_since(start));
    cpu += cpu_seconds() - before;
    peak = std::max(peak, status_mb("VmHWM"));
    above = std::max(above, status_mb("VmHWM") - held);
    if (!draft || !draft->complete()) {
      state.SkipWithError(draft ? "the build was partial" : draft.error().c_str());
      break;
    }
    fs::remove(*files::app_data_dir() / "checkpoint-staging" / "bench" / (draft->artifact_digest + ".bundle"));
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
  state.counters["peak_mb"] = benchmark::Counter(peak);
  state.counters["peak_above_mb"] = benchmark::Counter(above);
}
BENCHMARK(BM_BuildWorkspaceCheckpoint100kIgnoreFiles)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// What a workspace can hold that git would read at runaway cost, each
// within every limit on one file or pattern or not.
struct RunawayShape {
  const char* name;
  std::function<void(const fs::path& ws)> make;
};

// `count` lines "*a*a*a0001", ...: three wildcards each, whose places git's
// matcher tries at every "a" of a long name.
std::string wildcard_lines(int count, const std::string& attributes = "") {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    lines += std::string("*a*a*a") + number + attributes + "\n";
  }
  return lines;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void long_names(const fs::path& folder) {
  for (int i = 0; i < 10; ++i) write_file(folder / (std::string(249, 'a') + std::to_string(i)), "x\n");
}

// About a megabyte of lines: plain short patterns, or few long ones.
std::string megabyte_of_patterns(size_t pad) {
  std::string lines;
  for (int i = 0; lines.size() < 1'000'000; ++i) lines += "x" + std::to_string(i) + std::string(pad, 'y') + "\n";
  return lines;
}

const std::vector<RunawayShape>& runaway_shapes() {
  static const std::vector<RunawayShape> shapes = {
      {"200 wildcard patterns in .git/info/exclude",
       [](const fs::path& ws) {
         write_file(ws / ".git/info/exclude", wildcard_lines(200));
         long_names(ws / "long");
       }},
      {"a .gitignore that names itself",
       [](const fs::path& ws) {
         write_file(ws / "long/.gitignore", ".gitignore\n" + wildcard_lines(200));
         long_names(ws / "long");
       }},
      {"a .gitattributes",
       [](const fs::path& ws) {
         write_file(ws / "long/.gitattributes", wildcard_lines(200, " -diff"));
         long_names(ws / "long");
       }},
      {"a submodule's exclude file",
       [](const fs::path& ws) {
         const fs::path sub = ws / "sub";
         fs::create_directories(sub);
         run_git(sub, {"init", "-q", "-b", "main"});
         write_file(sub / "file.txt", "one\n");
         run_git(sub, {"add", "file.txt"});
         run_git(sub, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "sub"});
         run_git(ws,
                 {"update-index", "--add", "--cacheinfo", "160000," + run_git(sub, {"rev-parse", "HEAD"}) + ",sub"});
         write_file(sub / ".git/info/exclude", wildcard_lines(200));
         long_names(sub);
       }},
      {"16 nested megabytes of plain patterns",
       [](const fs::path& ws) {
         const std::string lines = megabyte_of_patterns(0);
         fs::path folder = ws / "long";
         for (int i = 0; i < 16; ++i, folder /= "p") write_file(folder / ".gitignore", lines);
         for (int i = 0; i < 200; ++i) write_file(folder / ("f" + std::to_string(i)), "x\n");
       }},
      {"17 nested megabytes of long patterns",
       [](const fs::path& ws) {
         const std::string lines = megabyte_of_patterns(1000);
         fs::path folder = ws / "long";
         for (int i = 0; i < 17; ++i, folder /= "p") write_file(folder / ".gitignore", lines);
       }},
      {"16 nested files of wide bracket classes without a star",
       [](const fs::path& ws) {
         std::string lines;
         for (int i = 0; i < 500; ++i) lines += "[" + std::string(2000, 'Z') + "]\n";
         fs::path folder = ws / "long";
         for (int i = 0; i < 16; ++i, folder /= "p") write_file(folder / ".gitignore", lines);
         for (int i = 0; i < 1500; ++i) write_file(folder / ("f" + std::to_string(i)), "x\n");
       }},
      {"a pattern of eleven wildcards",
       [](const fs::path& ws) {
         write_file(ws / ".git/info/exclude", "**/*a*a*a*a*a*a*a*a*a*b1\n");
         long_names(ws / "long");
       }},
      {"29 MB of configuration",
       [](const fs::path& ws) {
         std::string keys = "[custom]\n";
         for (int i = 0; keys.size() < (size_t{29} << 20); ++i) keys += "\tkey" + std::to_string(i) + " = value\n";
         std::ofstream(ws / ".git/config", std::ios::app) << keys;
       }},
  };
  return shapes;
}

void BM_RunawayPatternRoads(benchmark::State& state) {
  const RunawayShape& shape = runaway_shapes().at(static_cast<size_t>(state.range(0)));
  const fs::path base = *files::private_temp_base() / ("bench-runaway-" + std::to_string(::getpid()));
  const fs::path ws = base / "ws";
  fs::create_directories(ws);
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  run_git(ws, {"init", "-q", "-b", "main"});
  write_file(ws / "file.txt", "one\n");
  run_git(ws, {"add", "file.txt"});
  run_git(ws, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "one"});
  const std::string head = run_git(ws, {"rev-parse", "HEAD"});
  write_file(ws / "new.txt", "new work\n");
  shape.make(ws);
  local_harness::LocalHarnessState harness;
  insert_bench_task(harness, ws, head);
  auto task = harness.get_task("bench");
  if (!task) return state.SkipWithError(task.error().c_str());
  const std::string artifact(64, 'a');
  const local_harness::MarkDurableCheckpointInput mark{"bench", std::string(36, '0'), artifact, head, head, true};
  double build = 0, marking = 0, removal = 0, cpu = 0;
  // Adds the road's time to `total`; false when it did not refuse.
  const auto road = [&](bool refused, double& total, Clock::time_point start) {
    total += bench_support::seconds_since(start);
    if (!refused) state.SkipWithError("a road did not refuse");
    return refused;
  };
  for (auto _ : state) {
    const double before = cpu_seconds();
    const auto begun = Clock::now();
    if (!road(!local_harness::build_workspace_checkpoint(harness, "bench"), build, begun)) break;
    (**(*task)->pending_checkpoint_artifacts.lock())[artifact] = {head, head, std::string(64, '0'), true};
    auto start = Clock::now();
    if (!road(!local_harness::mark_durable_checkpoint(harness, mark), marking, start)) break;
    start = Clock::now();
    if (!road(!local_harness::remove_local_task_files(harness, "bench", false), removal, start)) break;
    cpu += cpu_seconds() - before;
    state.SetIterationTime(bench_support::seconds_since(begun));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = benchmark::Counter(build * 1000 / n);
  state.counters["mark_ms"] = benchmark::Counter(marking * 1000 / n);
  state.counters["removal_ms"] = benchmark::Counter(removal * 1000 / n);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / n);
  state.SetLabel(shape.name);
  (void)files::remove_tree(base);
}
BENCHMARK(BM_RunawayPatternRoads)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_LookAtWorkTree100k(benchmark::State& state) {
  const WideRepository& repo = wide_repository();
  double cpu = 0;
  for (auto _ : state) {
    // As a road takes it: with the index listing that the road's view of
    // the work tree loads in any case.
    const double before = cpu_seconds();
    local_harness::IndexListing index(repo.ws);
    auto places = local_harness::places_git_cannot_see(repo.ws, index);
    if (places) (void)index.load();
    cpu += cpu_seconds() - before;
    if (!places) {
      state.SkipWithError(places.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(places->size());
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LookAtWorkTree100k)->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_MarkDurableCheckpoint100k(benchmark::State& state) {
  const WideRepository& repo = wide_repository();
  // The task table the mark writes goes with the repository.
  ::setenv("XDG_DATA_HOME", (repo.base / "data").c_str(), 1);
  const std::string head = run_git(repo.ws, {"rev-parse", "HEAD"});
  // What the build would have recorded; and warms the page cache.
  const auto digest = local_harness::workspace_state_digest(repo.ws);
  if (!digest) return state.SkipWithError(digest.error().c_str());
  local_harness::LocalHarnessState harness;
  insert_bench_task(harness, repo.ws, head);
  auto task = harness.get_task("bench");
  if (!task) return state.SkipWithError(task.error().c_str());
  const std::string artifact(64, 'a');
  const local_harness::MarkDurableCheckpointInput input{"bench", std::string(36, '0'), artifact, head, head, true};
  double cpu = 0;
  for (auto _ : state) {
    // The uploaded artifact that each mark uses up.
    (**(*task)->pending_checkpoint_artifacts.lock())[artifact] = {head, head, *digest, true};
    const double before = cpu_seconds();
    const auto start = Clock::now();
    auto marked = local_harness::mark_durable_checkpoint(harness, input);
    state.SetIterationTime(bench_support::seconds_since(start));
    cpu += cpu_seconds() - before;
    if (!marked) {
      state.SkipWithError(marked.error().c_str());
      break;
    }
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MarkDurableCheckpoint100k)->Unit(benchmark::kMillisecond)->Iterations(12)->UseManualTime();

// 20 tracked binary files of 10 MB each, every one rewritten since.
struct BinaryRepository {
  fs::path base;
  fs::path ws;
  std::string head;
  local_harness::LocalHarnessState state;

  BinaryRepository() {
    base = *files::private_temp_base() / ("bench-binary-" + std::to_string(::getpid()));
    ws = base / "ws";
    fs::create_directories(ws);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    run_git(ws, {"init", "-q", "-b", "main"});
    // Noise: git can neither compress it nor find a delta.
    std::mt19937_64 noise(7);
    auto write_all = [&] {
      std::string bytes(10'000'000, '\0');
      for (int i = 0; i < 20; ++i) {
        for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
          const uint64_t word = noise();
          std::memcpy(bytes.data() + at, &word, 8);
        }
        std::ofstream(ws / ("asset" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
      }
    };
    write_all();
    run_git(ws, {"add", "-A"});
    run_git(ws, {"-c", "gc.auto=0", "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m",
                 "assets"});
    head = run_git(ws, {"rev-parse", "HEAD"});
    write_all();
    insert_bench_task(state, ws, head);
  }
  ~BinaryRepository() { (void)files::remove_tree(base); }
};

void BM_BuildWorkspaceCheckpointBinary200M(benchmark::State& state) {
  static BinaryRepository repo;
  // The hand run of the binary diff also warms the page cache.
  double before = cpu_seconds();
  run_git(repo.ws, {"diff", "--binary", "--no-ext-diff", "--no-textconv", "HEAD", "--"});
  const double binary_diff = cpu_seconds() - before;
  double cpu = 0;
  for (auto _ : state) {
    before = cpu_seconds();
    const auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(repo.state, "bench");
    state.SetIterationTime(bench_support::seconds_since(start));
    cpu += cpu_seconds() - before;
    if (!draft) {
      state.SkipWithError(draft.error().c_str());
      break;
    }
    if (draft->exclusions.size() != 20) {
      state.SkipWithError("the build took a file it should have left out");
      break;
    }
    fs::remove(*files::app_data_dir() / "checkpoint-staging" / "bench" / (draft->artifact_digest + ".bundle"));
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
  state.counters["binary_diff_cpu_ms"] = benchmark::Counter(binary_diff * 1000);
}
BENCHMARK(BM_BuildWorkspaceCheckpointBinary200M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// A kernel-style tree: 70,000 tracked C sources, 70 in each of 1,000
// folders, each folder with a .gitignore of its own; then, as an agent's
// build leaves it, 40 ignored objects beside the sources of each folder,
// 1,000 new sources in four folders and 50 sources edited.
struct KernelStyleRepository {
  fs::path base;
  fs::path ws;
  std::string head;
  local_harness::LocalHarnessState state;

  KernelStyleRepository() {
    base = *files::private_temp_base() / ("bench-kernel-style-" + std::to_string(::getpid()));
    ws = base / "ws";
    fs::create_directories(ws);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    run_git(ws, {"init", "-q", "-b", "main"});
    auto folder = [&](int d) { return ws / ("area" + std::to_string(d / 50)) / ("part" + std::to_string(d)); };
    for (int d = 0; d < 1000; ++d) {
      fs::create_directories(folder(d));
      std::ofstream(folder(d) / ".gitignore") << "*.o\n*.o.cmd\n.*.d\n/built-in.a\n*.ko\n";
      for (int f = 0; f < 70; ++f) {
        std::ofstream source(folder(d) / ("unit" + std::to_string(f) + ".c"));
        source << "// part " << d << " unit " << f << "\n";
        for (int line = 0; line < 20; ++line)
          source << "int part" << d << "_unit" << f << "_" << line << "(int x) { return x + " << line << "; }\n";
      }
    }
    run_git(ws, {"add", "-A"});
    run_git(ws, {"-c", "gc.auto=0", "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m",
                 "tree"});
    run_git(ws, {"gc", "-q"});
    head = run_git(ws, {"rev-parse", "HEAD"});
    const std::string object(2000, '\x7f');
    for (int d = 0; d < 1000; ++d)
      for (int f = 0; f < 40; ++f) std::ofstream(folder(d) / ("unit" + std::to_string(f) + ".o")) << d << f << object;
    for (int i = 0; i < 1000; ++i)
      std::ofstream(folder(i % 4 * 50) / ("added" + std::to_string(i) + ".c")) << "int added" << i << "(void);\n";
    for (int d = 0; d < 1000; d += 20) std::ofstream(folder(d) / "unit3.c", std::ios::app) << "// edited\n";
    // As a developer's git leaves the index: refreshed since the checkout.
    run_git(ws, {"status", "--porcelain"});
    insert_bench_task(state, ws, head);
  }
  ~KernelStyleRepository() { (void)files::remove_tree(base); }

  // The same snapshot and bundle by plain git: the workspace's index copied,
  // everything added to the copy, the tree and the commit written, the
  // binary diff against HEAD taken and the commit bundled.
  double by_hand() {
    const fs::path index = base / "hand.index";
    fs::copy_file(ws / ".git" / "index", index, fs::copy_options::overwrite_existing);
    const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", index.string()},
                                                                  {"GIT_AUTHOR_NAME", "C"},
                                                                  {"GIT_AUTHOR_EMAIL", "c@example.invalid"},
                                                                  {"GIT_COMMITTER_NAME", "C"},
                                                                  {"GIT_COMMITTER_EMAIL", "c@example.invalid"}};
    const auto start = Clock::now();
    run_git(ws, {"add", "-A"}, env);
    const std::string tree = run_git(ws, {"write-tree"}, env);
    const std::string commit = run_git(ws, {"commit-tree", tree, "-p", head, "-m", "hand"}, env);
    run_git(ws, {"diff", "--binary", "HEAD", "--"});
    run_git(ws, {"update-ref", "refs/hand/c", commit});
    run_git(ws, {"bundle", "create", "-q", (base / "hand.bundle").string(), "refs/hand/c", "^" + head});
    const double took = bench_support::seconds_since(start);
    run_git(ws, {"update-ref", "-d", "refs/hand/c"});
    fs::remove(index);
    fs::remove(base / "hand.bundle");
    return took;
  }

  // The bundle of `commit` alone, with git's sparse walk of the trees on or
  // off.
  double bundle_time(const std::string& commit, bool sparse) {
    run_git(ws, {"update-ref", "refs/hand/s", commit});
    const auto start = Clock::now();
    run_git(ws, {"-c", std::string("pack.useSparse=") + (sparse ? "true" : "false"), "bundle", "create", "-q",
                 (base / "sparse.bundle").string(), "refs/hand/s", "^" + head});
    const double took = bench_support::seconds_since(start);
    run_git(ws, {"update-ref", "-d", "refs/hand/s"});
    fs::remove(base / "sparse.bundle");
    return took;
  }
};

// The build over the kernel-style tree beside plain git's snapshot of the
// same workspace, in turns: "ratio" is ours over plain git's (target: at
// most 2, and well under). "bundle_sparse_ms" and "bundle_dense_ms" time
// the bundle of the same snapshot with git's sparse walk on and off.
void BM_BuildWorkspaceCheckpointKernelStyle70k(benchmark::State& state) {
  static KernelStyleRepository repo;
  ::setenv("XDG_DATA_HOME", (repo.base / "data").c_str(), 1);
  repo.by_hand();  // warms the page cache
  bench_support::HandComparison comparison(state);
  double sparse = 0;
  double dense = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto draft = local_harness::build_workspace_checkpoint(repo.state, "bench");
    const double ours = bench_support::seconds_since(start);
    if (!draft || !draft->complete()) {
      state.SkipWithError(draft ? "the build was partial" : draft.error().c_str());
      break;
    }
    fs::remove(*files::app_data_dir() / "checkpoint-staging" / "bench" / (draft->artifact_digest + ".bundle"));
    comparison.add(ours, repo.by_hand());
    sparse += repo.bundle_time(draft->snapshot_commit_sha, true);
    dense += repo.bundle_time(draft->snapshot_commit_sha, false);
  }
  comparison.report();
  const double n = static_cast<double>(state.iterations());
  state.counters["bundle_sparse_ms"] = benchmark::Counter(sparse * 1000 / n);
  state.counters["bundle_dense_ms"] = benchmark::Counter(dense * 1000 / n);
}
BENCHMARK(BM_BuildWorkspaceCheckpointKernelStyle70k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

const std::string& scan_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < local_harness::kCheckpointScanLimitBytes; ++i)
      out += "export const value" + std::to_string(i) + " = process.env.SETTING_" + std::to_string(i) +
             " ?? 'Default Text With Mixed Case';\n";
    out.resize(local_harness::kCheckpointScanLimitBytes);
    return out;
  }();
  return text;
}

void CheckpointScanOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(local_harness::checkpoint_bytes_contain_secret(scan_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scan_text().size()));
}
BENCHMARK(CheckpointScanOurs)->Name("CheckpointScan/ours")->Unit(benchmark::kMicrosecond);

void CheckpointScanSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(scan_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scan_text().size()));
}
BENCHMARK(CheckpointScanSha256)->Name("CheckpointScan/sha256")->Unit(benchmark::kMicrosecond);

}  // namespace
