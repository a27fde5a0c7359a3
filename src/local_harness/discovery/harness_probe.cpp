/*
 * Determines whether an agent tool is installed, which version it has and whether it is signed in,
 * and folds the answers into one record. The probe ends early without a program or when the
 * version command fails; otherwise one login check chosen by tool fills a LoginCheck, whose
 * contents are moved into the record. Commands started here share run_harness_probe_command,
 * Devin's go there through the confined runner, and OpenCode's login check is delegated to its own
 * probe. Failures end as `auth` values, and `ready` is true only for "ok".
 */
#include "local_harness/discovery/harness_probe.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "launch/execution_spec/opencode.hpp"
#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/discovery/devin_program.hpp"
#include "local_harness/discovery/opencode_probe.hpp"
#include "local_harness/isolation/grok_isolation.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// The source named in a profile for which no account identity was read. An unreadable Claude
// status answer names "claude_auth_status" instead.
constexpr std::string_view kProviderCli = "provider_cli";

// What a login check established.
struct LoginCheck {
  // The checks written in this file use "ok", "needs_login" and "unknown"; OpenCode's value is
  // taken over from its probe.
  std::string auth;
  std::string detail;
  HarnessAccountProfile profile;
  // Filled by the Devin and OpenCode checks; the others leave it empty, even where their command
  // lists models.
  std::vector<HarnessProbeModel> models;
  // Set by the Codex check alone, and only when a Codex home was given.
  std::optional<std::string> email;
};

// Before a login check says more: no account identity of the tool's own.
LoginCheck unsupported(LocalHarnessKind kind) {
  LoginCheck check;
  check.profile = unqualified_account_profile(kind, kProviderCli, "unsupported_provider");
  return check;
}

// Standard error trimmed, or standard output trimmed when that is empty.
std::string stderr_or_stdout(const ChildOutput& out) {
  std::string err = text::lossy_trimmed(out.stderr_bytes);
  return err.empty() ? text::lossy_trimmed(out.stdout_bytes) : err;
}

// The trimmed first line of standard output, or of standard error when
// standard output is blank.
std::string version_line(const ChildOutput& out) {
  std::string chosen = text::utf8_lossy(out.stdout_bytes);
  if (text::is_blank(chosen)) chosen = text::utf8_lossy(out.stderr_bytes);
  // Only the first line counts: "1.4.2\r\nbuild 7" becomes "1.4.2".
  size_t lf = chosen.find('\n');
  if (lf != std::string::npos) {
    chosen.resize(lf);
    if (!chosen.empty() && chosen.back() == '\r') chosen.pop_back();
  }
  return std::string(text::trim(chosen));
}

// Two sources are combined: codex_account_profile supplies the identity and the exit status of
// `login status` supplies the auth value. Without a Codex home no identity is read and the
// unsupported profile stays, which matters because the caller accepts "ok" for Codex only with a
// qualified profile.
LoginCheck codex_login(const fs::path& program, const std::optional<fs::path>& codex_home) {
  LoginCheck check = unsupported(LocalHarnessKind::Codex);
  if (codex_home) {
    auto account = codex_account_profile(text::lossy_path(program), *codex_home);
    check.profile = std::move(account.profile);
    check.email = std::move(account.email);
  }
  proc::Command cmd = std_command_for_harness_program(program, program);
  // The same home as the identity was read from, so that both answers concern the same account.
  if (codex_home) cmd.set_env("CODEX_HOME", codex_home->native());
  // The override makes this run look for credentials in a file in the Codex home instead of the
  // system's credential store. The inner quotes are part of the argument and make the value a TOML
  // string.
  auto out = run_harness_probe_command(std::move(cmd), {"-c", "cli_auth_credentials_store=\"file\"", "login", "status"},
                                       "Codex auth probe");
  if (!out) {
    check.auth = "unknown";
    check.detail = "Codex auth probe could not run (" + out.error() + "); launch will verify reactively.";
  } else if (!out->status.success()) {
    check.auth = "needs_login";
    check.detail = "Codex is installed but Desktop's private subscription login is unavailable: " +
                   text::lossy_trimmed(out->stderr_bytes) + ". Connect Codex from Desktop.";
  } else {
    check.auth = "ok";
    check.detail = "Authenticated through the Codex CLI in Desktop's private provider home.";
  }
  return check;
}

