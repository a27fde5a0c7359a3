/*
 * Signals whole process groups, works out whether anything in them is still alive, and runs the
 * bounded TERM, wait, KILL, wait sequence that ends an agent. Signals and probes both go through
 * signal_process_group, which refuses reserved ids, reaches the tracked tree and then asks the
 * group itself. The group's system calls sit in one replaceable table behind a mutex, and callers
 * work on a copy of it. Answers have three values: true for live, false for gone and an error for
 * unknown, and an error never counts as gone.
 */
#include "local_harness/runtime/process_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/os.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

namespace {

std::mutex system_mutex;
// The table is built from the defaults on first use. The reference is to shared state, so callers
// hold system_mutex for as long as they use it.
ProcessGroupSystem& system_slot() {
  static ProcessGroupSystem s = default_process_group_system();
  return s;
}
// Answers a copy, so that a slow census or a /proc scan runs without the lock and a replacement
// takes effect from the next call.
ProcessGroupSystem current_system() {
  std::lock_guard lock(system_mutex);
  return system_slot();
}

// Walks the numeric entries of /proc and stops at the first process of the group that is neither a
// zombie (Z) nor dead (X). An empty group and one of zombies alone both give false.
Result<bool> scan_proc_for_live_member(uint32_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fail("scan /proc: " + core::last_os_error());
  bool live = false;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    auto st = proc::read_process_stat(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
    if (!st || st->pgrp != static_cast<pid_t>(pgid)) continue;  // gone meanwhile, or another group
    if (st->state != 'Z' && st->state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(dir);
  return live;
}

Result<std::string> run_ps_census(uint32_t pgid) {
  proc::Command cmd("/bin/ps", {"-axo", "pgid=,state="});
  // The C locale keeps the text of ps untranslated, both the rows to parse and the error text
  // quoted below.
  cmd.env = {{"LC_ALL", "C"}};
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child)
    return fail("start process-group census for " + std::to_string(pgid) + ": " + child.error());
  auto out = wait_child_output(std::move(*child), 1, "process-group census");
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("process-group census for " + std::to_string(pgid) +
                " failed: " + text::lossy_trimmed(out->stderr_bytes));
  if (!text::is_valid_utf8(out->stdout_bytes))
    return fail("decode process-group census for " + std::to_string(pgid) +
                ": invalid utf-8 sequence in census output");
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // census would be copied.
  return std::move(out->stdout_bytes);
}

}  // namespace

ProcessGroupSystem default_process_group_system() {
  return ProcessGroupSystem{
      [](uint32_t pgid, int32_t signal) { return proc::signal_group_checked(pgid, signal); },
      scan_proc_for_live_member,
      run_ps_census,
  };
}

ProcessGroupSystem current_process_group_system() { return current_system(); }

void set_process_group_system(ProcessGroupSystem system) {
  std::lock_guard lock(system_mutex);
  system_slot() = std::move(system);
}

// os_errno counts only when kill_return is not 0. EPERM without the zombie finding becomes an
// error, not "live", so a caller can tell a refused signal from a delivered one.
Result<bool> classify_process_group_signal_result(uint32_t pgid, int32_t signal, int kill_return, int os_errno,
                                                  bool only_zombies_counted) {
  if (kill_return == 0) return true;
  if (os_errno == ESRCH) return false;
  if (os_errno == EPERM && only_zombies_counted) return false;
  return fail("signal process group " + std::to_string(pgid) + " with signal " + std::to_string(signal) + ": " +
              core::os_error(os_errno));
}

// For group 70, the rows "70 Z", "71 S", "70 R+" count one zombie, pass over group 71 and end at
// the live member. Rows of other groups must still parse: a malformed one read before that point
// fails the whole census.
Result<GroupCensus> parse_process_census(uint32_t pgid, std::string_view census) {
  GroupCensus found;
  for (std::string_view line : text::split(census, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view row = text::trim(line);
    if (row.empty()) continue;
    auto fields = text::split_whitespace(row);
    if (fields.empty()) return fail("process census row omitted its process group");
    uint32_t group = 0;
    auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), group);
    // The number has to fill the whole field, so "70x" is refused instead of being read as 70.
    if (ec != std::errc() || p != fields[0].data() + fields[0].size())
      return fail("parse process census group from " + text::debug_quote(row) + ": " +
                  (ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                        : "invalid digit found in string"));
    if (fields.size() < 2) return fail("process census row omitted its state: " + text::debug_quote(row));
    if (group != pgid) continue;
    if (!fields[1].empty() && fields[1].front() == 'Z') {
      ++found.zombies;
    } else {
      found.live_member = true;
      // The zombie count is incomplete once a live member is found, so callers look at live_member
      // first.
      break;
    }
  }
  return found;
}

