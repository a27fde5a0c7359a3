#pragma once
// The sandbox profile of a sealed OpenCode or Devin process: reading is
// allowed except the user's credential stores (the 32 entries below, then
// their Linux places, their places in a moved configuration home and the
// other sealed tool's sign-in), Devin's own internals and the desktop's own
// folders, writing only to the worktree, the tool's private home and the
// terminal devices (and Devin's state files), and the only outbound
// connection is to the process's own loopback egress proxy. The profile is
// written beside the private home as "{home}.tessivar-sandbox.sb", outside
// every folder the process may write, so that it cannot rewrite its own
// confinement for a later launch; the sandbox launcher (tessivar-sandbox)
// reads it and confines the process accordingly. The profile's text has no
// place for the user's home, which the launcher needs to know (the process's
// HOME is its private home): it is written beside the profile, as
// "{home}.tessivar-sandbox.home".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

struct DevinRuntimeIsolation;
struct OpenCodeRuntimeIsolation;

inline constexpr std::string_view kSandboxProfileName = "tessivar-sandbox.sb";
inline constexpr std::string_view kSandboxHomeName = "tessivar-sandbox.home";
inline constexpr std::string_view kSandboxUnkeptName = "tessivar-sandbox.unkept";

// Where the profile of a private home is written: the folder holding the
// home, under the home's name followed by "." and kSandboxProfileName.
std::filesystem::path sandbox_profile_path(const std::filesystem::path& private_home);
// Beside it, the user's home (its real path and a line feed), when the
// profile was written with one: the home's name, "." and kSandboxHomeName.
std::filesystem::path sandbox_home_path(const std::filesystem::path& private_home);
// Beside them, the mark the sandbox launcher leaves while a run's write
// places are not yet kept to their owner (it removes it once they are):
// the home's name, "." and kSandboxUnkeptName.
std::filesystem::path sandbox_unkept_path(const std::filesystem::path& private_home);
// Removes that profile, the home and the mark beside it, if there are any
// (the isolation cleanups call it); failure is "remove sandbox profile: {os
// error}".
Status remove_sandbox_profile(const std::filesystem::path& private_home);
// Removes a link standing at one of Devin's write places in the user's
// home, or at its plugin folder, with a line on standard error for each:
// the profile writer does so before each sealed run, and the Devin
// isolation's cleanup once each has ended, so that the user's own Devin
// never follows one to the user's files.
void remove_links_at_devin_places();
// Once a sealed run has ended whose launcher did not keep its places itself
// (the Devin isolation's cleanup, where the launcher's mark is left):
// nothing at Devin's write places opens them to other users
// (files::keep_to_owner), whatever mode the program set, and no copy of its
// journal is left that the launcher was ended before renaming into place,
// whatever its name.
void keep_devin_places_to_owner();
// Once any sealed run has ended (the Devin isolation's cleanup): no copy of
// Devin's sessions journal is left beside the database that a launcher
// ended while it made one left there (files::remove_unheld_journal_copies:
// a look at each copy name, none a live run holds).
void remove_left_devin_journal_copies();

// One rule of a profile: "subpath" (the path and everything beneath it) or
// "literal" (exactly that path).
struct SandboxRule {
  std::string_view kind;
  std::filesystem::path path;
  friend bool operator==(const SandboxRule&, const SandboxRule&) = default;
};

// The 32 credential locations of the user's home denied for reading, the 20
// subpaths first. Touches nothing.
std::vector<SandboxRule> opencode_sandbox_denied_read_paths_in(const std::filesystem::path& home);

// The real path; for a path that does not exist yet, its deepest existing
// ancestor's real path (a dangling link followed to where it points) with
// the missing components appended. At most 17 links followed this way.
Result<std::filesystem::path> resolve_path_for_sbpl(const std::filesystem::path& path);

// The resolved path as it stands between a rule's double quotes; a path
// holding a double quote, a backslash or a line feed is refused, never
// escaped.
Result<std::string> sbpl_path_text(const std::filesystem::path& path);

Result<std::filesystem::path> write_devin_sandbox_profile(const DevinRuntimeIsolation& isolation,
                                                          const std::filesystem::path& worktree,
                                                          bool allow_credentials_read);
Result<std::filesystem::path> write_opencode_sandbox_profile(const OpenCodeRuntimeIsolation& isolation,
                                                             const std::filesystem::path& worktree);

// The profile of a task spawn: OpenCode and Devin need their isolation and
// get a profile; the other tools run without one.
Result<std::optional<std::filesystem::path>> sandbox_profile_for_spawn(LocalHarnessKind kind,
                                                                       const std::filesystem::path& worktree,
                                                                       const OpenCodeRuntimeIsolation* opencode,
                                                                       const DevinRuntimeIsolation* devin);

// "<launcher> -f <profile> <devin program>" with the safe parent variables
// and the isolation's variables over them, in the given working folder;
// the caller appends Devin's arguments.
Result<proc::Command> confined_devin_command(const DevinRuntimeIsolation& isolation,
                                             const std::filesystem::path& devin_program,
                                             const std::filesystem::path& cwd, bool allow_credentials_read);

// The sandbox launcher beside this program, once it has shown that it can
// confine here; else "sandbox launcher unavailable: {reason}".
Result<std::filesystem::path> sandbox_launcher();
// Starts that check on a thread of its own, so that start-up goes on while
// the launcher's probe runs; the first caller of sandbox_launcher() waits
// for its answer rather than probing again.
void check_sandbox_launcher_early();
// Hands the probes and smoke tests their confined Devin command builder and
// the OpenCode profile writer with this launcher.
void install_sandboxed_tool_commands();

// Tests point the launcher at the build's copy; an empty optional restores
// the default and forgets the earlier check.
void set_sandbox_launcher_for_tests(std::optional<std::filesystem::path> path);

}  // namespace local_harness
