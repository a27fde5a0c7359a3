#include "sandbox/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "core/os.hpp"

// The system headers may predate the kernel; these values are the kernel's
// ABI and never change.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace sandbox {

namespace {

constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr int kRuleNetPort = 2;

// The ruleset attribute of the newest ABI we use; older kernels take a
// prefix of it by size.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
} __attribute__((packed));

struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

constexpr uint64_t kFileWrites = LANDLOCK_ACCESS_FS_WRITE_FILE;
// Whatever is neither a regular file nor a folder: withheld where the
// host's tool reads beside the program.
constexpr uint64_t kMakeSpecial = LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                  LANDLOCK_ACCESS_FS_MAKE_BLOCK;

uint64_t fs_writes_for(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

}  // namespace

int landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

Result<std::string> apply_landlock(const LandlockPlan& plan) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("set no_new_privs: " + core::last_os_error());
  const int abi = landlock_abi();
  if (abi < 1) return std::string("Landlock is not available; the namespaces alone confine this program");

  RulesetAttr attr{fs_writes_for(abi), 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof(RulesetAttr);
  }
  core::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return fail("create Landlock ruleset: " + core::last_os_error());

  const uint64_t file_writes = kFileWrites | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
  // A link at an allowed path is never followed (what a program or the host
  // put there could lead anywhere): it is left out, and so nothing is
  // allowed there. The devices' links (/dev/stdout to the descriptor the
  // program inherits) are bubblewrap's own, made before anything runs.
  auto allow = [&](const std::string& path) {
    const int nofollow = path.starts_with("/dev/") ? 0 : O_NOFOLLOW;
    core::UniqueFd fd(::open(path.c_str(), O_PATH | nofollow | O_CLOEXEC));
    if (!fd) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const bool link_free = std::find(plan.link_free.begin(), plan.link_free.end(), path) != plan.link_free.end();
    const uint64_t folder_rights = attr.handled_access_fs & ~(link_free ? kMakeSpecial : 0);
    PathBeneathAttr rule{S_ISDIR(st.st_mode) ? folder_rights : file_writes, fd.get()};
    // Rules on objects Landlock does not take (a pipe behind /dev/stdout)
    // are left out; writing to what is already open needs none.
    (void)::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  };
  for (const std::string& path : plan.writable) allow(path);
  if (abi >= 4 && plan.connect_port != 0) {
    NetPortAttr rule{kNetConnectTcp, plan.connect_port};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &rule, 0) != 0)
      return fail("add Landlock network rule: " + core::last_os_error());
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return fail("apply Landlock ruleset: " + core::last_os_error());

  if (abi < 4) return "Landlock ABI " + std::to_string(abi) + " has no network rules or scoping; the namespaces alone confine them";
  if (abi < 6) return "Landlock ABI " + std::to_string(abi) + " has no scoping of abstract sockets and signals; the namespaces alone confine them";
  return std::string();
}

Status forbid_tcp_binds_to_this_thread() {
  if (landlock_abi() < 4) return {};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("set no_new_privs: " + core::last_os_error());
  RulesetAttr attr{0, kNetBindTcp, 0};
  core::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, 2 * sizeof(uint64_t), 0)));
  if (!ruleset) return fail("create Landlock ruleset: " + core::last_os_error());
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return fail("apply Landlock ruleset: " + core::last_os_error());
  return {};
}

}  // namespace sandbox
