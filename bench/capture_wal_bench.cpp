// The capture outbox's replay against parsing the same lines alone: the
// replay reads every line of a log that is never compacted. And one append,
// synced to the disk before it is acknowledged, beside the same line written
// without the sync (what a kill alone would need).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "capture/capture_wal.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"

namespace {

// 100,000 lines: appends with every third one acknowledged.
const std::string& log_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 100000; ++i) {
      const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      if (i % 3 == 2) {
        out += capture_wal::encode_event(capture_wal::AckEvent{id, 1765700000000});
      } else {
        capture_wal::CaptureWalRecord r{id, "client", "text", "a quick note about the meeting " + std::to_string(i),
                                        1765700000000, "org.example.Notes", std::nullopt, std::nullopt};
        out += capture_wal::encode_event(capture_wal::AppendEvent{r});
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

void BM_CaptureWalPending(benchmark::State& state) {
  const std::string& text = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(capture_wal::pending_from(text));
}

void BM_ParseLines(benchmark::State& state) {
  const std::string& text = log_text();
  for (auto _ : state) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      benchmark::DoNotOptimize(json::parse(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
  }
}

capture_wal::CaptureWalRecord one_capture() {
  return {"00000000-0000-4000-8000-000000000001",
          "client",
          "text",
          "a quick note about the meeting",
          1765700000000,
          "org.example.Notes",
          std::nullopt,
          std::nullopt};
}

// A folder on the disk (not a memory file system), removed afterwards.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    char pattern[] = "/var/tmp/tessivar-bench-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path = made;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The whole append of the command: open, look at the last byte, write, sync.
void BM_CaptureWalAppendEvent(benchmark::State& state) {
  BenchFolder dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary folder");
  const capture_wal::WalEvent event = capture_wal::AppendEvent{one_capture()};
  for (auto _ : state)
    if (!capture_wal::append_event(dir.path, event)) return state.SkipWithError("append failed");
}

// One line through an open log, synced (arg 1) or not (arg 0).
void BM_LogLineWrite(benchmark::State& state) {
  BenchFolder dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary folder");
  auto fd = files::open_append_private(dir.path / "captures.wal");
  if (!fd) return state.SkipWithError("open failed");
  const std::string line = capture_wal::encode_event(capture_wal::AppendEvent{one_capture()}) + "\n";
  const bool synced = state.range(0) != 0;
  for (auto _ : state) {
    bool ok =
        synced ? bool(files::write_synced(fd->get(), line)) : core::write_all(fd->get(), line.data(), line.size());
    if (!ok) return state.SkipWithError("write failed");
  }
}

BENCHMARK(BM_CaptureWalPending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureWalAppendEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogLineWrite)->ArgName("synced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
