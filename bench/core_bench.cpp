#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/process.hpp"

namespace {

std::string large_document() {
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 5000; ++i) {
    tasks.push(json::obj({{"task_id", "task-" + std::to_string(i)},
                          {"repo_full_name", "owner/repo"},
                          {"repo_root", "/home/user/src/repo"},
                          {"worktree_path", "/home/user/.local/share/wt/task-" + std::to_string(i)},
                          {"branch", "tessivar/task-" + std::to_string(i)},
                          {"port", 40000 + i % 1000},
                          {"pid", nullptr},
                          {"resource_needs", json::arr({"node", "postgres"})},
                          {"ratio", 0.25 * i}}));
  }
  return json::obj({{"repo_roots", json::Value::object()}, {"tasks", tasks}}).dump(2);
}

void BM_JsonParse(benchmark::State& state) {
  const std::string doc = large_document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonDump(benchmark::State& state) {
  const auto v = *json::parse(large_document());
  for (auto _ : state) benchmark::DoNotOptimize(v.dump(2));
}
BENCHMARK(BM_JsonDump);

void BM_SpawnWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::spawn(proc::Command("/bin/true"));
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(child->wait());
  }
}
BENCHMARK(BM_SpawnWaitTrue);

}  // namespace

BENCHMARK_MAIN();
