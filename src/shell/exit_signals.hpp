#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, a service manager, Ctrl-C) end the
// program the way quitting does: the exit hooks run on the main loop, then
// the program ends by that same signal with its default action, which a
// shell and a service manager both read as the stop they asked for. A second
// signal, or the program still running `deadline` after the first, ends it
// at once (end_now), after letting paused agents run again and ending what
// must not outlive it (proc::kill_all_noted).
#include <chrono>
#include <functional>

#include "framework/app.hpp"

namespace shell {

inline constexpr std::chrono::seconds kExitSignalDeadline{10};
// How long the forced end waits, in all, for locks that a stuck thread may
// hold while it thaws the paused trees.
inline constexpr std::chrono::milliseconds kForcedThawWait{1000};

// Both get the number of the first signal.
struct ExitSignalActions {
  std::function<void(int sig)> orderly;  // the exit the quit item takes
  std::function<void(int sig)> force;    // the end, now
  std::chrono::milliseconds deadline = kExitSignalDeadline;
};

// The handlers only write the signal's number to a pipe; one thread reads it
// and runs the actions. Installed once per process; a later call replaces
// the actions.
void route_exit_signals(ExitSignalActions actions);
// The application's orderly exit, ended by the signal; forced, end_now.
void route_exit_signals(const framework::AppHandle& app);

// What an end that skips the exit hooks does first: every tree paused for
// host git is thawed (proc::thaw_all_trees_within, so a stuck lock cannot
// hold it up), then the noted exit kills are done.
void let_go_before_ending();

// The forced end, for when the exit hooks may be stuck: let_go_before_ending,
// then the signal ends the process.
[[noreturn]] void end_now(int sig);

}  // namespace shell
