/*
 * Resolves the profile's home, a filtered parent environment and the codex executable in turn,
 * hands all three to one app-server exchange, and turns a missing program or a panic into an
 * ordinary quota result that callers can show.
 */
#include "local_harness/discovery/quota_commands.hpp"

#include "core/panic.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

Result<vendor_quota::QuotaProbeResult> read_codex_account_rate_limits(
    const std::optional<std::string>& account_profile_id) {
  auto home = codex_profile_home(account_profile_id.value_or("default"));
  // Checked before the executable is looked up, so an unknown profile is reported as such even
  // where codex is not installed.
  if (!home) return fail(home.error());
  const EnvList env = safe_parent_environment();
  auto program = command_invocation_resolution("codex").path;
  if (!program) return vendor_quota::result_status("unavailable", "codex not found on PATH or in a managed toolchain");
  // A panic inside the exchange is reported and answered, never lost.
  try {
    // This runs inside the try block on the caller's thread, so a panic in the exchange reaches
    // the handler below directly.
    return vendor_quota::probe_codex_rpc(text::lossy_path(*program), *home, env, "account/rateLimits/read");
  } catch (const core::Panic& p) {
    core::report_panic("codex-quota-probe", p.message());
    return vendor_quota::result_status("unavailable", "Codex quota probe task failed: " + p.message());
  }
}

vendor_quota::QuotaProbeResult read_grok_cli_billing() {
  return vendor_quota::result_status("unavailable",
                                     "Grok quota telemetry is unavailable; Tessivar does not read Grok credentials");
}

vendor_quota::QuotaProbeResult read_claude_oauth_usage() {
  return vendor_quota::result_status(
      "unavailable", "Claude quota telemetry is unavailable; Tessivar does not read Claude credentials");
}

}  // namespace local_harness
