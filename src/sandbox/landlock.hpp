#pragma once
// Landlock as far as the running kernel offers it: writes only beneath the
// allowed paths (ABI 1), TCP connections to one port and no TCP bind (ABI
// 4), abstract sockets and signals kept inside the domain (ABI 6).
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace sandbox {

// The kernel's Landlock ABI version, 0 when it has none or it is disabled.
int landlock_abi();

struct LandlockPlan {
  std::vector<std::string> writable;  // missing ones, and links, are skipped
  // Writable folders where nothing but regular files and folders may be
  // made.
  std::vector<std::string> link_free;
  uint16_t connect_port = 0;
};

// Restricts the calling thread (and what it executes) and sets
// no_new_privs. Answers the warning to print when the kernel offers less than
// the whole plan (empty when it offers all), or an error when a restriction
// it does offer could not be applied.
Result<std::string> apply_landlock(const LandlockPlan& plan);

// Restricts the calling thread alone (setting no_new_privs for it) as
// apply_landlock restricts the program's binds: no TCP bind, where the
// kernel has network rules; nothing where it has none.
Status forbid_tcp_binds_to_this_thread();

}  // namespace sandbox
