// read_file_bytes of the largest file it accepts (100 MiB) beside
// read_file_text of the same file ("ratio" is the first over the second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/os.hpp"
#include "identity/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes one file of the size limit into a folder of its own, grants that folder, then reads the
// file both ways in each iteration. The reported time covers only the byte read; the text read is
// timed by hand with the benchmark clock paused.
void BM_ReadFileBytes(benchmark::State& state) {
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return state.SkipWithError("no temporary folder");
  // Resolves symbolic links first, so that the granted folder and the path asked for share one
  // spelling.
  fs::path dir = fs::canonical(made);
  fs::path file = dir / "large.bin";
  {
    std::string block(1 << 16, '\0');
    // 7 has no factor in common with 256, so each run of 256 bytes holds every byte value once;
    // index 37 gives 259 % 256 = 3.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 256);
    core::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The loop writes whole blocks, so the file ends exactly at the limit only because 64 KiB
    // divides it: 100 MiB is 1,600 blocks. A block size that does not divide it would overshoot
    // the limit.
    for (uint64_t done = 0; done < file_io::kReadLimit; done += block.size())
      if (!out || !core::write_all(out.get(), block.data(), block.size())) return state.SkipWithError("write failed");
  }
  file_io::FileIoGrantState grants;
  grants.inner().lock_ignoring_poison()->granted_directories.push_back(dir);
  double bytes_s = 0, text_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = file_io::read_file_bytes_json(grants, file.string());
    auto t1 = Clock::now();
    if (!answer) return state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer->raw_text().data());
    state.PauseTiming();
    auto t2 = Clock::now();
    auto text = file_io::read_file_text(grants, file.string());
    auto t3 = Clock::now();
    if (!text) return state.SkipWithError(text.error().c_str());
    bytes_s += std::chrono::duration<double>(t1 - t0).count();
    text_s += std::chrono::duration<double>(t3 - t2).count();
    state.ResumeTiming();
  }
  state.counters["text_ms"] = benchmark::Counter(text_s * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(text_s > 0 ? bytes_s / text_s : 0);
  // The error code overload keeps a failed removal from throwing out of the benchmark.
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
