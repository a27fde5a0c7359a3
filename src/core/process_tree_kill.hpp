#pragma once
// Signals to a tracked tree (see core/process_tree.hpp): every live process
// its census finds, also one that left the root's group and session; in a
// cgroup folder SIGKILL empties the folder with cgroup.kill.
#include <sys/types.h>

namespace proc {

struct TrackedTree;

// Signals every live process of the tree of a tracked child whose handle is
// still held (0 only probes) and answers whether any of them was alive; a
// zombie is not, and a walked tree's reaper is once a stop has begun and
// until it ends. False, with nothing signalled, for any other pid.
bool signal_tree(pid_t root, int sig);
// signal_tree for a tree held by its handle (one adopted, say).
bool signal_tree(TrackedTree& tree, int sig);

}  // namespace proc
