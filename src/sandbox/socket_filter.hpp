#pragma once
// What keeps the confined program from the host's Unix sockets, and from
// what namespaces do not separate. Socket files stay in view (a read-only
// mount does not stop a connect), so the program gets no Unix socket that
// could be pointed at one: creating one is refused, and so is a datagram
// pair (a datagram socket can still be sent to any address). Connected pairs
// of stream or sequenced-packet sockets, which many tools use as pipes,
// still work. A vsock socket is refused too (vsock ignores network
// namespaces: it would reach a host's service beside the proxy), and so is
// io_uring, whose requests would make and connect sockets beside the filter.
// The kernel's key management (keyctl, add_key, request_key) answers as if
// the kernel had none: the user's keyrings hold what logins put there.
#include "core/result.hpp"

namespace sandbox {

// Installs the seccomp filter on the calling thread; what it runs and forks
// keeps it. no_new_privs must be set already. Calls of another
// architecture's table (i386, x32) end the process.
Status install_system_call_filter();

// The launcher's outer side watches the program's covers from outside its
// process namespace, where no process number of the program's names it;
// but it leads the process group the program runs in, and runs as the same
// user. Installs the filter that refuses the stop signals (SIGSTOP,
// SIGTSTP, SIGTTIN, SIGTTOU) sent to a process group or to every process,
// or chosen for a descriptor's owner (F_SETSIG), which may be a group, and
// the lowering of the scheduling or I/O priority of a process group or of
// every process of a user, which would slow that watch. The CPU priority
// (nice value, scheduling policy) may be set for the calling thread alone
// (0), not for another process or thread by its number either: the
// launcher's inner side, which ends every process of the program when the
// run is ended, is among those numbers, and a program that makes a user
// namespace of its own passes the kernel's check. Other signals, the stop
// signals sent to a process by its number and its I/O priority still work.
Status install_group_filter();

// A user namespace of the program's own gives it the right to mount there,
// which only Landlock takes away again: an overlay mounted so has the
// kernel copy links, FIFOs and whiteouts up into any folder the program may
// write, folders the host's tool reads among them, without a call the
// program makes for each. Where Landlock is absent, a program with such
// folders gets this filter: a new user namespace is refused (unshare and
// clone with CLONE_NEWUSER answer EPERM, as on a system that forbids them),
// and clone3, whose flags a filter cannot read, answers as a kernel without
// it (the C library then clones the old way). With no user namespace of its
// own the program holds no capability anywhere, so it makes no mount.
Status install_namespace_filter();

// Marks every descriptor above the standard three close-on-exec, and
// refuses standard descriptors that are Unix sockets the program could
// point elsewhere (a datagram socket, or a stream socket neither connected
// nor listening).
Status check_inherited_descriptors();

}  // namespace sandbox
