#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "toolchain/prefixes.hpp"

namespace {

namespace fs = std::filesystem;

// A home with 100 nvm versions of node, and a codex in the one toolchain
// prefix, whose bin folder comes after every node folder in the search list.
struct NvmWorld {
  fs::path base;
  fs::path versions;
  NvmWorld() {
    char pattern[] = "/tmp/tessivar-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    versions = base / "home/.nvm/versions/node";
    for (int i = 0; i < 100; ++i) write_exec(versions / ("v" + std::to_string(i) + ".1.2") / "bin/node");
    write_exec(base / "prefix/bin/codex");
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::unsetenv("NVM_DIR");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    toolchain::set_toolchain_prefixes(std::vector<fs::path>{base / "prefix"});
    local_harness::install_node_toolchain_discovery();
  }
  ~NvmWorld() {
    toolchain::set_toolchain_prefixes(std::nullopt);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void write_exec(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
};

// One resolution of a program that sits after the 100 node folders.
void BM_ResolveNvm100(benchmark::State& state) {
  NvmWorld world;
  for (auto _ : state) benchmark::DoNotOptimize(local_harness::command_invocation_resolution("codex"));
}
BENCHMARK(BM_ResolveNvm100);

// The floor of that work: listing the versions folder and testing each
// candidate.
void BM_ScanNvm100(benchmark::State& state) {
  NvmWorld world;
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& entry : fs::directory_iterator(world.versions)) {
      struct stat st{};
      found += ::stat((entry.path() / "bin/node").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanNvm100);

}  // namespace
