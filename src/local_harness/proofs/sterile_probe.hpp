#pragma once
// Version probes that the repository being admitted cannot steer: the tool
// is found outside the repository, runs from a folder outside it, with a
// cleared environment, a fresh private home holding an empty npm
// configuration and a search path without the repository's folders.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/process.hpp"
#include "local_harness/proofs/preflight_failure.hpp"
#include "local_harness/proofs/toolchain_pins.hpp"
#include "local_harness/worktrees/search_dirs.hpp"  // trusted_executable, path_is_outside_repository

namespace local_harness {

// A probe's private home; removed (never through a link) when dropped.
class SterileProbeHome {
 public:
  explicit SterileProbeHome(std::filesystem::path path) : path_(std::move(path)) {}
  SterileProbeHome(SterileProbeHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SterileProbeHome& operator=(SterileProbeHome&&) = delete;
  SterileProbeHome(const SterileProbeHome&) = delete;
  ~SterileProbeHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProbeCommand {
  proc::Command command;
  SterileProbeHome home;
};

// The preferred folder's program, else the first of command_search_dirs that
// is a regular file. Trust is the caller's test.
std::optional<std::filesystem::path> repository_command_invocation_path(
    std::string_view program, const std::optional<std::filesystem::path>& preferred);

// The private temporary base, or the repository's parent when that base
// lies inside the repository.
std::filesystem::path version_probe_working_directory(const std::filesystem::path& repository);

// Clears the environment and copies the safe parent variables except XDG_*.
void sanitize_probe_command_environment(proc::Command& command);

// The probe command with its home, or none when the home cannot be made.
std::optional<ProbeCommand> repository_std_command_for_program_at(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& preferred,
    const std::filesystem::path& repository);

// The bound of one probe; tests shorten it.
void set_version_probe_limit(std::chrono::milliseconds limit);
// Where probe homes take their time stamp; tests fix it.
void set_probe_home_clock(std::function<uint64_t()> nanoseconds_since_epoch);

// Runs the probe with standard input from /dev/null, at most 1 MiB kept per
// stream, within the probe bound (then its group is killed and the run is
// answered as killed). The error is the start-up failure's text. The home
// is removed when this returns.
std::expected<proc::Output, std::string> run_probe_process(ProbeCommand probe);

// The normalised version the probe prints on standard output, else on
// standard error. Failures: "Required tool {tool} is not resolvable on
// PATH: {error}", "... failed its version probe." (a status other than 0, a
// signal, or the bound), "... did not report a readable version."
PreflightResult<std::string> run_version_probe(ProbeCommand probe, std::string_view tool);

PreflightResult<std::string> corepack_pinned_manager_version(std::string_view manager, std::string_view pinned,
                                                             const std::filesystem::path& repository,
                                                             const std::optional<std::filesystem::path>& preferred);

}  // namespace local_harness
