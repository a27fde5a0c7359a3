#pragma once
// The descendants of a child spawned with Command::track_descendants: every
// process it starts, also one that leaves its process group (a `setsid` or
// double-forked daemon), which a signal to the group never reaches.
//
// Where the system lets this program make cgroup v2 folders below its own
// cgroup, each tracked child joins a folder of its own before it runs its
// program, so everything it starts stays in that folder whatever its parent,
// group or session becomes; the folder is emptied with cgroup.kill.
// Elsewhere this program becomes the reaper of its orphans
// (PR_SET_CHILD_SUBREAPER), and each tracked child carries a mark of its tree
// in its environment: the tree is what a walk of /proc finds below the child,
// in the groups and sessions its members lead, and among our orphans by that
// mark. Such a child is also made the reaper of its own orphans, so that a
// descendant whose parent leaves stays below it while it runs. Orphans that
// ended are reaped. Where neither can be had (one line on standard error says
// so, once), a descendant whose parent left before the first signal is out of
// reach.
//
// Either way a census of the tree (census_tree, taken while it runs, and by
// every signal) remembers each process it found, by pid and start time: one
// seen once stays the tree's whatever its environment, session, name or
// cgroup becomes, and so do the groups and sessions it leads. A tree recorded
// by an earlier run of this program (tree_record) is followed again with
// adopt_tree.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/os.hpp"
#include "core/result.hpp"

namespace proc {

// The variable that marks a tracked child's tree where no folder holds it.
inline constexpr const char* kTreeMarkVariable = "TESSIVAR_PROCESS_TREE";

// Signals every live process of the tree of a tracked child whose handle is
// still held (0 only probes) and answers whether any of them was alive; a
// zombie is not. False, with nothing signalled, for any other pid.
bool signal_tree(pid_t root, int sig);

struct TrackedTree;

// Takes the census of the tree of a tracked child whose handle is still held
// (nothing is signalled): live, as signal_tree(root, 0) answers, and the
// count of members worth recording across a restart found so far (it grows
// when one is new). Cheap in a folder: only its own processes and those seen
// before are looked at.
struct TreeCensus {
  bool live = false;
  uint64_t recorded_generation = 0;
};
TreeCensus census_tree(pid_t root);

// The live members of the tree after a fresh census (pid, start time): for a
// caller that must act on each of them. Empty for a pid that
// is not a tracked child.
std::vector<std::pair<pid_t, uint64_t>> tree_members(pid_t root);

// What a stop needs, besides the root, to reach the tree again from another
// run of this program: its folder, its mark, and the members that neither
// reach: those that lead a group or session of their own and, with a folder,
// those seen outside it (at most kRecordedMembers); with the boot it was
// taken in and the folder's inode, which tell it from what has the same
// numbers and names later.
struct TreeRecord {
  std::string cgroup;  // the folder's path in the hierarchy ("/…/tessivar-41/t3"); empty when walked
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
// start time) and started no earlier than the root. The tree is followed
// while the handle lives, through signal_tree(tree, …) and
// freeze_tree(tree, …) only, and its empty folder goes with it. A folder
// found frozen that no freeze of this run holds (left by a run that ended
// while it held one) is thawed.
std::shared_ptr<TrackedTree> adopt_tree(pid_t root, uint64_t root_start, const TreeRecord& record);
// signal_tree for a tree held by its handle.
bool signal_tree(TrackedTree& tree, int sig);

class TreeFreeze;

// Pauses every live process of the tree of a tracked child whose handle is
// still held, so that none of them runs until the freeze is thawed. In a
// cgroup folder: the folder's cgroup.freeze, until its cgroup.events says
// frozen. Walked, and for the members a census finds outside the folder:
// SIGSTOP to each member of the census, taken again until one finds no new
// member, every member stopped (a vfork parent waiting for its stopped child
// counts, with a stop pending), and none of them has run since the one
// before: a process seen once in the tree is paused too. Waits at most
// `limit`; a freeze that cannot be had in that time (or a folder that refuses
// it) is undone and answered as an error. Freezes of one tree may overlap: the tree runs again when the
// last is thawed. No freeze (nullopt) for a pid that roots no such tree.
// Refused once thaw_all_trees (or thaw_all_trees_within) has begun: a
// freeze under way then is undone and refused as well, within a round of
// its census.
Result<std::optional<TreeFreeze>> freeze_tree(pid_t root, std::chrono::milliseconds limit);
// freeze_tree for a tree held by its handle (one adopted, say).
Result<TreeFreeze> freeze_tree(const std::shared_ptr<TrackedTree>& tree, std::chrono::milliseconds limit);

// Ends a freeze (once; later calls do nothing): the folder thawed, and SIGCONT
// to exactly the processes the freeze stopped that are still the same
// processes, once no other freeze of the tree is held.
void thaw_tree(TreeFreeze& freeze);

// Thaws every tree frozen now, waiting for a freeze under way, and refuses
// every later freeze (at exit: agents run on for the next start, and none is
// paused after this).
void thaw_all_trees();
// The same for the forced end, which must not hang on a thread stuck with a
// tree's lock: no lock is waited for past `wait` in all. A tree whose lock
// is still held then gets its folder thawed; what its census stopped by
// signal stays stopped.
void thaw_all_trees_within(std::chrono::milliseconds wait);

// Why tracked children are not kept in cgroup folders here; empty when they
// are.
std::string tree_folders_unavailable();

// Removes this process's tree folders that are empty (at exit; the folders of
// children still running stay).
void release_tree_folders();

// One tracked child's tree; held by the child's handle (and by a signal under
// way). Internal to the spawn layer.
struct TrackedTree {
  TrackedTree() = default;
  TrackedTree(const TrackedTree&) = delete;
  TrackedTree& operator=(const TrackedTree&) = delete;
  // Forgets the tree and removes its folder when it is empty.
  ~TrackedTree();

