#pragma once
// The children that must not outlive this program (device-local MCP servers,
// proof commands, dependency installs). Each leads a process group of its own
// and, spawned with Command::track_descendants, is the root of a tracked
// tree: ending it reaches its group and everything the tree holds, also what
// left the group (a `setsid` or double-forked descendant).
#include <sys/types.h>

namespace proc {

// Notes a root to be killed at exit. Counted: a root noted twice stays noted
// until it is forgotten twice.
void note_exit_kill(pid_t root);
// Forgets one note of the root; answers whether there was one.
bool forget_exit_kill(pid_t root);
// Forgets one note of the root and, when there was one, kills its group and
// tree now. Done under the notes' lock: a root is forgotten before it is
// reaped, so no kill from here or from kill_all_noted ever reaches a number
// that the system gave to another process meanwhile.
bool kill_noted(pid_t root);
// Kills the group and the tree of every noted root and forgets them all: the
// exit hooks, and the forced end after an exit signal.
void kill_all_noted();

}  // namespace proc
