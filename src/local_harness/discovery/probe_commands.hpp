#pragma once
// The commands through which the web interface learns which agent tools are
// usable: all six at once (with executables shared between kinds flagged),
// one tool or one Codex account profile, and every account slot of a tool.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

class LocalHarnessState;

// The six kinds in order, Codex in its provider home; shared executables
// flagged on the answered copies (the cache keeps the probes as they were).
Result<std::vector<HarnessProbeResult>> probe_local_harnesses(LocalHarnessState& state);

// One kind's system slot ("system" or no id; any other id: "this provider
// exposes one system-owned CLI session on macOS"), or for Codex one profile
// ("default" when no id), forced fresh when asked.
Result<HarnessProbeResult> probe_local_harness(LocalHarnessState& state, LocalHarnessKind kind,
                                               const std::optional<std::string>& account_profile_id,
                                               const std::optional<bool>& force_refresh);

// Every slot of a kind: the system slot, or for Codex the default profile
// (labelled "Default Codex account") then each registered one in file order.
Result<std::vector<HarnessProbeResult>> probe_local_harness_accounts(LocalHarnessState& state, LocalHarnessKind kind);

// Marks every result whose canonical path another result shares: "unknown",
// not ready, an unqualified "ambiguous_provider_binary" profile and a
// sentence naming the other kinds.
void flag_ambiguous_harness_binaries(std::vector<HarnessProbeResult>& results);

}  // namespace local_harness