namespace {

// Signals the group alone, without the tracked tree. A plain errno is classified at once; success
// and EPERM are both ambiguous when zombies are involved and need a second look at the members.
Result<bool> signal_group_only(uint32_t pgid, int32_t signal) {
  ProcessGroupSystem sys = current_system();
  int err = sys.kill_group(pgid, signal);
  if (err == 0) {
    // Linux answers success while the group holds only zombies: look at the
    // members themselves. A failed scan keeps the conservative answer.
    auto live = sys.has_live_member(pgid);
    if (live && !*live) return false;
    return true;
  }
  if (err != EPERM) return classify_process_group_signal_result(pgid, signal, -1, err, false);

  auto census_text = sys.census(pgid);
  if (!census_text) return fail(census_text.error());
  auto census = parse_process_census(pgid, *census_text);
  if (!census) return fail(census.error());
  if (census->live_member) return classify_process_group_signal_result(pgid, signal, -1, err, false);
  if (census->zombies > 0) return classify_process_group_signal_result(pgid, signal, -1, err, true);
  // The census showed no member at all, so the group may have ended after the first call. Only
  // ESRCH confirms that; any other answer reports the original EPERM.
  int again = sys.kill_group(pgid, 0);
  if (again == ESRCH) return false;
  return classify_process_group_signal_result(pgid, signal, -1, err, false);
}

}  // namespace

Result<bool> signal_process_group(uint32_t pgid, int32_t signal) {
  // Checked before the casts to pid_t: 4294967295 would otherwise turn into -1.
  if (pgid > static_cast<uint32_t>(INT32_MAX))
    return fail("process-group id " + std::to_string(pgid) + " exceeds the platform pid range");
  // Signalling our own group would hit this application as well.
  if (!proc::is_signallable_pid(pgid) || static_cast<pid_t>(pgid) == ::getpgrp())
    return fail("process-group id " + std::to_string(pgid) + " is reserved and is never signalled");
  // A tracked child's descendants that left its group get the signal too,
  // and keep the answer live while any of them runs. They are looked at
  // first, while those below a root that the signal may end can still be
  // found under it.
  const bool tree_live = proc::signal_tree(static_cast<pid_t>(pgid), signal);
  auto group = signal_group_only(pgid, signal);
  if (!group) return group;
  return *group || tree_live;
}

Result<bool> wait_for_supervised_process_tree_shutdown(proc::Child& root, uint32_t pgid, bool& root_reaped,
                                                       std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  while (true) {
    // The root is polled before the group, because an ended root stays a zombie member until it is
    // reaped. Once root_reaped is set it is not waited for again, here or in a later call given
    // the same flag.
    if (!root_reaped) {
      auto polled = root.try_wait();
      if (!polled) return fail("reap provider process root: " + polled.error());
      if (*polled) root_reaped = true;
    }
    auto live = signal_process_group(pgid, 0);
    if (!live) return fail(live.error());
    if (!*live && root_reaped) return true;
    // The deadline is tested after the probe, so even a limit of 0 looks once.
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(25));
  }
}

Status terminate_supervised_process_tree(proc::Child& root, bool root_already_exited) {
  // The root leads its own group, so its pid is also the group id.
  const uint32_t pgid = static_cast<uint32_t>(root.pid());
  const ProcessGroupSystem sys = current_system();
  bool root_reaped = root_already_exited;
  // Failures are collected rather than returned, so that a failed TERM or wait does not keep the
  // KILL from being sent.
  std::vector<std::string> errors;

  auto termed = signal_process_group(pgid, SIGTERM);
  if (!termed) errors.push_back(termed.error());
  // Nothing of the tree or the group was alive for the signal, and the root
  // is reaped: nothing can have started since (only a live process starts
  // another), so the waits and the last probe would find nothing either. An
  // agent that ends without leaving anything running costs one census.
  if (termed && !*termed && root_reaped) return {};
  bool gone = false;
  if (auto w = wait_for_supervised_process_tree_shutdown(root, pgid, root_reaped, sys.term_grace); !w)
    errors.push_back(w.error());
  else
    gone = *w;

  // An error from the first wait leaves gone false and leads here too: an unknown state is treated
  // as still alive.
  if (!gone) {
    if (auto r = signal_process_group(pgid, SIGKILL); !r) errors.push_back(r.error());
    // Aimed at the root itself in case the group signal did not reach it. The result is dropped
    // because the step after the second wait tries again and reports.
    if (!root_reaped) (void)root.kill();
    auto w = wait_for_supervised_process_tree_shutdown(root, pgid, root_reaped, sys.kill_grace);
    if (!w)
      errors.push_back(w.error());
    else if (!*w)
      errors.push_back("provider process group " + std::to_string(pgid) +
                       " remained alive after bounded TERM/KILL cleanup");
  }

  if (!root_reaped) {
    if (auto k = root.kill(); !k) errors.push_back("kill provider process root after group cleanup: " + k.error());
    auto polled = root.try_wait();
    if (!polled)
      errors.push_back("reap provider process root after KILL: " + polled.error());
    else if (!*polled)
      errors.push_back("provider process root " + std::to_string(pgid) +
                       " was not reaped within the bounded TERM/KILL cleanup");
  }

  auto last = signal_process_group(pgid, 0);
  if (!last)
    errors.push_back(last.error());
  else if (*last)
    errors.push_back("provider process group " + std::to_string(pgid) + " remained alive after root reap");

  // A failure from an early step is still reported when the last probe finds nothing alive.
  if (errors.empty()) return {};
  return fail(text::join(errors, "; "));
}

// With the root taken as reaped, the shared routine neither waits for it nor kills it directly;
// only the group and the tracked tree are signalled and probed.
Status terminate_lost_provider_group(proc::Child& root) { return terminate_supervised_process_tree(root, true); }

}  // namespace local_harness