// The status document outranks the exit status, because a signed-out CLI also exits with a
// failure. The order of the returns matters: no run, then a failure the document does not explain,
// then an unreadable document, and last the `loggedIn` value.
LoginCheck claude_login(const fs::path& program) {
  const auto kind = LocalHarnessKind::Claude;
  LoginCheck check = unsupported(kind);
  auto out = run_harness_probe_command(std_command_for_harness_program(program, program), {"auth", "status", "--json"},
                                       "Claude auth probe");
  constexpr std::string_view kUnrecognized =
      "Claude Code returned an unrecognized auth-status payload; launch will verify reactively.";
  if (!out) {
    check.auth = "unknown";
    check.detail = "Claude Code auth probe could not run (" + out.error() + "); launch will verify reactively.";
    return check;
  }
  auto status = json::parse(text::utf8_lossy(out->stdout_bytes));
  // Null when the output is not JSON, is not an object or lacks the key, so the tests below need
  // only this pointer.
  const json::Value* logged_in = status && status->is_object() ? status->find("loggedIn") : nullptr;
  // Signed out, the CLI exits 1 with its status document on standard output
  // and nothing on standard error: the document says why.
  const bool signed_out = logged_in && logged_in->is_bool() && !logged_in->as_bool();
  // Exit 1 with {"loggedIn":false} passes on to the signed-out case below; exit 1 with other
  // output stops here and keeps the unsupported profile.
  if (!out->status.success() && !signed_out) {
    check.auth = "needs_login";
    check.detail = "Claude Code auth status failed: " + stderr_or_stdout(*out) + ". Run `claude auth login`.";
    return check;
  }
  // Only a successful exit gets this far with unreadable output, so it says nothing about the
  // login and is not reported as signed out.
  if (!status) {
    check.profile = unqualified_account_profile(kind, "claude_auth_status", "malformed_provider_response");
    check.auth = "unknown";
    check.detail = std::string(kUnrecognized);
    return check;
  }
  // Taken for a signed-out answer too, so the profile reflects the document in each of the cases
  // below.
  check.profile = claude_account_profile(*status);
  if (signed_out) {
    check.auth = "needs_login";
    check.detail = "Claude Code is installed but not signed into a Claude subscription. Run `claude auth login`.";
  } else if (logged_in && logged_in->is_bool()) {
    check.auth = "ok";
    check.detail = "Authenticated through Claude Code's auth status command.";
  } else {
    // Valid JSON without a boolean `loggedIn` proves neither state.
    check.auth = "unknown";
    check.detail = std::string(kUnrecognized);
  }
  return check;
}

// Listing models stands in for a login check. Exit status 0 is not enough here: the command can
// succeed and still print that nobody is signed in, so both streams are searched before "ok" is
// given.
LoginCheck grok_login(const fs::path& program) {
  LoginCheck check = unsupported(LocalHarnessKind::Grok);
  proc::Command cmd = std_command_for_harness_program(program, program);
  // Has to be applied before the command is handed over, as the runner takes it by value and
  // starts it at once.
  apply_grok_privacy_environment(cmd);
  auto out = run_harness_probe_command(std::move(cmd), {"--no-auto-update", "models"}, "Grok auth probe");
  if (!out) {
    check.auth = "unknown";
    check.detail = "Grok auth probe could not run (" + out.error() + "); launch will verify reactively.";
  } else if (!out->status.success()) {
    check.auth = "needs_login";
    check.detail = "Grok's auth probe failed: " + stderr_or_stdout(*out) + ". Run `grok login`.";
  } else if (grok_models_requires_login(out->stdout_bytes, out->stderr_bytes)) {
    check.auth = "needs_login";
    check.detail = "Grok's model command completed but reported no authenticated provider session. Run `grok login`.";
  } else {
    check.auth = "ok";
    check.detail = "Authenticated through Grok's provider-owned model probe.";
  }
  return check;
}

// Whether the model listing succeeds is the whole test. Its output is read only to explain a
// failure; the listed models are not kept.
LoginCheck cursor_login(const fs::path& program) {
  LoginCheck check = unsupported(LocalHarnessKind::Cursor);
  auto out =
      run_harness_probe_command(std_command_for_harness_program(program, program), {"models"}, "Cursor auth probe");
  if (!out) {
    check.auth = "unknown";
    check.detail = "Cursor Agent auth probe could not run (" + out.error() + "); launch will verify reactively.";
  } else if (!out->status.success()) {
    check.auth = "needs_login";
    check.detail = "Cursor Agent cannot discover models with provider-owned login: " + stderr_or_stdout(*out) +
                   ". Run `cursor-agent login`.";
  } else {
    check.auth = "ok";
    check.detail = "Authenticated through Cursor Agent's provider-owned model probe.";
  }
  return check;
}

