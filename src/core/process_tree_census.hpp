#pragma once
// The census of a tracked tree (see core/process_tree.hpp): every process it
// finds is remembered by pid and start time, so that one seen once stays the
// tree's whatever its environment, session, name or cgroup becomes, and so do
// the groups and sessions it leads. Taken while the tree runs (at each
// supervision wake, when an orphan comes to this program) and by every
// signal and freeze, each over what it reads once it holds the tree's lock.
#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace proc {

// Takes the census of the tree of a tracked child whose handle is still held
// (nothing is signalled): live, as signal_tree(root, 0) answers, and the
// count of members worth recording across a restart found so far (it grows
// when one is new). Cheap in a folder: only its own processes and those seen
// before are looked at; walked, where /proc lists children, only the tree
// itself and this program's orphans (see census_of in the unit).
struct TreeCensus {
  bool live = false;
  uint64_t recorded_generation = 0;
};
TreeCensus census_tree(pid_t root);

// The live members of the tree after a fresh census (pid, start time): for a
// caller that must act on each of them. Empty for a pid that
// is not a tracked child.
std::vector<std::pair<pid_t, uint64_t>> tree_members(pid_t root);

}  // namespace proc
