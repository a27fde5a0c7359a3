// The Grok pre-spawn secret scan over a 50,000-file worktree that holds a
// node_modules tree, beside `find -type f -size -200000c -exec cat {} +` over
// the same tree in the same run. The scan's counter "vs_find" is the ratio of
// the two (target: at most 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/remove_tree.hpp"
#include "local_harness/isolation/grok_secret_scan.hpp"

namespace {

namespace fs = std::filesystem;

// The worktree that both benchmarks read: the constructor writes 50,000 small files and the
// destructor removes them.
struct Tree {
  fs::path root;
  Tree() {
    auto base = files::private_temp_base();
    // The process id in the name keeps runs at the same time in separate folders.
    root = (base ? *base : fs::temp_directory_path()) / ("bench-grok-scan-" + std::to_string(::getpid()));
    const std::string module =
        "'use strict';\n"
        "const path = require('path');\n"
        "function resolve(name, options) {\n"
        "  if (!name) throw new TypeError('name is required');\n"
        "  const base = options && options.basedir ? options.basedir : process.cwd();\n"
        "  return path.join(base, 'node_modules', name, 'index.js');\n"
        "}\n"
        "module.exports = { resolve, version: '1.2.3', description: 'a small helper for tests' };\n";
    int files = 0;
    // Each package adds ten files, nine modules and a package.json, so the loop stops at exactly
    // 49,000 after 4,900 packages.
    for (int pkg = 0; files < 49000; ++pkg) {
      fs::path dir = root / "node_modules" / ("pkg-" + std::to_string(pkg));
      fs::create_directories(dir / "lib");
      // The trailing comment with package and module number makes each module's content differ
      // from the others.
      for (int i = 0; i < 9; ++i, ++files)
        std::ofstream(dir / "lib" / ("m" + std::to_string(i) + ".js")) << module << "// " << pkg << "." << i << "\n";
      std::ofstream(dir / "package.json") << "{\"name\":\"pkg-" << pkg << "\",\"version\":\"1.0.0\"}\n";
      ++files;
    }
    // The last 1,000 files are spread over 50 source folders, 20 in each; file 120 lands in
    // src/20.
    for (int i = 0; files < 50000; ++i, ++files) {
      fs::create_directories(root / "src" / std::to_string(i % 50));
      std::ofstream(root / "src" / std::to_string(i % 50) / ("file" + std::to_string(i) + ".ts")) << module;
    }
  }
  ~Tree() { (void)files::remove_tree(root); }
};

// Built on first use and kept until the process exits, so both benchmarks see the same files and
// the tree is written once.
Tree& tree() {
  static Tree t;
  return t;
}

// Mean time of one find pass, handed from the first benchmark to the second. It stays 0 when the
// find benchmark has not run, for instance when a filter leaves it out.
double find_seconds = 0;

void BM_FindCatSameTree(benchmark::State& state) {
  // Calling tree() here builds the files before the timed loop starts. The quotes keep a root with
  // spaces as one shell word, and "{} +" passes many files to each cat.
  const std::string cmd = "find '" + tree().root.string() + "' -type f -size -200000c -exec cat {} + >/dev/null";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(rc);
  }
  find_seconds = total / static_cast<double>(state.iterations());
}
// Registered ahead of the scan because benchmarks run in order of registration, and the scan needs
// find_seconds already set.
BENCHMARK(BM_FindCatSameTree)->Unit(benchmark::kMillisecond)->Iterations(3);

// Times the scan with the same clock as the find benchmark, so that the two means can be divided.
// The findings counter holds the count of the last pass, not a sum.
void BM_GrokSecretScan50kFiles(benchmark::State& state) {
  double total = 0;
  size_t findings = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = local_harness::grok_secret_findings(tree().root, "not-a-commit");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    findings = found.size();
  }
  double per = total / static_cast<double>(state.iterations());
  state.counters["findings"] = static_cast<double>(findings);
  // A scan of 0.9 s beside a find of 0.6 s gives 1.5. Without a find time the counter is left out
  // rather than divided by zero.
  if (find_seconds > 0) state.counters["vs_find"] = per / find_seconds;
}
BENCHMARK(BM_GrokSecretScan50kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
