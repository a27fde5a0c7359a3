#pragma once
// Command shims: small shell wrappers, written into a private folder of the
// task's guards folder that heads an agent's PATH, which pin each build and
// package tool to the executable found here, refuse package-manager commands
// that change dependencies (exit status 76), and otherwise hand over to the
// real tool. In an artifact turn, git may only inspect and gh never runs.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace local_harness {

// The command-line tool of the desktop-application framework that projects
// build with.
inline constexpr std::string_view kWebviewFrameworkCli = "webview-cli";

// The wrapped tools, in the order their shims are written.
inline constexpr std::array<std::string_view, 16> kShimmedTools = {
    "pnpm", "npm",   "npx",   "yarn",   "bun",     "bunx", "turbo", "next", "vite", "cargo", kWebviewFrameworkCli,
    "make", "cmake", "ninja", "docker", "supabase"};

struct ExecutionShims {
  std::filesystem::path shim_dir;   // heads the agent's PATH
  std::filesystem::path queue_dir;  // the private heavy-verification queue
};

// Makes sure the private "heavy-verification-queue" folder exists (0700, a
// real folder), then writes the shims of every tool found (the Node.js
// folder first, then this process's PATH) into the guards folder's
// "artifact-execution-shims" or "heavy-verification-shims" folder (0700, a
// real folder), each 0700; in an artifact turn also the git and gh guards.
// A tool not found gets no shim. Errors: those of app_data_subdir,
// managed_hook_dir, set_private_mode and write_private_file, "inspect
// heavy-verification queue: {}", "heavy-verification queue is not a private
// directory", "create heavy-verification shims: {}", "inspect
// heavy-verification shims: {}", "heavy-verification shims path is not a
// private directory".
Result<ExecutionShims> prepare_execution_shims(const std::filesystem::path& worktree,
                                               const std::optional<std::filesystem::path>& node_dir,
                                               bool artifact_turn);

// The first "{dir}/{name}" that is a regular file (a link to one counts),
// searching the extra folders, then this process's PATH; empty and relative
// entries are passed over. The path is answered as found.
std::optional<std::filesystem::path> resolve_path_binary(std::string_view name,
                                                         const std::vector<std::filesystem::path>& extra_dirs);

// The guard written in an artifact turn: for "gh" a wrapper that always
// refuses, for any other name the git guard that refuses every subcommand
// changing history, the index, the configuration or a remote.
std::string artifact_delivery_guard_script(std::string_view tool, const std::filesystem::path& real_binary);

// The text of a wrapped tool's shim.
std::string execution_shim_script(std::string_view tool, const std::filesystem::path& real_binary, bool artifact_turn);

}  // namespace local_harness
