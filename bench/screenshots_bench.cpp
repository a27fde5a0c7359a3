/*
 * Times one call that gathers a worktree's screenshots against a floor of plain reads and base64
 * encoding. Both benchmarks draw on a single temporary worktree, which is built on first use,
 * ahead of the timed loops. The constructor picks the file names and the baseline spells them out
 * again, so the two must change together.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/proofs/browser_tooling.hpp"

namespace {

namespace fs = std::filesystem;

// A worktree with 8 captioned screenshots of 2 MiB each, made once and
// removed when the benchmarks end.
struct ScreenshotWorktree {
  fs::path dir;
  ScreenshotWorktree() {
    char pattern[] = "/tmp/tessivar-bench-shots-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::path shots = dir / ".tessivar" / "screenshots";
    fs::create_directories(shots);
    std::string bytes(local_harness::kMaxScreenshotBytes, '\0');
    // The low byte of i * 131 alone would repeat every 256 bytes; the shifted index breaks that
    // up. Byte 0 is 0, while byte 256 is 2.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int i = 0; i < 8; ++i) {
      std::string stem = "1280-shot-" + std::to_string(i);
      // Each temporary stream closes at the end of its statement, so the files are complete before
      // a benchmark reads them.
      std::ofstream(shots / (stem + ".png"), std::ios::binary) << bytes;
      std::ofstream(shots / (stem + ".caption.txt")) << "Screen " << i << "\n";
    }
  }
  ~ScreenshotWorktree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& screenshot_worktree() {
  // Built on the first call and destroyed at program exit, so repeated runs of either benchmark
  // share the files.
  static const ScreenshotWorktree worktree;
  return worktree.dir;
}

// Collecting the screenshots, beside the least it could do: reading the same
// eight files and encoding them.
void BM_CollectFrontendScreenshots(benchmark::State& state) {
  const fs::path& wt = screenshot_worktree();
  for (auto _ : state) {
    auto files = local_harness::collect_frontend_screenshots_from_worktree(wt);
    if (!files || files->size() != 8) state.SkipWithError("collect failed");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_CollectFrontendScreenshots)->Unit(benchmark::kMillisecond);

void BM_ReadAndBase64SameFiles(benchmark::State& state) {
  const fs::path shots = screenshot_worktree() / ".tessivar" / "screenshots";
  for (auto _ : state) {
    size_t total = 0;
    for (int i = 0; i < 8; ++i) {
      auto bytes = files::read_regular(shots / ("1280-shot-" + std::to_string(i) + ".png"));
      std::string encoded = text::base64_encode(*bytes);
      total += encoded.size();
      benchmark::DoNotOptimize(encoded);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadAndBase64SameFiles)->Unit(benchmark::kMillisecond);

}  // namespace
