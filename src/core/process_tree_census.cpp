#include "core/process_tree_census.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/process_tree.hpp"
#include "core/process_tree_internal.hpp"
#include "core/tree_reaper.hpp"

namespace proc {

namespace tree_internal {

// The census, with walk_mutex held: the members of the tree among `rows`
// (every process that may be in its groups and sessions when `complete`: the
// whole process table, or a walked tree's rows by ancestry; else at least
// the processes the tree saw before): the processes `found` by other means
// (those in its folder, our orphans that carry its mark), the root, what was
// seen before, what is below a member, and the groups and sessions that
// members lead. All of them are remembered, and so are the members worth
// recording.
std::set<pid_t> take_census(TrackedTree& tree, const ProcessRows& rows, const std::set<pid_t>& found, bool complete) {
  const pid_t self = ::getpid();
  // A group or session with no process left may get its number back: a
  // leader's number counts only while its leader is still the process that
  // led, or while a member found otherwise is in that group or session.
  std::set<pid_t> proven;
  for (const auto& [leader, start] : tree.leaders)
    if (auto row = rows.find(leader); row != rows.end() && row->second.start_time == start) proven.insert(leader);
  std::set<pid_t> members;
  auto is_member_row = [&](pid_t pid, const ProcessStat& st) {
    if (found.contains(pid)) return true;
    if (pid == tree.root) return st.start_time == tree.root_start;
    if (tree.seen.contains({pid, st.start_time})) return true;
    if (members.contains(st.ppid)) return true;
    return proven.contains(st.pgrp) || proven.contains(st.session);
  };
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, st] : rows) {
      if (members.contains(pid) || pid == self || !is_member_row(pid, st)) continue;
      members.insert(pid);
      if (st.pgrp == pid || st.session == pid) tree.leaders.insert_or_assign(pid, st.start_time);
      for (pid_t number : {pid, st.pgrp, st.session})
        if (tree.leaders.contains(number)) proven.insert(number);
      grew = true;
    }
  }
  tree.seen.clear();
  for (pid_t pid : members) tree.seen.insert({pid, rows.at(pid).start_time});
  // Only a look at every process that may be in them tells that a number is
  // no longer proven: the whole table, or a walked tree's census by ancestry.
  if (complete) std::erase_if(tree.leaders, [&](const auto& leader) { return !proven.contains(leader.first); });
  // Worth recording for another run: what neither the root's group nor the
  // folder reaches then. In a folder, what the census saw outside it; walked,
  // the heads of groups and sessions of their own.
  std::set<std::pair<pid_t, uint64_t>> recorded;
  for (pid_t pid : members) {
    const ProcessStat& st = rows.at(pid);
    if (pid == tree.root || is_dead(st) || is_reaper(tree, pid, st)) continue;
    const bool worth = tree.folder ? !found.contains(pid) : st.pgrp == pid || st.session == pid;
    if (!worth) continue;
    if (!tree.recorded.contains({pid, st.start_time})) ++tree.recorded_generation;
    recorded.insert({pid, st.start_time});
  }
  tree.recorded = std::move(recorded);
  return members;
}

// Our orphans that carry the tree's mark (a zombie's environment reads
// empty: it was seen alive, or is in a group or session of the tree).
std::set<pid_t> marked_orphans(const TrackedTree& tree, const ProcessRows& rows) {
  std::set<pid_t> marked;
  if (!reaps_orphans() || tree.mark.empty()) return marked;
  const pid_t self = ::getpid();
  for (const auto& [pid, st] : rows)
    if (st.ppid == self && pid != tree.root && carries_mark(pid, tree.mark)) marked.insert(pid);
  return marked;
}

// Whether any of `rows` is a process the tree knows already, which may tie
// others to it: the root, one seen before, or the leader of a group or
// session that members led, each while it is still the process known. One
// that has ended has no children left, and ties others only by the group or
// session it holds.
bool knows_one_of(const TrackedTree& tree, const ProcessRows& rows) {
  for (const auto& [pid, st] : rows) {
    const auto leader = tree.leaders.find(pid);
    const bool known = (pid == tree.root && st.start_time == tree.root_start) ||
                       tree.seen.contains({pid, st.start_time}) ||
                       (leader != tree.leaders.end() && leader->second == st.start_time);
    if (!known) continue;
    if (!is_dead(st)) return true;
    for (pid_t number : {pid, st.pgrp, st.session})
      if (tree.leaders.contains(number)) return true;
  }
  return false;
}

// Whether every process that a walked tree may hold is found from those it
// knows and from our orphans, by their children as /proc lists them. So it
// is for a tree of this run while this program is the reaper of its orphans:
// whatever a member starts has a line of parents up to a process the tree
// knows (the reaper keeps what is below it, and the root where it has none),
// or, where an orphan came to us meanwhile, up to that orphan; and a group
// or session that members lead holds only what members started. A tree of
// an earlier run is not below us: its orphans went elsewhere.
bool found_by_ancestry(const TrackedTree& tree) { return !tree.adopted && reaps_orphans() && children_listed(); }

