#pragma once
// The latest probe of each tool and account slot, kept in memory for up to
// 45 seconds from the end of that probe and only while neither the tool's executable nor its login file
// has changed. The lock is held across a whole probe: cached probes run one
// after another, and a caller that waited usually finds the fresh result.
// The OpenCode probe is cached only while its credential probe is approved.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

inline constexpr const char* kProbeCacheUnavailable = "local harness probe cache is unavailable";

// The canonical program: its path, size and modification time (links
// followed); all absent without a program or a canonical UTF-8 path.
HarnessFileFingerprint harness_binary_fingerprint_for_program(const std::optional<std::filesystem::path>& program);

// The tool's login material: codex "auth.json" in the Codex home (else
// "~/.codex/auth.json"), claude nothing, opencode its credential store,
// grok "~/.grok/auth.json", cursor "~/cursor-store/auth.json", devin the
// folder "~/.config/devin". A missing file is fingerprinted too (path only).
HarnessFileFingerprint harness_auth_material_fingerprint(LocalHarnessKind kind,
                                                         const std::optional<std::filesystem::path>& codex_home);

// The system-wide probe of a kind (slot "system", no label).
Result<HarnessProbeResult> probe_one_harness_cached(LocalHarnessState& state, LocalHarnessKind kind,
                                                    const std::optional<std::filesystem::path>& codex_home,
                                                    bool force_refresh);

// The probe of one Codex profile, keyed by its id (the label is not part of
// the key: a hit answers the label of the probe that filled the entry).
Result<HarnessProbeResult> probe_codex_profile_cached(LocalHarnessState& state, const std::filesystem::path& codex_home,
                                                      const std::string& profile_id,
                                                      const std::optional<std::string>& label, bool force_refresh);

}  // namespace local_harness
