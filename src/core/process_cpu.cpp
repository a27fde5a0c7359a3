/*
 * Adds up the clock ticks of a root process and its descendants, and notes whether one is
 * runnable. The walk asks for each process's children where they are listed, and otherwise groups
 * one read of the process table by parent.
 */
#include "core/process_cpu.hpp"

#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "core/process.hpp"
#include "core/process_tree_internal.hpp"

namespace proc {

namespace {

// More than any host tool's tree; past it the rest is not counted.
constexpr size_t kMostCountedProcesses = 4096;

std::chrono::nanoseconds of_ticks(uint64_t ticks) {
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto hz = static_cast<uint64_t>(per_second > 0 ? per_second : 100);
  // Whole seconds and the remainder are converted apart, so that a large tick count does not
  // overflow when multiplied. At 100 ticks a second, 250 ticks give 2 s plus 50 * 10^9 / 100 ns,
  // so 2.5 s.
  return std::chrono::nanoseconds(ticks / hz * 1'000'000'000ULL + ticks % hz * 1'000'000'000ULL / hz);
}

uint64_t used_ticks(const ProcessStat& st) { return st.cpu_ticks + st.reaped_cpu_ticks; }

}  // namespace

bool tree_cpu_use_is_cheap() { return tree_internal::children_listed(); }

std::optional<TreeCpuUse> tree_cpu_use(pid_t root, uint64_t root_start) {
  const auto top = read_process_stat(root);
  if (!top || top->start_time != root_start) return std::nullopt;
  uint64_t ticks = used_ticks(*top);
  bool runnable = top->state == 'R';
  std::set<pid_t> seen = {root};
  if (tree_internal::children_listed()) {
    std::vector<std::pair<pid_t, long>> next = {{root, top->threads}};
    // Checked between parents only, so the children of one parent are all visited even when they
    // pass the bound.
    while (!next.empty() && seen.size() < kMostCountedProcesses) {
      const auto [pid, threads] = next.back();
      next.pop_back();
      for (pid_t child : tree_internal::children_of(pid, threads)) {
        // The tree changes during the walk; a process met again under another parent must not be
        // counted twice.
        if (!seen.insert(child).second) continue;
        const auto st = read_process_stat(child);
        if (!st) continue;
        ticks += used_ticks(*st);
        runnable = runnable || st->state == 'R';
        next.emplace_back(child, st->threads);
      }
    }
    return TreeCpuUse{of_ticks(ticks), runnable};
  }
  const tree_internal::ProcessRows rows = tree_internal::process_table();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, st] : rows) children.emplace(st.ppid, pid);
  std::vector<pid_t> next = {root};
  while (!next.empty() && seen.size() < kMostCountedProcesses) {
    const pid_t pid = next.back();
    next.pop_back();
    const auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) {
      if (!seen.insert(it->second).second) continue;
      // The parent index was built from these same rows, so the lookup finds its entry.
      const ProcessStat& st = rows.at(it->second);
      ticks += used_ticks(st);
      runnable = runnable || st.state == 'R';
      next.push_back(it->second);
    }
  }
  return TreeCpuUse{of_ticks(ticks), runnable};
}

}  // namespace proc
