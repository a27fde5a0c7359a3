// The capture outbox's replay against parsing the same lines alone: the
// replay reads every line of a log that is never compacted.
#include <benchmark/benchmark.h>

#include "capture/capture_wal.hpp"
#include "core/json.hpp"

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

BENCHMARK(BM_CaptureWalPending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

}  // namespace
