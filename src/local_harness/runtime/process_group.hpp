#pragma once
// Signalling and termination of whole process groups. Every agent process
// leads a group of its own; ending an agent means ending the group, and all
// else it started, and confirming that nothing of it is left.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace local_harness {

// Signals the group (0 only probes) and, when the group's leader was spawned
// with its descendants tracked, every process of its tree, also those that
// left the group (proc::signal_tree). Answers true while the group or the
// tree has a live member (and, for a real signal, the signal was delivered),
// false when both are gone (no member, or only zombies), or an error text.
Result<bool> signal_process_group(uint32_t pgid, int32_t signal);

// Classifies the answer of kill(-pgid, signal): 0 is live, ESRCH gone, EPERM
// gone only when the census counted nothing but zombies; anything else is
// "signal process group {} with signal {}: {}".
Result<bool> classify_process_group_signal_result(uint32_t pgid, int32_t signal, int kill_return, int os_errno,
                                                  bool only_zombies_counted);

// What a census says about one group.
struct GroupCensus {
  bool live_member = false;  // a member that is not a zombie
  size_t zombies = 0;
};
// Reads "pgid state" rows (as printed by `ps -axo pgid=,state=`).
Result<GroupCensus> parse_process_census(uint32_t pgid, std::string_view census);

// Waits up to `limit` (25 ms polls) until the root is reaped and the group
// has no live member: true, false at the deadline, or an error text.
Result<bool> wait_for_supervised_process_tree_shutdown(proc::Child& root, uint32_t pgid, bool& root_reaped,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

// TERM, wait (term_grace), KILL, wait (kill_grace), root reap, final probe;
// only the TERM when it finds nothing alive and the root is reaped. Nothing
// when the group is confirmed gone, else every failure joined with "; ".
Status terminate_supervised_process_tree(proc::Child& root, bool root_already_exited);

// The terminator handed to supervisors for a root that can no longer be
// observed: as terminate_supervised_process_tree with the root taken as
// exited.
Status terminate_lost_provider_group(proc::Child& root);

// The system calls behind the group operations. Tests replace them to stage
// outcomes the machine cannot produce on demand (a member that survives
// KILL, an EPERM answer).
struct ProcessGroupSystem {
  // kill(-pgid, signal): 0 or the errno.
  std::function<int(uint32_t pgid, int32_t signal)> kill_group;
  // Whether the group has a member that is not a zombie (a /proc scan).
  std::function<Result<bool>(uint32_t pgid)> has_live_member;
  // The census text of `ps -axo pgid=,state=`, or an error text.
  std::function<Result<std::string>(uint32_t pgid)> census;
  // How long the group is given to end after TERM, and again after KILL.
  std::chrono::milliseconds term_grace = std::chrono::seconds(2);
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
};
ProcessGroupSystem default_process_group_system();
void set_process_group_system(ProcessGroupSystem system);
// The system in force (its graces included).
ProcessGroupSystem current_process_group_system();

}  // namespace local_harness
