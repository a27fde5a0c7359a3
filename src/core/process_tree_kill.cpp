#include "core/process_tree_kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "core/process_tree.hpp"
#include "core/process_tree_internal.hpp"
#include "core/tree_reaper.hpp"

namespace proc {

namespace tree_internal {

// Takes the census and signals each live member. In a folder, SIGKILL empties
// the folder with cgroup.kill, and the members outside it are signalled one
// by one. A probe (signal 0) of a tree in a folder looks only at the folder
// and at what was seen; a real signal takes the whole census first. A walked
// tree's reaper hears of the stop before the first signal (of this run's
// trees and of those followed again), so that it stays while anything is
// below it (core/tree_reaper.hpp), and from then on the tree lives while
// the reaper does; a stop that finds nothing of the tree alive while the
// reaper is held stopped ends the reaper, which could otherwise never reap
// the root and end.
Found census_and_signal(TrackedTree& tree, int sig, bool complete) {
  const Census c = census_of(tree, complete || sig != 0);
  const pid_t self = ::getpid();
  Found out{c.populated, c.recorded_generation, {}};
  if (sig != 0 && tree.reaper > 0 && !tree.stop_told.exchange(true))
    send_if_same(tree.reaper, tree.reaper_start, reaper_protocol::kStopBegunSignal);
  const bool killed = c.populated && sig == SIGKILL && write_control(*tree.folder / "cgroup.kill", "1") == 0;
  const ProcessStat* reaper = nullptr;
  for (pid_t pid : c.members) {
    const ProcessStat& st = c.rows.at(pid);
    // Never signalled as a member: it ends with the root, or once a stop has
    // ended all below it.
    if (is_reaper(tree, pid, st)) {
      reaper = &st;
      continue;
    }
    if (is_dead(st)) {
      if (!tree.folder && st.ppid == self && pid != tree.root) reap_orphan(pid);
      continue;
    }
    const bool in_folder = c.inside.contains(pid);
    out.live = out.live || !in_folder;
    out.members.emplace_back(pid, st.start_time);
    if (sig != 0 && !(killed && in_folder)) send_if_same(pid, st.start_time, sig);
  }
  const bool reaper_stopped = reaper && (reaper->state == 'T' || reaper->state == 't');
  if (sig != 0 && out.members.empty() && reaper_stopped) send_if_same(tree.reaper, tree.reaper_start, SIGKILL);
  // A census reads one process after another: a member may start a process
  // and end between the listing and its row, and what it started is then in
  // neither. Told of the stop, the reaper ends once nothing at all is left
  // below it, so until it has, neither has the tree.
  if (reaper && !reaper_stopped && !is_dead(*reaper) && tree.stop_told.load()) out.live = true;
  return out;
}

}  // namespace tree_internal

using namespace tree_internal;

bool signal_tree(pid_t root, int sig) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return false;
  return census_and_signal(*tree, sig, false).live;
}

bool signal_tree(TrackedTree& tree, int sig) { return census_and_signal(tree, sig, false).live; }

}  // namespace proc
