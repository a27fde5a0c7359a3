#pragma once
// The host-owned Claude Code guardrails of a task: a deny hook script and a
// settings file, both authored by the web interface and stored unchanged in
// a private folder of the application data folder, outside every worktree.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

// "claude-guardrails/{task id}" in the application data folder; the root
// and the folder are made when missing and set to 0700. Errors: those of
// app_data_subdir and set_private_mode, "create Claude guardrail directory:
// {}".
Result<std::filesystem::path> claude_guardrail_dir(const std::string& task_id);
// "settings.json" in it; the folder is made, the file is not.
Result<std::filesystem::path> claude_guardrail_settings_file(const std::string& task_id);

struct ClaudeGuardrailPaths {
  std::string hook_path;
  std::string heavy_verification_queue_root;
};
// {"hookPath": …, "heavyVerificationQueueRoot": …}
json::Value to_json(const ClaudeGuardrailPaths& paths);

// Stores the hook script ("deny-destructive-bash.sh", 0700) and the settings
// text ("settings.json") of a known task, each byte for byte. Errors: "task
// {} not found", the folder's, "write Claude deny-hook script: {}", "inspect
// Claude deny-hook script: {}", "chmod Claude deny-hook script: {}", "write
// Claude guardrail settings.json: {}".
Status write_claude_safety_hook(LocalHarnessState& state, const std::string& task_id, const std::string& hook_script,
                                const std::string& settings_json);

// Where a known task's hook will live and where the heavy-verification queue
// is; makes the guardrail folder and the queue, writes no file. Errors:
// "task {} not found", the folders', "Claude guardrail hook path is not
// valid UTF-8", "heavy-verification queue root is not valid UTF-8".
Result<ClaudeGuardrailPaths> claude_guardrail_paths(LocalHarnessState& state, const std::string& task_id);

}  // namespace local_harness
