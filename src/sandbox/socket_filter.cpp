#include "sandbox/socket_filter.hpp"

#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/os.hpp"

namespace sandbox {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kNativeArch = 0;  // no filter for this target: nothing is confined
#endif

// x32 calls come with the x86_64 architecture and this bit in the number;
// no other table has numbers this high.
constexpr uint32_t kX32Bit = 0x40000000;

constexpr uint32_t arg_low_word(int index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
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
