// The cold usage harvest of a generated home: Claude transcripts of lines
// around 1 KB (one in three an assistant line with usage and a tool call, a
// quarter of those repeated), Codex rollouts, and one 80 MB transcript.
// TESSIVAR_BENCH_USAGE_MB sets the size (default 256); TESSIVAR_BENCH_USAGE_HOME
// keeps the generated home in that folder (reused when it exists), so another
// tool can be timed on the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/time.hpp"
#include "harvest/ambient_usage.hpp"
#include "identity/file_io.hpp"

namespace {

namespace fs = std::filesystem;

// Takes milliseconds since the Unix epoch.
std::string iso(int64_t ms) {
  return timeutil::format_rfc3339(timeutil::SystemTime(std::chrono::milliseconds(ms)), timeutil::Fraction::Millis);
}

// Writes one transcript of about `bytes`; answers what it wrote.
uint64_t write_claude(const fs::path& file, uint64_t bytes, int64_t start_ms, uint64_t& serial) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string pad(700, 'x');
  uint64_t written = 0;
  // Stops at the first line that reaches the target, so a file can run over by part of its last
  // line.
  for (uint64_t i = 0; written < bytes; ++i) {
    // Lines are one second apart and start over after 100,000 of them, about 27.8 hours. With a
    // start 48 hours back, even the largest file has no timestamp in the future.
    int64_t ts = start_ms + int64_t(i % 100000) * 1000;
    std::string line;
    if (i % 3 == 0) {
      // The serial is the caller's and runs on across files, so an id turns up twice only where a
      // line is doubled on purpose below.
      std::string id = "msg_" + std::to_string(++serial);
      line = R"({"parentUuid":"p","isSidechain":false,"type":"assistant","timestamp":")" + iso(ts) +
             R"(","requestId":"req_)" + id + R"(","message":{"id":")" + id +
             R"(","model":"claude-x","content":[{"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/src/a.cpp"}}],"usage":{"input_tokens":12,"cache_creation_input_tokens":300,"cache_read_input_tokens":9000,"cache_creation":{"ephemeral_5m_input_tokens":300,"ephemeral_1h_input_tokens":0},"output_tokens":80}},"pad":")" +
             pad.substr(0, 300) + "\"}\n";
      // Within the multiples of 3 this holds for i = 0, 12, 24 and so on. The copy has the same
      // message and request ids, so it stands for a repeated record and not for new usage. Its
      // bytes do count towards the file's size.
      if (i % 4 == 0) line += line;
    } else {
      line = R"({"parentUuid":"p","isSidechain":false,"type":"user","timestamp":")" + iso(ts) +
             R"(","message":{"role":"user","content":[{"type":"tool_result","content":")" + pad + "\"}]}}\n";
    }
    out << line;
    written += line.size();
  }
  return written;
}

uint64_t write_codex(const fs::path& file, uint64_t bytes, int64_t start_ms) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string pad(600, 'y');
  uint64_t written = 0, total = 0;
  for (uint64_t i = 0; written < bytes; ++i) {
    std::string ts = iso(start_ms + int64_t(i % 100000) * 1000);
    std::string line;
    if (i % 3 == 0) {
      // The running total grows by the same 1000 input tokens that last_token_usage reports: the
      // first event says 1000, the second, at i = 3, says 2000. It starts afresh in each file, so
      // a reader that adds up the totals would count tokens many times over.
      total += 1000;
      line = R"({"timestamp":")" + ts +
             R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
             std::to_string(total) +
             R"(,"cached_input_tokens":500,"output_tokens":10},"last_token_usage":{"input_tokens":1000,"cached_input_tokens":500,"output_tokens":10},"model_context_window":258400},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300}}}})" "\n";
    } else {
      line = R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":")" + pad + "\"}}\n";
    }
    out << line;
    written += line.size();
  }
  return written;
}

uint64_t generate(const fs::path& home, uint64_t total, int64_t start_ms) {
  uint64_t serial = 0, written = 0;
  // The big transcript takes at most a third of the home: at 256 MiB it gets the full 80 MiB, at
  // 120 MiB only 40.
  uint64_t big = std::min<uint64_t>(80 << 20, total / 3);
  written += write_claude(home / ".claude/projects/-big/huge.jsonl", big, start_ms, serial);
  // Adds files of about 2 MiB until the target is reached, so the home can exceed it by up to
  // about one file. Every fourth one (i = 3, 7, 11) is a Codex rollout, the others Claude
  // transcripts.
  for (int i = 0; written < total; ++i) {
    if (i % 4 == 3)
      written += write_codex(home / ".codex/sessions/2026/12/10" / ("rollout-" + std::to_string(i) + ".jsonl"), 2 << 20,
                             start_ms);
    else
      written += write_claude(home / ".claude/projects" / ("-p" + std::to_string(i % 20)) / ("s" + std::to_string(i) + ".jsonl"),
                              2 << 20, start_ms, serial);
  }
  return written;
}

void BM_UsageHarvestCold(benchmark::State& state) {
  const char* mb_env = ::getenv("TESSIVAR_BENCH_USAGE_MB");
  uint64_t total = uint64_t(mb_env ? std::atoll(mb_env) : 256) << 20;
  const char* keep = ::getenv("TESSIVAR_BENCH_USAGE_HOME");
  fs::path home;
  if (keep) {
    home = keep;
  } else {
    char pattern[] = "/tmp/tessivar-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return state.SkipWithError("no temporary folder");
    home = made;
  }
  // Taken once, so the generated timestamps and each timed harvest refer to the same moment.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count();
  int64_t start = now - 48 * 3600000LL;
  // A home that already has a .claude folder is used as it stands, and the size setting then has
  // no effect.
  if (!fs::exists(home / ".claude")) generate(home, total, start);
  uint64_t bytes = 0;
  // Measures what is on disk instead of using the generator's count, which a reused home doesn't
  // have.
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) bytes += e.file_size();

  file_io::FileIoPolicy policy;
  // Points the harvest at the generated home.
  policy.home_dir = home;
  policy.full_disk_access = true;
  size_t buckets = 0;
  for (auto _ : state) {
    ambient_usage::HarvestCache cache;  // cold: every log read from its start
    auto r = ambient_usage::harvest_with_policy(policy, cache, now);
    if (!r) return state.SkipWithError(r.error().c_str());
    buckets = r->buckets.size();
  }
  // The library divides this by the elapsed time, so it needs the bytes of all iterations
  // together.
  state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
  state.counters["MB"] = benchmark::Counter(double(bytes) / (1 << 20));
  state.counters["buckets"] = benchmark::Counter(double(buckets));
  // Only a temporary home is removed; a folder named by the environment stays for the next run.
  if (!keep) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}
BENCHMARK(BM_UsageHarvestCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
