#pragma once
// The CPU time a process tree has used, as /proc tells it while it runs: for
// a bound on a child's own work, which the other programs that keep the CPU
// busy do not spend.
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace proc {

// What a process tree has used of the CPU: the user and system time of
// `root`, of the children it has waited for, and of its live descendants
// (with what each of them has waited for), by /proc's clock ticks; and
// whether one of its processes is runnable now (it works, or waits only
// for a CPU). A descendant handed up to another parent once its own has
// ended is no longer counted.
struct TreeCpuUse {
  std::chrono::nanoseconds cpu{0};
  bool runnable = false;
};
// `root_start`: its start time (ProcessStat::start_time). Nothing once
// `root` is gone (reaped), and nothing for a later process of its number.
std::optional<TreeCpuUse> tree_cpu_use(pid_t root, uint64_t root_start);

// Whether tree_cpu_use reads only the tree (where /proc lists each
// process's children), rather than the whole process table.
bool tree_cpu_use_is_cheap();

}  // namespace proc