// One confined command serves as both login check and model listing. The details carry fixed codes
// such as probe_execution_failed instead of the underlying error text.
LoginCheck devin_login(const fs::path& program) {
  LoginCheck check = unsupported(LocalHarnessKind::Devin);
  // The two flags make the credentials file writable and select the sealed data home; the version
  // probe needs neither and passes false for both.
  auto out = run_confined_devin_probe(program, "models-probe", {"models", "list", "--format", "json"},
                                      "Devin auth probe", true, true);
  if (!out) {
    check.auth = "unknown";
    check.detail = "Devin model probe failed (probe_execution_failed). Check again.";
  } else if (!out->status.success()) {
    // Assigns both members from the returned pair: the auth value first, its sentence second.
    std::tie(check.auth, check.detail) = devin_model_probe_failure(*out);
  } else if (auto models = parse_devin_models(out->stdout_bytes)) {
    check.auth = "ok";
    check.detail = "Authenticated through Devin's provider-owned model probe.";
    check.models = std::move(*models);
  } else {
    // The command succeeded but its output could not be read as a catalog, which does not show
    // that a login is missing.
    check.auth = "unknown";
    check.detail = "Devin model probe failed (unrecognized_catalog). Check again.";
  }
  return check;
}

LoginCheck opencode_login(const fs::path& program) {
  OpenCodeProbe probe = opencode_probe(program);
  // Values are matched to members by position. `auth` and `detail` are both strings, so swapping
  // them in LoginCheck would still compile and mix them up here.
  return LoginCheck{probe.auth, probe.detail.value_or(""), std::move(probe.profile), std::move(probe.models),
                    std::nullopt};
}

}  // namespace

Result<ChildOutput> run_harness_probe_command(proc::Command cmd, const std::vector<std::string>& args,
                                              std::string_view label) {
  for (const auto& a : args) cmd.arg(a);
  // Without a folder of its own the child would inherit the caller's, and the result could then
  // depend on where the application was started.
  if (!cmd.cwd) cmd.cwd = "/";
  // A tool that asks a question reads end of file instead of waiting for an answer. The stream
  // settings here replace whatever the caller had prepared.
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  // A group of its own lets the time limit reach helper processes the tool has started, without
  // touching the caller's group.
  cmd.own_process_group = true;
  auto child = proc::spawn(cmd);
  if (!child) return fail("start " + std::string(label) + ": " + child.error());
  return wait_child_output(std::move(*child), kProbeLimitSeconds, label);
}

bool grok_models_requires_login(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // Each stream is searched by itself, so a phrase cannot arise from the end of one and the start
  // of the other.
  for (std::string_view stream : {stdout_bytes, stderr_bytes}) {
    const std::string lower = text::ascii_lower(text::utf8_lossy(stream));
    if (lower.find("not authenticated") != std::string::npos ||
        lower.find("authentication required") != std::string::npos)
      return true;
  }
  return false;
}

