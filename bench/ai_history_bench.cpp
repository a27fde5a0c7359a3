// The Claude Code history harvest of generated sessions (200 MB by default,
// TESSIVAR_BENCH_HISTORY_MB) beside json::parse of every line of the same
// files ("ratio" is the harvest's time over the parse time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "harvest/ai_history.hpp"
#include "identity/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Spreads the sessions over ten project folders, s % 10 choosing the folder, so session 23 lands
// in -p3. The total is only compared between files: each gets its full 2000 lines, and the data
// overshoots the total by less than one file. A total of 0 writes nothing.
void generate(const fs::path& home, uint64_t total) {
  std::string text(400, 'w');
  uint64_t written = 0;
  for (int s = 0; written < total; ++s) {
    fs::path file = home / ".claude/projects" / ("-p" + std::to_string(s % 10)) / ("s" + std::to_string(s) + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 2000; ++i) {
      // Odd lines are user turns and even ones assistant turns. Nearly all the bytes sit in the
      // 400-character tool result or thinking block, beside a few characters of plain text.
      std::string line =
          i % 2 ? R"({"parentUuid":"a","isSidechain":false,"type":"user","uuid":"u","sessionId":"s","cwd":"/w","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                      text + R"("},{"type":"text","text":"go on"}]}})" "\n"
                : R"({"parentUuid":"b","isSidechain":false,"type":"assistant","uuid":"v","timestamp":"2026-12-10T10:00:00Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":")" +
                      text + R"("},{"type":"text","text":"sure"},{"type":"tool_use","name":"Read","input":{}}],"usage":{"input_tokens":3}}})" "\n";
      out << line;
      written += line.size();
    }
  }
}

void BM_ClaudeHistoryHarvest(benchmark::State& state) {
  const char* mb_env = ::getenv("TESSIVAR_BENCH_HISTORY_MB");
  // The shift turns megabytes into bytes: 200 becomes 209,715,200.
  uint64_t total = uint64_t(mb_env ? std::atoll(mb_env) : 200) << 20;
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return state.SkipWithError("no temporary folder");
  fs::path home = made;
  generate(home, total);
  // The staging file goes into the generated home, not the user's data.
  const char* old_data = ::getenv("XDG_DATA_HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned. Afterwards
  // old_data only tells whether the variable was set at all.
  std::string saved = old_data ? old_data : "";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  file_io::FileIoPolicy policy;
  policy.home_dir = home;
  policy.full_disk_access = true;
  std::vector<std::string> keys;
  // These names must stay in step with the folders generate makes from s % 10.
  for (int p = 0; p < 10; ++p) keys.push_back("-p" + std::to_string(p));
  double harvest_s = 0, parse_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ai_history::harvest_local_ai_history(policy, "claude_code_local", keys);
    auto t1 = Clock::now();
    if (!r) return state.SkipWithError(r.error().c_str());
    // The parse runs with the benchmark's clock stopped, so the reported time is the harvest's
    // alone; the ratio comes from the separate t0 to t3 readings.
    state.PauseTiming();
    auto t2 = Clock::now();
    size_t values = 0;
    for (const auto& e : fs::recursive_directory_iterator(home / ".claude"))
      if (e.is_regular_file())
        (void)ai_history::read_lines(e.path(), [&](std::string_view line) { values += json::parse(line).has_value(); });
    auto t3 = Clock::now();
    // Keeps the compiler from dropping the parses as unused work.
    benchmark::DoNotOptimize(values);
    harvest_s += std::chrono::duration<double>(t1 - t0).count();
    parse_s += std::chrono::duration<double>(t3 - t2).count();
    state.ResumeTiming();
  }
  state.counters["parse_ms"] = benchmark::Counter(parse_s * 1000 / double(state.iterations()));
  // Both sums cover the same iterations, so they divide directly, without the averaging parse_ms
  // needs.
  state.counters["ratio"] = benchmark::Counter(parse_s > 0 ? harvest_s / parse_s : 0);
  if (old_data) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  fs::remove_all(home, ec);
}
// A fixed count spares the library's trial runs, each of which would generate the data again.
BENCHMARK(BM_ClaudeHistoryHarvest)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
