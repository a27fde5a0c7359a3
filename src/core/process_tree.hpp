#pragma once
// The descendants of a child spawned with Command::track_descendants: every
// process it starts, also one that leaves its process group (a `setsid` or
// double-forked daemon), which a signal to the group never reaches.
//
// Where the system lets this program make cgroup v2 folders below its own
// cgroup, each tracked child joins a folder of its own before it runs its
// program, so everything it starts stays in that folder whatever its parent,
// group or session becomes; the folder is emptied with cgroup.kill. A run's
// folders lie in one named by its pid and start time, made afresh: a folder
// that exists is never taken, so no two runs of one number share folders.
// Elsewhere this program becomes the reaper of its orphans
// (PR_SET_CHILD_SUBREAPER) and starts each tracked child behind a reaper of
// the child's own, tessivar-reaper (core/tree_reaper.hpp), whose reaper bit
// the child cannot clear, so that a descendant whose parent leaves stays
// below it while the child runs; each tracked child carries a mark of its
// tree in its environment. The tree is what a walk of /proc finds below the
// reaper, in the groups and sessions its members lead, and among our orphans
// by that mark. Orphans that ended are reaped. Without the reaper program the
// child itself is made the reaper of its own orphans, a bit it may clear (one
// line on standard error says so, once); where this program cannot be the
// reaper of its orphans either (one line says that too), a descendant whose
// parent left before the first signal is out of reach.
//
// Either way a census of the tree (census_tree, taken while it runs, and by
// every signal) remembers each process it found, by pid and start time: one
// seen once stays the tree's whatever its environment, session, name or
// cgroup becomes, and so do the groups and sessions it leads. A tree recorded
// by an earlier run of this program (tree_record) is followed again with
// adopt_tree.
//
// Each part has its own unit and header: the census
// (core/process_tree_census.hpp), the signals that end a tree
// (core/process_tree_kill.hpp), the record and adoption
// (core/process_tree_adoption.hpp) and the freeze
// (core/process_tree_freeze.hpp); this header holds the tree itself, the
// folders and the spawn layer's side.
#include <sys/types.h>

#include <atomic>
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
#include "core/process_tree_adoption.hpp"
#include "core/process_tree_census.hpp"
#include "core/process_tree_freeze.hpp"
#include "core/process_tree_kill.hpp"
#include "core/result.hpp"

namespace proc {

// The variable that marks a tracked child's tree where no folder holds it.
inline constexpr const char* kTreeMarkVariable = "TESSIVAR_PROCESS_TREE";

// Why tracked children are not kept in cgroup folders here; empty when they
// are.
std::string tree_folders_unavailable();

// At start: ends what runs of this program that died left running of the
// trees that were to end with them (in cgroup folders; a walked one's reaper
// ends it when the run dies), and continues what their freezes left stopped.
void settle_ended_runs();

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
  // Without a folder: the reaper between this program and the tree, by pid
  // and start time (core/tree_reaper.hpp; none for a tree whose child was
  // started without one), and its socket, on which it hands over the
  // children it has left when the root ends. The reaper is a member of the
  // census, so that all below it is, but it is never stopped, nor signalled
  // but to say that a stop has begun, to end it while it is held stopped, or
  // to let it go on when it is held stopped after the root has ended (the
  // child's handle does, proc::Child::try_wait), nor counted as live but
  // during a stop: it ends with the root, or once a stop has ended all below
  // it.
  pid_t reaper = -1;
  uint64_t reaper_start = 0;
  core::UniqueFd reaper_socket;
  // The reaper has been told that a stop has begun (before the first
  // signal).
  std::atomic<bool> stop_told{false};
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

namespace tree_detail {
// A tree for a child about to be spawned: with a folder to join where folders
// can be made here (named for a tree that ends with the program when it
// does).
std::shared_ptr<TrackedTree> prepare(bool ends_with_program);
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
// Tests: each read of the whole process table waits this long between its
// listing and the rows (0: not at all).
void pause_table_reads_for_tests(std::chrono::milliseconds pause);
// Tests: how often this thread, and this whole process, has read the whole
// process table, and how often this program has looked at its orphans.
uint64_t table_reads_on_this_thread();
uint64_t table_reads_in_this_process();
uint64_t looks_at_orphans();
// Tests: freezes are had again after thaw_all_trees.
void reopen_freezes_for_tests();
}  // namespace tree_detail

}  // namespace proc
