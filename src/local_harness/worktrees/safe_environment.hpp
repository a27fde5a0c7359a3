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

// The variables of this process's environment that would send a git child
// to another repository, work tree, index, object store, ref namespace or
// configuration file than the folder it is run for names (GIT_DIR,
// GIT_WORK_TREE, GIT_COMMON_DIR, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, ...:
// the repository-local variables git itself drops when it enters a
// submodule, and GIT_NAMESPACE). The program may have been started with
// them (from a git hook, or a shell that set them); git run for a folder
// the user names, or a task workspace, must answer for that folder alone.
// The user's configuration variables (GIT_CONFIG_COUNT, ..._PARAMETERS,
// ..._GLOBAL, ..._SYSTEM, ..._NOSYSTEM) are the user's settings and stay.
inline constexpr std::array<std::string_view, 15> kGitRedirectingKeys = {
    "GIT_DIR",        "GIT_WORK_TREE",          "GIT_COMMON_DIR",       "GIT_INDEX_FILE",
    "GIT_CONFIG",     "GIT_OBJECT_DIRECTORY",   "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",       "GIT_NO_REPLACE_OBJECTS",
    "GIT_PREFIX",     "GIT_REPLACE_REF_BASE",   "GIT_SHALLOW_FILE",     "GIT_INTERNAL_SUPER_PREFIX"};

// Drops those variables from an environment.
void drop_git_redirects(proc::Env& env);

}  // namespace local_harness
