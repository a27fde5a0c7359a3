/*
 * Keeps a private folder per task that holds a hook script and its settings, and reports where
 * that script belongs. Writing and path reporting both look the task up first and build paths from
 * the id in its record, so an unknown task fails before a folder is made. Both go through the same
 * folder helper, which creates what is missing and can be repeated.
 */
#include "local_harness/isolation/claude_guardrails.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {
constexpr const char* kHookScript = "deny-destructive-bash.sh";
}  // namespace

Result<fs::path> claude_guardrail_dir(const std::string& task_id) {
  auto root = app_data_subdir("claude-guardrails");
  if (!root) return fail(root.error());
  TRY_STATUS(set_private_mode(*root, 0700));
  const fs::path dir = *root / task_id;
  // An existing folder is no error here, so repeated calls pass. The root is already 0700 at this
  // point, which shields the new folder until its own mode is narrowed below.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create Claude guardrail directory: " + core::os_error(ec.value()));
  TRY_STATUS(set_private_mode(dir, 0700));
  return dir;
}

Result<fs::path> claude_guardrail_settings_file(const std::string& task_id) {
  auto dir = claude_guardrail_dir(task_id);
  if (!dir) return fail(dir.error());
  return *dir / "settings.json";
}

json::Value to_json(const ClaudeGuardrailPaths& paths) {
  return json::obj(
      {{"hookPath", paths.hook_path}, {"heavyVerificationQueueRoot", paths.heavy_verification_queue_root}});
}

Status write_claude_safety_hook(LocalHarnessState& state, const std::string& task_id, const std::string& hook_script,
                                const std::string& settings_json) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  auto dir = claude_guardrail_dir((*task)->task_id);
  if (!dir) return fail(dir.error());

  // The script goes first, so a failure here leaves the settings untouched; a later failure leaves
  // the new script in place, with no rollback.
  auto script = files::write_nofollow(*dir / kHookScript, hook_script);
  if (!script) return fail("write Claude deny-hook script: " + script.error());
  struct stat st {};
  if (::fstat(script->get(), &st) != 0) return fail("inspect Claude deny-hook script: " + core::last_os_error());
  // The mode is set through the open descriptor, so it lands on the file just written even if the
  // path has been replaced since.
  if (::fchmod(script->get(), 0700) != 0) return fail("chmod Claude deny-hook script: " + core::last_os_error());

  auto settings = claude_guardrail_settings_file((*task)->task_id);
  if (!settings) return fail(settings.error());
  auto written = files::write_nofollow(*settings, settings_json);
  if (!written) return fail("write Claude guardrail settings.json: " + written.error());
  return {};
}

Result<ClaudeGuardrailPaths> claude_guardrail_paths(LocalHarnessState& state, const std::string& task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  auto dir = claude_guardrail_dir((*task)->task_id);
  if (!dir) return fail(dir.error());
  const fs::path hook = *dir / kHookScript;
  // A POSIX path may hold arbitrary bytes, but both paths end up as JSON strings, which must be
  // UTF-8.
  if (!text::is_valid_utf8(hook.native())) return fail("Claude guardrail hook path is not valid UTF-8");
  auto queue = app_data_subdir("heavy-verification-queue");
  if (!queue) return fail(queue.error());
  if (!text::is_valid_utf8(queue->native())) return fail("heavy-verification queue root is not valid UTF-8");
  return ClaudeGuardrailPaths{hook.string(), queue->string()};
}

}  // namespace local_harness
