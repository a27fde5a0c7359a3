#pragma once
// The probe of one agent tool and one account slot: is it installed and
// where, which version, is it signed in and to which account, which models
// does it offer. It runs the tool's own version command, then one login
// check that differs by tool, and never fails as a whole: every problem
// becomes an `auth` value with a sentence for the user. A login that cannot
// be checked now is not refused ("launch will verify reactively"); the
// spawn checks decide again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

inline constexpr uint64_t kProbeLimitSeconds = 20;

// Appends the arguments and runs the prepared command: in "/" unless it
// sets a folder, standard input from the null device, leading its own
// process group, both outputs collected, at most 20 s (then its group is
// killed). Errors: "start {label}: {}" and those of wait_child_output.
Result<ChildOutput> run_harness_probe_command(proc::Command cmd, const std::vector<std::string>& args,
                                              std::string_view label);

// The probe. The slot is "default" (Codex) or "system" when absent; the
// Codex home is used by Codex only; without a program the tool is not
// installed and no child runs.
HarnessProbeResult probe_one_harness_at_program(LocalHarnessKind kind,
                                                const std::optional<std::filesystem::path>& codex_home,
                                                const std::optional<std::string>& account_slot,
                                                const std::optional<std::string>& account_label,
                                                const std::optional<std::filesystem::path>& program);

// Whether Grok's model command said that nobody is signed in ("not
// authenticated" or "authentication required", any letter case, on either
// stream).
bool grok_models_requires_login(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace local_harness
