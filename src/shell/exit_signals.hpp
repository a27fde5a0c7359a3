#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, a service manager, Ctrl-C) end the
// program the way quitting does: the exit hooks run on the main loop and the
// status is 128 + the signal's number. A second signal, or the program still
// running `deadline` after the first, ends it at once with that status,
// after ending the device-local MCP servers and the proof commands.
#include <chrono>
#include <functional>

#include "framework/app.hpp"

namespace shell {

inline constexpr std::chrono::seconds kExitSignalDeadline{10};

struct ExitSignalActions {
  std::function<void(int status)> orderly;  // the exit the quit item takes
  std::function<void(int status)> force;    // the end, now
  std::chrono::milliseconds deadline = kExitSignalDeadline;
};

// The handlers only write the signal's number to a pipe; one thread reads it
// and runs the actions. Installed once per process; a later call replaces
// the actions.
void route_exit_signals(ExitSignalActions actions);
// The application's orderly exit; forced, the noted exit kills are done
// (proc::kill_all_noted), then _exit.
void route_exit_signals(const framework::AppHandle& app);

}  // namespace shell
