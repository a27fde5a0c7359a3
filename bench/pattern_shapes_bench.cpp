// The pattern cost's verdicts held against plain git's real time, on a table
// of work trees on disk (tests/local_harness/worktrees/pattern_shapes.hpp):
// BM_PatternShapes/N is shape N, as its label names it. The common ignore
// templates over trees of new sources as an agent leaves them (200,000 to
// 300,000 files, with a build's outputs beside them) must pass; the costly
// shapes must be refused. Counters: "git_ms" is plain git's fastest of two
// listings of the untracked files (one for a costly shape; `git ls-files
// --others --exclude-standard`, as every road takes one; cut at 60 s, and
// then 60000), "status_ms" the same for `git status --porcelain -uall`,
// "attr_ms" for the attributes of the files listed (`git check-attr -a`,
// as the host commit's add takes them), "look_ms" the look that counts the
// cost (places_git_cannot_see, which every road takes first) and
// "look_cpu_ms" its CPU, the gits it starts included; "refused" is 1 when
// it refused. A shape whose verdict is not the one the table expects is
// reported as an error. Targets: each passing shape's git_ms a few seconds
// or less, its look within a few times git_ms (its walk asks git about each
// folder it has not seen tracked); each refused shape's git_ms or attr_ms
// far above two seconds, and its look within seconds. The shapes are made
// once each, in a temporary folder, and removed after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/remove_tree.hpp"
#include "hand_comparison.hpp"
#include "local_harness/worktrees/pattern_shapes.hpp"
#include "local_harness/worktrees/unseen_places.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 sources a unit: 2,000 units make 200,000 files.
constexpr size_t kRealisticScale = 2000;
constexpr auto kGitCut = std::chrono::seconds(60);

// Plain git in `dir`, as a user runs it (reading `input` when given): its
// wall time in seconds, or the cut when it ran past it, and its output.
struct Timed {
  double seconds = 0;
  std::string out;
};
Timed timed_git(const fs::path& dir, std::vector<std::string> args, const fs::path& input = {}) {
  proc::Command cmd("/usr/bin/git", std::move(args));
  cmd.cwd = dir;
  cmd.env = proc::inherit_env({"HOME", "PATH"});
  core::UniqueFd in;
  if (!input.empty()) {
    in = core::UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    cmd.in = proc::Stdio::Fd;
    cmd.in_fd = in.get();
  }
  const auto start = Clock::now();
  auto out = proc::run(std::move(cmd), kGitCut);
  if (!out) return {std::chrono::duration<double>(kGitCut).count(), {}};
  if (!out->status.success()) throw std::runtime_error("git failed in " + dir.string() + ": " + out->err);
  return {bench_support::seconds_since(start), std::move(out->out)};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Entry {
  pattern_shapes::Shape shape;
  size_t scale;
  bool refused;
};

std::vector<Entry> table() {
  std::vector<Entry> out;
  for (auto& shape : pattern_shapes::realistic_shapes(fs::path(TESSIVAR_BENCH_FIXTURES) / "ignore-templates"))
    out.push_back({std::move(shape), kRealisticScale, false});
  for (auto& shape : pattern_shapes::costly_shapes()) out.push_back({std::move(shape), 1, true});
  return out;
}

// The shape's tree in `ws`: a repository whose pattern files are committed,
// the shape's files, and three files in each folder git ignores.
void make_tree(const fs::path& ws, const Entry& entry) {
  fs::create_directories(ws);
  (void)timed_git(ws, {"init", "-q", "-b", "main"});
  for (const pattern_shapes::PatternText& file : entry.shape.pattern_files) {
    fs::create_directories(ws / file.folder);
    write_file(ws / file.folder / (file.attributes ? ".gitattributes" : ".gitignore"), file.text);
  }
  (void)timed_git(ws, {"add", "-A"});
  (void)timed_git(ws, {"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "patterns"});
  fs::path made;
  for (const std::string& file : entry.shape.files(entry.scale)) {
    const fs::path path = ws / file;
    if (path.parent_path() != made) {
      fs::create_directories(path.parent_path());
      made = path.parent_path();
    }
    write_file(path, "x\n");
  }
  if (entry.shape.ignored_folders)
    for (const std::string& folder : entry.shape.ignored_folders(entry.scale)) {
      fs::create_directories(ws / folder);
      for (int i = 0; i < 3; ++i) write_file(ws / folder / ("output-" + std::to_string(i) + ".bin"), "x\n");
    }
}

void BM_PatternShapes(benchmark::State& state) {
  static const std::vector<Entry> entries = table();
  const Entry& entry = entries.at(static_cast<size_t>(state.range(0)));
  state.SetLabel(entry.shape.name);
  const fs::path base = *files::private_temp_base() / ("bench-pattern-shapes-" + std::to_string(::getpid()));
  const fs::path ws = base / "ws";
  make_tree(ws, entry);
  double git = 1e9;
  double status = 1e9;
  double attributes = 1e9;
  // A costly shape's git is waited for once.
  for (int i = 0; i < (entry.refused ? 1 : 2); ++i) {
    Timed listed = timed_git(ws, {"ls-files", "--others", "--exclude-standard", "-z"});
    git = std::min(git, listed.seconds);
    status = std::min(status, timed_git(ws, {"status", "--porcelain", "-uall"}).seconds);
    write_file(base / "listed", listed.out);
    attributes = std::min(attributes, timed_git(ws, {"check-attr", "--stdin", "-z", "-a"}, base / "listed").seconds);
  }
  double look = 0;
  double cpu = 0;
  bool refused = false;
  for (auto _ : state) {
    const double before = bench_support::cpu_seconds();
    const auto start = Clock::now();
    auto places = local_harness::places_git_cannot_see(ws);
    const double took = bench_support::seconds_since(start);
    state.SetIterationTime(took);
    look += took;
    cpu += bench_support::cpu_seconds() - before;
    refused = !places;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["git_ms"] = benchmark::Counter(git * 1000);
  state.counters["status_ms"] = benchmark::Counter(status * 1000);
  state.counters["attr_ms"] = benchmark::Counter(attributes * 1000);
  state.counters["look_ms"] = benchmark::Counter(look * 1000 / n);
  state.counters["look_cpu_ms"] = benchmark::Counter(cpu * 1000 / n);
  state.counters["refused"] = benchmark::Counter(refused ? 1 : 0);
  (void)files::remove_tree(base);
  if (refused != entry.refused)
    state.SkipWithError(refused ? "an ordinary shape was refused" : "a costly shape passed");
}
BENCHMARK(BM_PatternShapes)->DenseRange(0, 17)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace
