/*
 * Serves the probe requests for all tools, for one tool or account, and for all accounts of one
 * tool. Each request picks the account slot and Codex home, then goes through the probe cache, so
 * repeated requests can share results. The first error ends a request and discards what was
 * gathered. Only the all-tools request compares results with one another, to catch several tools
 * resolving to one executable.
 */
#include "local_harness/discovery/probe_commands.hpp"

#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/probe_cache.hpp"

namespace local_harness {

Result<std::vector<HarnessProbeResult>> probe_local_harnesses(LocalHarnessState& state) {
  auto home = codex_provider_home();
  if (!home) return fail(home.error());
  std::vector<HarnessProbeResult> results;
  for (const auto& info : kHarnessKinds) {
    auto r = probe_one_harness_cached(
        state, info.kind, info.kind == LocalHarnessKind::Codex ? std::optional(*home) : std::nullopt, false);
    if (!r) return fail(r.error());
    results.push_back(std::move(*r));
  }
  // Needs the complete list, as it compares every pair. It changes this answer's copies only; the
  // cached results stay unflagged.
  flag_ambiguous_harness_binaries(results);
  return results;
}

// First collects, for each result with a path, the names of the others sharing it, then rewrites
// those results. If the first and third share a path, both are downgraded and each names the
// other; with three sharing, each lists two names. Results without a path are never flagged.
void flag_ambiguous_harness_binaries(std::vector<HarnessProbeResult>& results) {
  std::vector<std::pair<size_t, std::string>> shared;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].absolute_path) continue;
    std::string others;
    for (size_t j = 0; j < results.size(); ++j) {
      if (j == i || results[j].absolute_path != results[i].absolute_path) continue;
      if (!others.empty()) others += ", ";
      others += harness_kind_info(results[j].kind).display_name;
    }
    if (!others.empty()) shared.emplace_back(i, std::move(others));
  }
  for (auto& [i, others] : shared) {
    HarnessProbeResult& r = results[i];
    r.auth = "unknown";
    r.ready = false;
    r.account_profile = unqualified_account_profile(r.kind, "provider_cli", "ambiguous_provider_binary");
    r.auth_detail = std::string(harness_kind_info(r.kind).program) + " resolves to the same executable as " + others +
                    " (" + *r.absolute_path +
                    "), so Tessivar cannot prove which vendor CLI this is. Install the vendor's own binary under its "
                    "documented name.";
  }
}

// Tools other than Codex have a single slot, so only a missing id or "system" is accepted. For
// Codex a missing id means "default".
Result<HarnessProbeResult> probe_local_harness(LocalHarnessState& state, LocalHarnessKind kind,
                                               const std::optional<std::string>& account_profile_id,
                                               const std::optional<bool>& force_refresh) {
  const bool force = force_refresh.value_or(false);
  if (kind != LocalHarnessKind::Codex) {
    if (account_profile_id && *account_profile_id != "system")
      return fail("this provider exposes one system-owned CLI session on macOS");
    return probe_one_harness_cached(state, kind, std::nullopt, force);
  }
  const std::string id = account_profile_id.value_or("default");
  auto registry = load_codex_profiles();
  if (!registry) return fail(registry.error());
  // Stays empty when the registry has no such id; that alone is no error here, as
  // codex_profile_home decides whether the id has a home.
  std::optional<std::string> label;
  for (const auto& p : registry->profiles)
    if (p.id == id) label = p.label;
  auto home = codex_profile_home(id);
  if (!home) return fail(home.error());
  return probe_codex_profile_cached(state, *home, id, label, force);
}

// For Codex the default account comes first, followed by the registered profiles in registry
// order. One profile without a usable home fails the whole list.
Result<std::vector<HarnessProbeResult>> probe_local_harness_accounts(LocalHarnessState& state, LocalHarnessKind kind) {
  std::vector<HarnessProbeResult> results;
  if (kind != LocalHarnessKind::Codex) {
    auto r = probe_one_harness_cached(state, kind, std::nullopt, false);
    if (!r) return fail(r.error());
    results.push_back(std::move(*r));
    return results;
  }
  auto home = codex_provider_home();
  if (!home) return fail(home.error());
  // Uses the same cache slot as probe_local_harness without an account id, so a hit may carry the
  // label that call stored.
  auto first = probe_codex_profile_cached(state, *home, "default", "Default Codex account", false);
  if (!first) return fail(first.error());
  results.push_back(std::move(*first));
  auto registry = load_codex_profiles();
  if (!registry) return fail(registry.error());
  for (const auto& p : registry->profiles) {
    auto profile_home = codex_profile_home(p.id);
    if (!profile_home) return fail(profile_home.error());
    auto r = probe_codex_profile_cached(state, *profile_home, p.id, p.label, false);
    if (!r) return fail(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

}  // namespace local_harness