// The rows of a walked tree's census without the table: the root, its
// reaper, what was seen, the leaders of groups and sessions that members led
// and our orphans, and everything below each of them that is still the
// process known (an orphan of ours always is).
ProcessRows rows_by_ancestry(const TrackedTree& tree) {
  const std::set<pid_t> orphans = unspawned_children();
  std::set<pid_t> pids = orphans;
  pids.insert(tree.root);
  if (tree.reaper > 0) pids.insert(tree.reaper);
  for (const auto& [pid, start] : tree.seen) pids.insert(pid);
  for (const auto& [pid, start] : tree.leaders) pids.insert(pid);
  ProcessRows rows = rows_of(pids);
  auto known = [&](pid_t pid, const ProcessStat& st) {
    if (orphans.contains(pid) || is_reaper(tree, pid, st) || tree.seen.contains({pid, st.start_time})) return true;
    if (pid == tree.root) return st.start_time == tree.root_start;
    const auto leader = tree.leaders.find(pid);
    return leader != tree.leaders.end() && leader->second == st.start_time;
  };
  std::vector<pid_t> below;
  std::set<pid_t> looked;
  for (const auto& [pid, st] : rows)
    if (known(pid, st)) below.push_back(pid);
  while (!below.empty()) {
    const pid_t parent = below.back();
    below.pop_back();
    const auto row = rows.find(parent);
    if (!looked.insert(parent).second || row == rows.end() || is_dead(row->second)) continue;
    for (pid_t child : children_of(parent, row->second.threads)) {
      if (!rows.contains(child))
        if (auto st = read_process_stat(child)) rows.emplace(child, *st);
      below.push_back(child);
    }
  }
  return rows;
}

// In a folder: its processes, and those the census saw outside it; without
// `complete`, only the folder and what was seen are looked at. With it, the
// whole table too, unless the folder is empty and none of the processes the
// tree knows is left: whatever the table could add descends from, or shares
// a group or session with, a process found in the folder or known already,
// so it would find nothing (a natural exit costs no table read). Without a
// folder: the root and what is below it and below its reaper, the groups and
// sessions its members lead, our orphans that carry its mark, what the
// reaper handed over when the root ended, and what was seen before (its
// parent may have gone): over the whole table for a signal or a freeze (and
// when an orphan came to us), and wherever the table is the only way to find
// them; else by ancestry (found_by_ancestry), so that a census at rest reads
// only the tree itself and our orphans.
Census census_of(TrackedTree& tree, bool complete) {
  Census c;
  if (tree.folder) {
    // Looked at before a signal, which may empty the folder at once.
    c.populated = folder_populated(*tree.folder);
    c.inside = folder_processes(*tree.folder);
  }
  // The rows are read with the lock held: a census that waited for another
  // would otherwise replace what that one found with older rows.
  std::lock_guard lock(tree.walk_mutex);
  if (!tree.folder && !complete && found_by_ancestry(tree)) {
    c.rows = rows_by_ancestry(tree);
  } else if (!tree.folder || (complete && (c.populated || !c.inside.empty()))) {
    c.rows = process_table();
  } else {
    std::set<pid_t> pids = c.inside;
    pids.insert(tree.root);
    for (const auto& [pid, start] : tree.seen) pids.insert(pid);
    for (const auto& [pid, start] : tree.leaders) pids.insert(pid);
    c.rows = rows_of(pids);
    if (complete && knows_one_of(tree, c.rows)) c.rows = process_table();
  }
  std::set<pid_t> found = tree.folder ? c.inside : marked_orphans(tree, c.rows);
  if (auto reaper = c.rows.find(tree.reaper); reaper != c.rows.end() && is_reaper(tree, tree.reaper, reaper->second))
    found.insert(tree.reaper);
  if (tree.reaper_socket) tree_detail::take_handed(tree.reaper_socket.get(), tree.seen);
  c.members = take_census(tree, c.rows, found, complete || !tree.folder);
  c.recorded_generation = tree.recorded_generation;
  return c;
}

// The census of every walked tree, when an orphan came to us.
void census_of_walked_trees() {
  std::vector<std::shared_ptr<TrackedTree>> trees;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [root, weak] : r.trees)
      if (auto tree = weak.lock(); tree && !tree->folder) trees.push_back(std::move(tree));
  }
  for (const auto& tree : trees) (void)census_of(*tree, true);
}

}  // namespace tree_internal

using namespace tree_internal;

TreeCensus census_tree(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return {};
  Found found = census_and_signal(*tree, 0, false);
  return {found.live, found.recorded_generation};
}

std::vector<std::pair<pid_t, uint64_t>> tree_members(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return {};
  return census_and_signal(*tree, 0, true).members;
}

}  // namespace proc
