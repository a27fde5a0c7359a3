#pragma once
// Resolving the programs the harness runs by name, and the PATH and
// environment of the agent tool processes it starts to probe, test or query
// a tool. A program inside a remembered checkout (a repository's own node,
// its node_modules/.bin, a script named like an agent tool) is never picked:
// neither when a name is resolved here nor when a tool started with a PATH
// from here looks up node or npm.
//
// Nothing fails: a file-system error counts as absent or unusable. Nothing
// is cached: every call reads PATH, HOME and NVM_DIR and the remembered
// checkouts afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

struct CommandInvocationResolution {
  // The search directory joined with the name, as joined (a link stays a
  // link).
  std::optional<std::filesystem::path> path;
  // An absolute search directory held a regular file of that name that was
  // refused because it lies inside a remembered checkout.
  bool skipped_checkout_copy = false;
};

// The first search directory (command_search_dirs) outside every remembered
// checkout whose entry of that name is a regular file (links followed)
// resolving outside them too. Relative and empty entries never answer.
CommandInvocationResolution command_invocation_resolution(std::string_view program);

// The canonical path of the resolved program, when it is valid UTF-8.
std::optional<std::string> command_absolute_path(std::string_view program);

struct HarnessPathDirs {
  std::vector<std::filesystem::path> directories;  // accepted, each once
  // A refused absolute directory holds an entry named "node".
  bool skipped_checkout_node = false;
};

// Candidates in order: the folder of each program path, the entries of the
// parent PATH, the fallback folders. A candidate is accepted when it is
// outside the checkouts and its "node" and "npm" entries (when present,
// dangling links included) canonicalise to outside them too.
HarnessPathDirs harness_path_dirs(const std::vector<std::filesystem::path>& programs,
                                  const std::optional<std::string>& parent_path,
                                  const std::vector<std::filesystem::path>& fallback_dirs,
                                  const std::vector<std::filesystem::path>& checkout_roots);

// The PATH value of a tool child: harness_path_dirs with the managed Node
// folders and the toolchain prefixes' bin folders as fallbacks and the
// remembered checkouts, joined with ':' (lossy UTF-8). Empty when nothing is
// accepted.
std::string harness_child_path(const std::vector<std::filesystem::path>& programs,
                               const std::optional<std::string>& parent_path);

// A command for the program with an environment of the safe parent
// variables only, PATH replaced by the child PATH of [invocation, program]
// when that is not empty. Callers add arguments, folder, variables, streams.
proc::Command std_command_for_harness_program(const std::filesystem::path& program,
                                              const std::filesystem::path& invocation);

// The kind's program as the user's search path reaches it (a link in a bin
// folder) when that resolves to the same file as `program`; else `program`.
std::filesystem::path harness_invocation_for_program(LocalHarnessKind kind, const std::filesystem::path& program);

inline constexpr std::string_view kToolchainNote =
    "No node interpreter is reachable outside a remembered checkout; a checkout that contains your home "
    "directory hides your toolchain.";

// The detail, followed by ". " and kToolchainNote when the program is a
// "#!... node" script whose only reachable node lies inside a remembered
// checkout.
std::string with_toolchain_note(std::string_view detail, const std::filesystem::path& program);

// Removes control sequences introduced by ESC "[" (through their final
// character in @..~, or to the end of the text); any other ESC loses only
// itself.
std::string strip_ansi_sequences(std::string_view text);

}  // namespace local_harness