  pid_t root = -1;
  uint64_t root_start = 0;
  // The cgroup folder, its path in the hierarchy ("/…/t3") and its inode.
  std::optional<std::filesystem::path> folder;
  std::string cgroup;
  uint64_t folder_inode = 0;
  // The folder's cgroup.procs, open for writing until the child has joined.
  core::UniqueFd join;

  std::string mark;  // without a folder: the value of kTreeMarkVariable
  // The census: the members found so far (pid, start time), the groups and
  // sessions that members lead (by the leader's pid and start time), and the
  // members worth recording (see TreeRecord) with a count that grows with
  // each new one.
  std::mutex walk_mutex;
  std::set<std::pair<pid_t, uint64_t>> seen;
  std::map<pid_t, uint64_t> leaders;
  std::set<std::pair<pid_t, uint64_t>> recorded;
  uint64_t recorded_generation = 0;
  // Followed again after a restart (adopt_tree): not our child.
  bool adopted = false;

  // Freezes held (freeze_tree), the number of the freeze they share (a
  // handle of an earlier one, ended by thaw_all_trees, no longer counts) and
  // the processes they stopped by signal (pid, start time).
  std::timed_mutex freeze_mutex;
  int freezes = 0;
  uint64_t freeze_number = 0;
  std::set<std::pair<pid_t, uint64_t>> stopped;
};

// One held freeze of a tree; thawed when it is dropped.
class TreeFreeze {
 public:
  TreeFreeze(TreeFreeze&& other) noexcept : tree_(std::move(other.tree_)), number_(other.number_) {}
  TreeFreeze& operator=(TreeFreeze&& other) noexcept {
    if (this != &other) {
      thaw_tree(*this);
      tree_ = std::move(other.tree_);
      number_ = other.number_;
    }
    return *this;
  }
  ~TreeFreeze() { thaw_tree(*this); }

 private:
  friend Result<TreeFreeze> freeze_tree(const std::shared_ptr<TrackedTree>&, std::chrono::milliseconds);
  friend void thaw_tree(TreeFreeze&);
  TreeFreeze(std::shared_ptr<TrackedTree> tree, uint64_t number) : tree_(std::move(tree)), number_(number) {}
  std::shared_ptr<TrackedTree> tree_;
  uint64_t number_ = 0;
};

namespace tree_detail {
// A tree for a child about to be spawned: with a folder to join where folders
// can be made here.
std::shared_ptr<TrackedTree> prepare();
// The child has started (joined its folder unless `join_error` says why not):
// the tree is followed under the child's pid from now on.
void attach(const std::shared_ptr<TrackedTree>& tree, pid_t root, int join_error);
// Held from a spawn until its child is noted, so that the orphan reaper
// never takes a child whose handle will wait for it.
std::unique_lock<std::mutex> hold_spawns();
void note_spawned(pid_t pid);  // with hold_spawns() held
// The child's handle has reaped it.
void note_reaped(pid_t pid);
// Tests: trees prepared from now on are walked, as where no folder can be
// made.
void walk_trees_for_tests(bool on);
// Tests: freezes are had again after thaw_all_trees.
void reopen_freezes_for_tests();
}  // namespace tree_detail

}  // namespace proc
