#include "sandbox/socket_filter.hpp"

#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/os.hpp"
#include "sandbox/filter_program.hpp"

namespace sandbox {

namespace {

// x32 calls come with the x86_64 architecture and this bit in the number;
// no other table has numbers this high.
constexpr uint32_t kX32Bit = 0x40000000;

// Installs `program` on the calling thread; `what` names it in the error.
Status install(const FilterProgram& program, std::string_view what) {
  std::vector<sock_filter> code = program.finish();
  sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
    return fail("install the " + std::string(what) + " filter: " + core::last_os_error());
  return {};
}

}  // namespace

Status install_system_call_filter() {
  if (kNativeArch == 0) return fail("no system call filter for this architecture");
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
  constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr uint32_t kAbsent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // Jump offsets count the instructions skipped; the numbers on the right
  // are the instruction's index.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),  // 0
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),            // 1
      BPF_STMT(BPF_RET | BPF_K, kKill),                                  // 2
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),    // 3
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),                // 4
      BPF_STMT(BPF_RET | BPF_K, kKill),                                  // 5
      // io_uring and the kernel's key management, as if the kernel had none.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 3, 0),  // 6 → 10
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 2, 0),          // 7 → 10
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 1, 0),         // 8 → 10
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 0, 1),     // 9 → 10 : 11
      BPF_STMT(BPF_RET | BPF_K, kAbsent),                             // 10
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0),          // 11 → 14
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 4, 0),      // 12 → 17
      BPF_STMT(BPF_RET | BPF_K, kAllow),                              // 13
      // socket(): no Unix socket of any type, and no vsock socket.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low_word(0)),  // 14
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 8, 0),   // 15 → 24
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_VSOCK, 7, 6),  // 16 → 24 : 23
      // socketpair(): Unix pairs of stream or sequenced-packet sockets only
      // (the type's low bits; SOCK_RAW would become a datagram pair).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low_word(0)),        // 17
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4),         // 18 → 19 : 23
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low_word(1)),        // 19
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),                   // 20
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0),     // 21 → 23 : 22
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 0, 1),  // 22 → 23 : 24
      BPF_STMT(BPF_RET | BPF_K, kAllow),                          // 23
      BPF_STMT(BPF_RET | BPF_K, kRefuse),                         // 24
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
    return fail("install the system call filter: " + core::last_os_error());
  return {};
}

Status install_group_filter() {
  if (kNativeArch == 0) return fail("no system call filter for this architecture");
  // The stop signals are numbered alike on both tables.
  static_assert(SIGSTOP == 19 && SIGTSTP == 20 && SIGTTIN == 21 && SIGTTOU == 22);
  FilterProgram program;
  const auto allow = program.label(), refuse = program.label(), sent = program.label(), owner = program.label(),
             owner_command = program.label(), scheduling = program.label(), another = program.label(),
             io_priority = program.label();
  // IOPRIO_WHO_PROCESS, which the system headers may not name.
  constexpr uint32_t kIoPriorityOfAProcess = 1;
  program.load(offsetof(seccomp_data, arch));
  program.jump(BPF_JEQ, kNativeArch, FilterProgram::kNext, allow);
  program.load(offsetof(seccomp_data, nr));
  // The target in the first argument, the signal in the second.
  program.jump(BPF_JEQ, SYS_kill, sent);
  program.jump(BPF_JEQ, SYS_rt_sigqueueinfo, sent);
  // The signal a descriptor's owner (a group among them) gets when it is
  // ready.
  program.jump(BPF_JEQ, SYS_fcntl, owner_command);
  // CPU priorities: only the caller's own (0), never another process's or
  // thread's by its number, nor those of a group or a user.
  program.jump(BPF_JEQ, SYS_setpriority, FilterProgram::kNext, scheduling);
  program.load_arg(0);
  program.jump(BPF_JEQ, PRIO_PROCESS, FilterProgram::kNext, refuse);
  program.load_arg(1);
  program.jump(BPF_JEQ, 0, allow, refuse);
  program.place(scheduling);
  program.jump(BPF_JEQ, SYS_sched_setscheduler, another);
  program.jump(BPF_JEQ, SYS_sched_setattr, another, io_priority);
  program.place(another);
  program.load_arg(0);
  program.jump(BPF_JEQ, 0, allow, refuse);
  // I/O priorities by group or user: only a process's own, by its number.
  program.place(io_priority);
  program.jump(BPF_JEQ, SYS_ioprio_set, FilterProgram::kNext, allow);
  program.load_arg(0);
  program.jump(BPF_JEQ, kIoPriorityOfAProcess, allow, refuse);
  program.place(owner_command);
  program.load_arg(1);
  program.jump(BPF_JEQ, F_SETSIG, owner, allow);

  program.place(sent);
  program.load_arg(1);
  program.jump(BPF_JGE, SIGSTOP, FilterProgram::kNext, allow);
  program.jump(BPF_JGT, SIGTTOU, allow);
  // The caller's group (0), another group or every process (a negative
  // number: at least 2^31 unsigned).
  program.load_arg(0);
  program.jump(BPF_JEQ, 0, refuse);
  program.jump(BPF_JGE, 0x80000000u, refuse, allow);
  program.place(owner);
  program.load_arg(2);
  program.jump(BPF_JGE, SIGSTOP, FilterProgram::kNext, allow);
  program.jump(BPF_JGT, SIGTTOU, allow, refuse);

  program.place(allow);
  program.give(SECCOMP_RET_ALLOW);
  program.place(refuse);
  program.give(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  return install(program, "signal");
}

Status install_namespace_filter() {
  if (kNativeArch == 0) return fail("no system call filter for this architecture");
  FilterProgram program;
  const auto allow = program.label(), flags = program.label(), refuse = program.label(), absent = program.label();
  program.load(offsetof(seccomp_data, arch));
  // Another table's calls: the system call filter ends the process for them.
  program.jump(BPF_JEQ, kNativeArch, FilterProgram::kNext, allow);
  program.load(offsetof(seccomp_data, nr));
  // The flags are the first argument of both.
  program.jump(BPF_JEQ, SYS_unshare, flags);
  program.jump(BPF_JEQ, SYS_clone, flags);
  program.jump(BPF_JEQ, SYS_clone3, absent, allow);
  program.place(flags);
  program.load_arg(0);
  program.jump(BPF_JSET, CLONE_NEWUSER, refuse, allow);
  program.place(allow);
  program.give(SECCOMP_RET_ALLOW);
  program.place(refuse);
  program.give(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  program.place(absent);
  program.give(SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
  return install(program, "namespace");
}

Status check_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    return fail("close inherited descriptors at exec: " + core::last_os_error());
  for (int fd = 0; fd <= 2; ++fd) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) continue;
    int type = 0, listening = 0;
    len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) type = SOCK_DGRAM;
    len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) listening = 0;
    sockaddr_un peer{};
    len = sizeof(peer);
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    if (type != SOCK_DGRAM && (listening || connected)) continue;
    return fail("standard descriptor " + std::to_string(fd) +
                " is a Unix socket that the program could point at another socket");
  }
  return {};
}

}  // namespace sandbox
