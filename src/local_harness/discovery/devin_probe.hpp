#pragma once
// What the probe needs to know about Devin: its model catalog, how a failed
// catalog command is classified, and how one Devin command of a probe runs
// confined in a throw-away private folder with its own egress proxy.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

// The models of Devin's catalog (`models list --format json`) among the three
// known ones, in table order: swe-2-medium (fast), swe-2-high (balanced),
// swe-2-max (deep). Errors: "invalid JSON: {}", "missing families array".
Result<std::vector<HarnessProbeModel>> parse_devin_models(std::string_view stdout_bytes);

// `auth` and `auth_detail` of a catalog command that failed: "needs_login"
// when the first 16 KiB of standard error, else of standard output, name a
// missing sign-in; else "unknown".
std::pair<std::string, std::string> devin_model_probe_failure(const ChildOutput& output);

// A fresh probe isolation: its home
// "{private temp base}/tessivar-devin-probe/{tag}-{pid}-{nanoseconds}" and
// "tmp" inside it, both 0700, no egress proxy yet. Errors: "devin probe tag
// must be safe for a path segment", "create Devin probe home: {}", those of
// set_private_mode (the home is removed again).
Result<DevinRuntimeIsolation> devin_probe_isolation(std::string_view tag);

// Builds the sandboxed command that runs the Devin program for an isolation
// that holds its egress proxy, in the given working folder, with Devin's
// credentials file writable only when asked. The sandbox launcher installs
// it; while none is installed, confined Devin probes cannot run and report
// that they failed.
using ConfinedDevinCommand =
    std::function<Result<proc::Command>(const DevinRuntimeIsolation& isolation, const std::filesystem::path& program,
                                        const std::filesystem::path& working_folder, bool credentials_write)>;
void set_confined_devin_command(ConfinedDevinCommand builder);
// The installed builder's command, or "the sandboxed Devin command is not
// available in this build".
Result<proc::Command> confined_devin_probe_command(const DevinRuntimeIsolation& isolation,
                                                  const std::filesystem::path& program,
                                                  const std::filesystem::path& working_folder,
                                                  bool credentials_write);

// Runs `{program} {args}` confined for a probe: a fresh probe isolation
// named by `tag`, its egress proxy, the sandboxed command (credentials
// writable only when asked), XDG_DATA_HOME set to the sealed data home when
// asked; the isolation is removed whatever happened, and a failed removal
// fails the step.
Result<ChildOutput> run_confined_devin_probe(const std::filesystem::path& program, std::string_view tag,
                                             const std::vector<std::string>& args, std::string_view label,
                                             bool credentials_write, bool sealed_data_home);

}  // namespace local_harness
