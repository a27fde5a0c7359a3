#pragma once
// The few host variables that every confined child (credential-scoped git,
// isolated-index git, agent processes, probes) may inherit. Such a child
// starts from an empty environment, receives these, and then only what its
// caller adds.
#include <array>
#include <string_view>

#include "core/process.hpp"

namespace local_harness {

// (key, value) pairs in order; where a list is applied the last pair of a
// key wins (proc::Command::set_env does exactly that).
using EnvList = proc::Env;

inline constexpr std::array<std::string_view, 18> kSafeParentKeys = {
    "HOME",           "PATH",           "TMPDIR",        "USER",           "LOGNAME",      "SHELL",
    "LANG",           "LC_ALL",         "LC_CTYPE",      "TERM",           "COLORTERM",    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME", "XDG_DATA_HOME",  "XDG_STATE_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

// The safe parent keys that this process has set to valid UTF-8 (an empty
// value included), in key order, read afresh at each call.
EnvList safe_parent_environment();

// Applies a list to a command's environment, the last pair of a key winning.
void apply_env(proc::Command& cmd, const EnvList& pairs);

}  // namespace local_harness
