/*
 * Decides whether an agent process may start, by probing the tool and comparing the answer with
 * what the request expects. Both checks probe through the shared harness state; the installation
 * check accepts a remembered answer, while the seal check asks for a fresh one. A seal is tested
 * in stages: whether the kind takes one, whether its own fields are well formed, and whether it
 * equals the account the probe reports. A refusal returns at once, so an unusable seal costs no
 * probe.
 */
#include "local_harness/discovery/spawn_checks.hpp"

#include "core/text.hpp"
#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/discovery/probe_cache.hpp"

namespace local_harness {

namespace {

struct SealFor {
  std::string_view provider;
  std::string_view source;
};

// A kind without an entry here takes no seal and is refused if it brings one; adding an entry
// makes the seal mandatory for that kind.
std::optional<SealFor> seal_for(LocalHarnessKind kind) {
  switch (kind) {
    case LocalHarnessKind::Codex: return SealFor{"codex", "codex_app_server_account_read"};
    case LocalHarnessKind::Claude: return SealFor{"anthropic", "claude_auth_status"};
    case LocalHarnessKind::OpenCode: return SealFor{"opencode", "opencode_providers_list"};
    default: return std::nullopt;
  }
}

// The exact length and the prefix are tested first, so the cut that follows stays in range and
// leaves exactly 64 characters to check.
bool well_formed_profile_id(std::string_view id) {
  return id.size() == kProviderAccountIdPrefix.size() + 64 && id.starts_with(kProviderAccountIdPrefix) &&
         text::is_lower_hex(id.substr(kProviderAccountIdPrefix.size()));
}

}  // namespace

Status verify_cli(LocalHarnessState& state, LocalHarnessKind kind,
                  const std::optional<std::filesystem::path>& codex_home) {
  auto probe = probe_one_harness_cached(state, kind, codex_home, false);
  if (!probe) return fail(probe.error());
  const std::string program(harness_kind_info(kind).program);
  if (!probe->installed)
    return fail(probe->auth_detail.value_or(program + " CLI is not installed or unavailable on PATH"));
  const std::string& auth = probe->auth;
  if (auth == "ok" || auth == "unknown") return {};
  if (auth == "error" || auth == "needs_login" || auth == "not_installed")
    return fail(probe->auth_detail.value_or(program + " CLI is not ready"));
  return fail(program + " CLI returned an unsupported auth state: " + auth);
}

Status verify_provider_account_seal(LocalHarnessState& state, LocalHarnessKind kind,
                                    const std::optional<std::filesystem::path>& codex_home,
                                    const std::optional<std::string>& account_profile_id,
                                    const std::optional<SealedProviderAccount>& seal) {
  const auto expected = seal_for(kind);
  if (!expected) {
    if (seal) return fail("provider account seal is not valid for this harness");
    return {};
  }
  if (!seal) return fail("subscription and upstream-BYOK execution requires a sealed provider account profile");
  const bool well_formed = seal->version == 1 && seal->provider == expected->provider &&
                           seal->source == expected->source && seal->policy == "fail_closed" &&
                           safe_subscription_label(seal->subscription_label) &&
                           well_formed_profile_id(seal->profile_id);
  if (!well_formed) return fail("provider account seal is malformed or names a different provider");

  // The empty failure only gives the variable a value; the branches below either replace it or
  // return.
  Result<HarnessProbeResult> probe = fail("");
  if (kind == LocalHarnessKind::Codex) {
    if (!codex_home) return fail("resolve selected Codex profile home");
    if (!account_profile_id) return fail("Codex execution requires a server-selected account profile");
    probe = probe_codex_profile_cached(state, *codex_home, *account_profile_id, std::nullopt, true);
  } else {
    probe = probe_one_harness_cached(state, kind, std::nullopt, true);
  }
  if (!probe) return fail(probe.error());
  const HarnessAccountProfile& profile = probe->account_profile;
  if (probe->auth != "ok" || profile.state != "qualified")
    return fail("the selected provider account is no longer qualified; refresh account readiness");
  // The label counts too: the same profile id under another subscription label is refused as a
  // changed account.
  if (profile.profile_id != seal->profile_id || profile.source != seal->source || profile.provider != seal->provider ||
      profile.subscription_label != seal->subscription_label)
    return fail("the active provider account changed after authorization; reselect the account and retry");
  return {};
}

}  // namespace local_harness
