// The benchmarks' entry point. Besides the usual table it prints one line per
// comparison: a benchmark named "<group>/ours" is set beside every other
// benchmark of the same group ("<group>/nlohmann", "<group>/cat"), as the
// ratio of their speeds (above 1 when ours is faster).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;  // without "/iterations:3" and the like
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      // Milliseconds per iteration, whatever unit the benchmark reports in.
      double to_ms = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Entry entry{name.substr(slash + 1), run.GetAdjustedRealTime() * to_ms, run.GetAdjustedCPUTime() * to_ms, 0};
      if (auto items = run.counters.find("items_per_second"); items != run.counters.end())
        entry.items_per_second = items->second;
      groups_[name.substr(0, slash)].push_back(entry);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [group, entries] : groups_) {
      const Entry* ours = nullptr;
      for (const Entry& e : entries)
        if (e.who == "ours") ours = &e;
      if (!ours) continue;
      for (const Entry& other : entries) {
        if (&other == ours) continue;
        // Throughput where items are counted (they run on several threads
        // and count wall time), else CPU time: the machine may be shared.
        double ratio = ours->items_per_second > 0 && other.items_per_second > 0
                           ? ours->items_per_second / other.items_per_second
                           : (ours->cpu > 0 ? other.cpu / ours->cpu : 0);
        std::printf("%s: ours %.3g ms (CPU %.3g ms), %s %.3g ms (CPU %.3g ms) per iteration", group.c_str(),
                    ours->wall, ours->cpu, other.who.c_str(), other.wall, other.cpu);
        if (ours->items_per_second > 0)
          std::printf(", %.0f vs %.0f items/s", ours->items_per_second, other.items_per_second);
        std::printf("; ours runs at %.2fx the speed of %s\n", ratio, other.who.c_str());
      }
    }
  }

 private:
  struct Entry {
    std::string who;
    double wall;  // milliseconds per iteration
    double cpu;
    double items_per_second;
  };
  std::map<std::string, std::vector<Entry>> groups_;
};

}  // namespace

int main(int argc, char** argv) {
  // A benchmark whose peer hangs up mid-write (a proxy, a pipe to a child)
  // must see EPIPE, not end the whole run before the summary.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
