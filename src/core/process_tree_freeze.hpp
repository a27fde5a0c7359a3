#pragma once
// Pausing a tracked tree (see core/process_tree.hpp), so that none of its
// processes runs while host git works beside it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace proc {

struct TrackedTree;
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

}  // namespace proc
