#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shell/command_binding.hpp"

namespace {

// Looking a command name up: a length test and at most a few whole-name
// comparisons, with no allocation.
void BM_FindCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& e : shell::command_table()) names.emplace_back(shell::command_name(e));
  names.push_back("not_a_command_name");
  names.push_back("x");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell::find_command(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_FindCommand);

}  // namespace