HarnessProbeResult probe_one_harness_at_program(LocalHarnessKind kind, const std::optional<fs::path>& codex_home,
                                                const std::optional<std::string>& account_slot,
                                                const std::optional<std::string>& account_label,
                                                const std::optional<fs::path>& program) {
  const HarnessKindInfo& info = harness_kind_info(kind);
  const std::string name(info.program);
  HarnessProbeResult r;
  r.kind = kind;
  // The default depends on the tool: without a slot, Codex gets "default" and the other kinds get
  // "system".
  r.account_profile_id = account_slot.value_or(kind == LocalHarnessKind::Codex ? "default" : "system");
  r.account_isolation = std::string(info.account_isolation);
  if (kind == LocalHarnessKind::OpenCode)
    if (auto id = execution_spec::opencode_local_execution_context_id()) r.execution_context_id = *id;
  // A label given by the caller wins over the account's display label. Each return path sets
  // account_profile before calling this, because the fallback is read from it.
  auto finish = [&](HarnessProbeResult& out) {
    out.account_label = account_label ? account_label : out.account_profile.display_label;
    return out;
  };

  if (!program) {
    r.auth = "not_installed";
    r.auth_detail = name + " not found on PATH or in a managed toolchain";
    // Dereferencing is valid because the detail was assigned just above; this only extends that
    // sentence.
    if (command_invocation_resolution(name).skipped_checkout_copy)
      *r.auth_detail += ". A copy inside a remembered checkout was ignored; install it outside the checkout.";
    r.account_profile = unqualified_account_profile(kind, kProviderCli, "provider_not_installed");
    return finish(r);
  }
  r.installed = true;
  // The path is recorded only when it resolves and is valid UTF-8; otherwise it stays unset
  // although `installed` is already true.
  if (auto canonical = files::canonical_or_none(*program); canonical && text::is_valid_utf8(canonical->native()))
    r.absolute_path = canonical->native();

  Result<ChildOutput> version = fail("");
  if (kind == LocalHarnessKind::Devin) {
    // Verification comes before the first start, so a refused program is not run at all. The
    // refusal is treated like a version probe that could not run and ends the whole probe below.
    if (auto verified = verify_devin_program_path(*program); !verified)
      version = fail(verified.error());
    else
      version = run_confined_devin_probe(*program, "version-probe", {"--version"}, "devin version probe", false, false);
  } else {
    proc::Command cmd = std_command_for_harness_program(*program, *program);
    // Codex gets the same home here as in its login check; for other kinds a given home is
    // ignored.
    if (kind == LocalHarnessKind::Codex && codex_home) cmd.set_env("CODEX_HOME", codex_home->native());
    version = run_harness_probe_command(std::move(cmd), {"--version"}, name + " version probe");
  }
  // A tool that cannot report its version gets no login check. `ready` is not set on this path,
  // and the detail tells a command that did not complete from one that exited with a failure.
  if (!version || !version->status.success()) {
    r.auth = "unknown";
    // For Devin only a fixed code is shown, while the other tools' messages include the error text
    // or standard error.
    if (kind == LocalHarnessKind::Devin)
      r.auth_detail = version ? "Devin version probe failed (nonzero_exit). Check again."
                              : "Devin version probe failed (probe_execution_failed). Check again.";
    else if (!version)
      r.auth_detail = with_toolchain_note(
          name + " is installed, but its version probe could not complete (" + version.error() + ")", *program);
    else
      r.auth_detail = with_toolchain_note(
          name + " is installed, but its version probe failed: " + text::lossy_trimmed(version->stderr_bytes),
          *program);
    r.account_profile = unqualified_account_profile(kind, kProviderCli, "provider_identity_unavailable");
    return finish(r);
  }
  r.version = version_line(*version);

  LoginCheck check;
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a kind is added.
  switch (kind) {
    case LocalHarnessKind::Codex: check = codex_login(*program, codex_home); break;
    case LocalHarnessKind::Claude: check = claude_login(*program); break;
    case LocalHarnessKind::OpenCode: check = opencode_login(*program); break;
    case LocalHarnessKind::Grok: check = grok_login(*program); break;
    case LocalHarnessKind::Cursor: check = cursor_login(*program); break;
    case LocalHarnessKind::Devin: check = devin_login(*program); break;
  }

  // For these two kinds a working login is not enough; the account behind it must be identified as
  // well. A Codex check that ends in "ok" with a profile state other than "qualified" becomes
  // "unknown" and hence not ready. The other kinds keep their "ok" whatever the profile says.
  const bool sealable = kind == LocalHarnessKind::Codex || kind == LocalHarnessKind::OpenCode;
  if (sealable) {
    if (check.auth == "ok" && check.profile.state != "qualified") {
      check.auth = "unknown";
      check.detail = kind == LocalHarnessKind::Codex
                         ? "Codex is signed in, but the official App Server did not prove a subscription account "
                           "identity. Reconnect this exact Desktop profile."
                         : "OpenCode is authenticated, but the provider-owned credential store did not prove a "
                           "sealable upstream identity. Reconnect the upstream provider and retry.";
    }
    // Copied before the profile is moved into the result below, and set even when the login is not
    // "ok".
    r.account_key = check.profile.profile_id;
  }
  r.auth = std::move(check.auth);
  r.auth_detail = std::move(check.detail);
  // Reads the result's own field, because check.auth has just been moved from.
  r.ready = r.auth == "ok";
  r.account_profile = std::move(check.profile);
  r.models = std::move(check.models);
  r.account_email = std::move(check.email);
  return finish(r);
}

}  // namespace local_harness
