// Replays fuzz harnesses' seed corpora in the ordinary build: every file of
// the folder is fed once to the named harness, as libFuzzer feeds its corpus
// on start. A harness that finds a promise broken aborts the run; a panic,
// on this thread or on one the harness started, fails it too.
//
//   fuzz_replay <harness> <corpus folder>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/panic.hpp"

// Each harness unit is compiled with its LLVMFuzzerTestOneInput renamed
// fuzz_replay_<harness> (fuzz/replay/CMakeLists.txt), so that all of them
// share this program.
#define HARNESS(name) extern "C" int fuzz_replay_##name(const uint8_t* data, size_t size);
#include "replay_harnesses.inc"
#undef HARNESS

namespace {

struct Harness {
  std::string_view name;
  int (*entry)(const uint8_t* data, size_t size);
};

const Harness kHarnesses[] = {
#define HARNESS(name) {#name, fuzz_replay_##name},
#include "replay_harnesses.inc"
#undef HARNESS
};

std::atomic<int> panics{0};

int replay(const Harness& harness, const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> seeds;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) seeds.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "cannot read the corpus folder %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "the corpus folder %s holds no seeds\n", folder.c_str());
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  int failed = 0;
  for (const auto& seed : seeds) {
    auto bytes = files::read_file(seed);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", seed.c_str(), bytes.error().c_str());
      ++failed;
      continue;
    }
    // Named before it runs, so that an abort shows which seed it was.
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", std::string(harness.name).c_str(), seed.c_str(), bytes->size());
    int panics_before = panics.load();
    bool ran = core::run_catching(
        "fuzz-replay", [&] { harness.entry(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()); });
    if (!ran || panics.load() != panics_before) ++failed;
  }
  std::fprintf(stderr, "%zu seeds replayed, %d failed\n", seeds.size(), failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string names;
  for (const Harness& h : kHarnesses) names += (names.empty() ? "" : " ") + std::string(h.name);
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_replay <harness> <corpus folder>\nharnesses: %s\n", names.c_str());
    return 2;
  }
  const Harness* harness = nullptr;
  for (const Harness& h : kHarnesses)
    if (h.name == argv[1]) harness = &h;
  if (!harness) {
    std::fprintf(stderr, "no harness '%s'; the harnesses are: %s\n", argv[1], names.c_str());
    return 2;
  }
  core::set_panic_hook([](std::string_view, std::string_view) { ++panics; });
  return replay(*harness, argv[2]);
}
