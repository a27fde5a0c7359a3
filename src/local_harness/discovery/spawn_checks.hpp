#pragma once
// What the spawn asks before an agent process starts for a Mission: is the
// tool installed and signed in, and is the provider account sealed into the
// request still the account the tool is signed in to. Both answer nothing or
// one refusal text, passed to the web interface unchanged.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

class LocalHarnessState;

// A cached probe may answer. "ok" and "unknown" pass; a tool that is not
// installed or not ready is refused with its detail ("{program} CLI is not
// installed or unavailable on PATH", "{program} CLI is not ready" without
// one).
Status verify_cli(LocalHarnessState& state, LocalHarnessKind kind,
                  const std::optional<std::filesystem::path>& codex_home);

// Codex, Claude and OpenCode require a well-formed seal matching a fresh
// probe's qualified profile (id, source, provider, label); Grok, Cursor and
// Devin take none. A malformed seal is refused before anything runs.
Status verify_provider_account_seal(LocalHarnessState& state, LocalHarnessKind kind,
                                    const std::optional<std::filesystem::path>& codex_home,
                                    const std::optional<std::string>& account_profile_id,
                                    const std::optional<SealedProviderAccount>& seal);

}  // namespace local_harness
