#pragma once
// The reaper between this program and each walked tree (a tree that no
// cgroup folder holds; see core/process_tree.hpp): a small program of ours,
// tessivar-reaper, that the spawn layer starts in place of a tracked child
// and that starts the child itself.
//
//   tessivar-reaper -[g][e][t<seconds>] <program> <argv0> [args...]
//
// It is the reaper of the tree's orphans (PR_SET_CHILD_SUBREAPER, a bit the
// child cannot clear on it) and the parent of whatever the child starts with
// CLONE_PARENT, so the whole tree stays below it; it reaps what ends there,
// so that no zombie piles up under a child that never waits for processes it
// did not start. It leads a process group of its own in the child's session:
// the child's group keeps a parent in its session when this program dies, so
// a crash never hangs up a child that host git had stopped. Once the child
// ends it hands over the children it still has and ends as the child did
// (the same exit code, or the same signal). During a stop it stays instead:
// a member the stop has yet to end (one that traps the signal, say) may
// start a process and let its parent go, and that orphan must come to the
// reaper, below which the stop finds it, not to this program, below which
// nothing ties it to the tree; it ends, as the child did, once nothing is
// left below it. Before the first signal of a stop this program sends it
// kStopBegunSignal, the one signal it heeds (a run of this program that
// follows the tree again after a restart has no other way to reach it), so
// the signal is pending when the child ends of the stop's. With "e" the tree
// ends with this program: when this program dies it kills everything below
// itself. With "t" (last, its number of seconds after it) the child has that
// long: then everything below gets SIGTERM, and SIGKILL once
// kTimeBoundGraceSeconds have passed too. Without "e" and with "t" it bounds
// a child that must outlive this program (host git that finishes a write in
// the user's repository whatever ends the program) when no program is left
// to.
//
// Its descriptor 3 is a sequenced-packet socket to this program: first it
// sends Started, then waits for one byte (the spawn layer reads what it
// needs of the child meanwhile, so the child cannot be reaped and its number
// given away before that), and at the child's end, outside a stop, it sends
// Handed records.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "core/result.hpp"

namespace proc::reaper_protocol {

inline constexpr const char* kProgramName = "tessivar-reaper";
inline constexpr int kReportFd = 3;
// Letters of the first argument after its "-".
inline constexpr char kChildLeadsGroup = 'g';
inline constexpr char kEndsWithProgram = 'e';
inline constexpr char kTimeBound = 't';
inline constexpr int kTimeBoundGraceSeconds = 5;
// This program's word that a stop of the tree has begun.
inline constexpr int kStopBegunSignal = SIGUSR1;

// The child has started (`error` 0), or could not run its program (`error`
// is the errno of its exec; the reaper then ends with status 127).
struct Started {
  int32_t pid = 0;
  int32_t error = 0;
};

// A child of the reaper left when the tree's child ended.
struct Handed {
  int32_t pid = 0;
  uint32_t unused = 0;
  uint64_t start_time = 0;
};

}  // namespace proc::reaper_protocol

namespace proc::tree_detail {

// The reaper program: tessivar-reaper beside this program's executable (or
// the one set for tests); none where it is not there or cannot be run.
std::optional<std::filesystem::path> reaper_program();
// Tests: the reaper their executables use (they do not lie beside it).
void set_reaper_for_tests(std::optional<std::filesystem::path> path);

// Reads the reaper's Started record from its socket, waiting for it. The
// child runs before the reaper has sent it, and may stop the reaper (its
// parent) at once: a reaper held stopped meanwhile is let go on, or the
// record would never come. `reaper` is this process's unreaped child.
Result<reaper_protocol::Started> read_reaper_start(int socket, pid_t reaper);
// Adds what the reaper handed over so far (pid, start time), without waiting.
void take_handed(int socket, std::set<std::pair<pid_t, uint64_t>>& into);

}  // namespace proc::tree_detail

namespace proc {

struct Command;

// For a child that must run to its end whatever ends this program (a short
// write that a cut would leave half done) and yet never run without bound:
// runs the command under the reaper (no "e"), which gives everything below
// it SIGTERM once `seconds` have passed, with or without this program, and
// SIGKILL kTimeBoundGraceSeconds later. The reaper leads a session of its
// own (Command::own_session), which the child stays in, in the reaper's
// process group: ending that group reaches the child, and nothing of this
// program's end does. The command is left as it was, and false answered,
// where no reaper can be run.
bool bound_by_reaper(Command& cmd, uint64_t seconds);

// For a child whose own children do its work and could outlive it (git's
// pack-objects below `git bundle create`): runs the command under the reaper
// with "e", which kills everything below it the moment this program dies,
// however it dies (the kernel's signal at this program's death, which
// Command::ends_with_program asks for, reaches the child alone). The reaper
// leads the child's process group, so that ending the group reaches the
// child and its children. The command is left as it was, and false
// answered, where no reaper can be run.
bool ended_with_program_by_reaper(Command& cmd);

}  // namespace proc
