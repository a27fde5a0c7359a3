#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "local_harness/discovery/probe_commands.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "toolchain/prefixes.hpp"

namespace {

namespace fs = std::filesystem;

// A home of its own and the six agent tools installed (each answers every
// command with success and no output); the cache is filled once.
struct ToolsWorld {
  fs::path base;
  ToolsWorld() {
    char pattern[] = "/tmp/tessivar-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    fs::create_directories(base / "home/.local/share");
    fs::create_directories(base / "bin");
    for (const auto& info : local_harness::kHarnessKinds) {
      const fs::path p = base / "bin" / std::string(info.program);
      std::ofstream(p) << "#!/bin/sh\nexit 0\n";
      ::chmod(p.c_str(), 0755);
    }
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "home/.local/share").c_str(), 1);
    ::unsetenv("NVM_DIR");
    ::setenv("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", "1", 1);
    ::setenv("PATH", ((base / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    toolchain::set_toolchain_prefixes(std::vector<fs::path>{base / "prefix"});
    local_harness::install_node_toolchain_discovery();
  }
  ~ToolsWorld() {
    toolchain::set_toolchain_prefixes(std::nullopt);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// probe_local_harnesses answered from a warm cache: six fingerprint checks.
void BM_ProbeAllWarm(benchmark::State& state) {
  ToolsWorld world;
  local_harness::LocalHarnessState harness;
  if (!local_harness::probe_local_harnesses(harness)) state.SkipWithError("cold probe failed");
  for (auto _ : state) benchmark::DoNotOptimize(local_harness::probe_local_harnesses(harness));
}
BENCHMARK(BM_ProbeAllWarm);

// The floor of that work: resolving the six program names.
void BM_ResolveSix(benchmark::State& state) {
  ToolsWorld world;
  for (auto _ : state)
    for (const auto& info : local_harness::kHarnessKinds)
      benchmark::DoNotOptimize(local_harness::command_invocation_resolution(info.program));
}
BENCHMARK(BM_ResolveSix);

}  // namespace
