#pragma once
// A tracked tree followed again by another run of this program (see
// core/process_tree.hpp): what a stop needs to reach it is recorded while it
// runs, and the record is followed again after a restart.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proc {

struct TrackedTree;

// What a stop needs, besides the root, to reach the tree again from another
// run of this program: its folder, its mark, and the members that neither
// reach: the tree's reaper (first; core/tree_reaper.hpp), those that lead a
// group or session of their own and, with a folder, those seen outside it
// (at most kRecordedMembers); with the boot it was taken in and the folder's
// inode, which tell it from what has the same numbers and names later.
struct TreeRecord {
  std::string cgroup;  // the folder's path in the hierarchy ("/…/tessivar-41.8812/t3"); empty when walked
  std::string mark;    // empty in a folder
  std::vector<std::pair<pid_t, uint64_t>> members;
  std::string boot;           // /proc/sys/kernel/random/boot_id; empty when unknown
  uint64_t cgroup_inode = 0;  // the folder's; 0 when walked or unknown
  friend bool operator==(const TreeRecord&, const TreeRecord&) = default;
};
inline constexpr size_t kRecordedMembers = 256;
std::optional<TreeRecord> tree_record(pid_t root);

// Follows a tree recorded by an earlier run again under its root (pid and
// start time); null for a record of another boot, whose numbers and names
// belong to others now. What is taken: while the root runs, its own tree
// folder and mark, whatever the record names; where it has none, the
// record's own, from a record of this boot only, never a folder or mark of
// a tree this run started, and a folder only while it is the very folder
// recorded (same inode). A record without a boot (of an earlier build)
// gives nothing but its members. Then the recorded members and the
// processes carrying the mark that are still the processes recorded (same
// start time) and started no earlier than the root, and the reaper where it
// is the running root's parent. The tree is followed
// while the handle lives, through signal_tree(tree, …) and
// freeze_tree(tree, …) only, and its empty folder goes with it. A folder
// found frozen that no freeze of this run holds, nor one of another run that
// still runs (left by a run that ended while it held one), is thawed, and
// what such a freeze stopped by signal is continued.
std::shared_ptr<TrackedTree> adopt_tree(pid_t root, uint64_t root_start, const TreeRecord& record);

}  // namespace proc
