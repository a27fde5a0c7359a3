#pragma once
// The private homes of a Grok process, beside the task's worktree in its
// guards folder: a Grok home with a fixed CLI configuration and a per-task
// sandbox profile file, and a process home standing in for the user's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"

namespace local_harness {

struct GrokRuntimeIsolation {
  std::filesystem::path grok_home;       // {guards}/grok-runtime, 0700
  std::filesystem::path home;            // {guards}/home, 0700, with its four XDG folders
  std::filesystem::path grok_auth_path;  // {user home}/.grok/auth.json, only named
  // The two homes, the 25 credential locations, then the extra writable
  // folder when one was given.
  std::vector<std::filesystem::path> denied_paths;
};

// Builds the two homes and writes "config.toml" and "sandbox.toml" (0600).
// Nothing is left behind on failure (the guards folder itself stays).
Result<GrokRuntimeIsolation> prepare_grok_runtime_isolation(
    const std::filesystem::path& worktree, const std::optional<std::filesystem::path>& extra_writable_dir);

// The 25 credential locations of a home that an isolated run is kept from.
std::vector<std::filesystem::path> desktop_user_credential_paths(const std::filesystem::path& home);

// A TOML basic string: backslash, double quote, line feed, carriage return
// and tab escaped by a backslash, every other control character (and DEL) as
// \u00XX, the whole in double quotes.
std::string toml_string(std::string_view text);

// The launch specification's view of the isolation (paths as lossy UTF-8).
execution_spec::GrokIsolationOverlay grok_isolation_overlay(const GrokRuntimeIsolation& isolation);

// The privacy and update variables of a Grok command outside a task spawn.
void apply_grok_privacy_environment(proc::Command& command);

// Removes the Grok home, then the process home; links are removed, never
// followed. Homes already gone are no error.
Status cleanup_grok_runtime_isolation(const GrokRuntimeIsolation& isolation);

// The fixed "config.toml" text.
std::string_view grok_cli_config_toml();
// The "sandbox.toml" text for the deny entries and the optional writable
// folder.
std::string grok_sandbox_toml(const std::vector<std::string>& deny_entries,
                              const std::optional<std::string>& writable_dir);

}  // namespace local_harness
