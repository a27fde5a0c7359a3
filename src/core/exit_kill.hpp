#pragma once
// The children that must not outlive this program (device-local MCP servers,
// proof commands, dependency installs, host git). Each leads a process group
// of its own and, spawned with Command::track_descendants, is the root of a
// tracked tree: ending it reaches its group and everything the tree holds,
// also what left the group (a `setsid` or double-forked descendant).
#include <sys/types.h>

#include <chrono>

namespace proc {

// How a noted root is ended at exit. TermFirst: for a child that, on
// SIGTERM, undoes what it has half written and ends (host git removes the
// lock files it holds); its group gets SIGTERM and, only when the root has
// not ended within kExitTermGrace, SIGKILL.
enum class ExitEnd { Kill, TermFirst };
inline constexpr std::chrono::milliseconds kExitTermGrace{1000};

// Notes a root to be killed at exit. Counted: a root noted twice stays noted
// until it is forgotten twice.
void note_exit_kill(pid_t root, ExitEnd end = ExitEnd::Kill);
// Forgets one note of the root; answers whether there was one.
bool forget_exit_kill(pid_t root);
// Forgets one note of the root and, when there was one, kills its group and
// tree now, under the notes' lock. A root forgotten before it is reaped (a
// device-local server) is never signalled, from here or by kill_all_noted,
// once its number may name another process. A proof command is reaped while
// still noted and forgotten only after the fence that ends what its group
// left: until then its number stays taken only while a member of its group
// lives.
bool kill_noted(pid_t root);
// Kills the group and the tree of every noted root and forgets them all: the
// exit hooks, and the forced end after an exit signal. A TermFirst root is
// ended as its note says, all of them at once, which takes at most
// kExitTermGrace.
void kill_all_noted();

}  // namespace proc
