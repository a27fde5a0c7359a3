#pragma once
// The end of a confined run, carried by the thread that decides it.
//
// Killing bubblewrap alone ends the program only once bubblewrap, and then
// the inner side (the first process of the program's process namespace,
// which takes every other process there with it), have each been scheduled
// to end: on a machine whose CPUs the program keeps busy, each of those
// waits its turn among the program's processes. A process that has SIGKILL
// queued never runs another instruction of its own, so the caller queues it
// on every process of the run itself, and nothing of the program's, nor of
// bubblewrap's, needs the CPU before the run has ended.
#include <sys/types.h>

namespace sandbox {

// Sends SIGKILL to bubblewrap (`bwrap`, this process's child, and its pidfd
// `bwrap_fd`) and to every process below it, each taken by a pidfd and
// checked to be the child of the process it was listed under before it is
// signalled. A process handed up to the inner side meanwhile is found on a
// second pass; whatever a pass still misses ends with the inner side, as
// the kernel ends a process namespace with its first process.
void end_every_process_of_the_run(pid_t bwrap, int bwrap_fd);

}  // namespace sandbox
