#pragma once
// The environment of an agent process. It never inherits ours: it gets the
// host list built here (safe parent variables, the harness's own variables,
// the isolation overlay of the tool, the verification proxy), and the few
// caller variables the web interface may ask for by name, whose values come
// from the repository's ".env" files or from our own environment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

struct OpenCodeRuntimeIsolation;
struct DevinRuntimeIsolation;

// The only keys a caller may name, compared byte for byte.
inline constexpr std::array<std::string_view, 6> kApprovedCallerKeys = {
    "CI", "NODE_ENV", "NO_COLOR", "FORCE_COLOR", "NEXT_TELEMETRY_DISABLED", "TURBO_TELEMETRY_DISABLED"};

struct HostSpawnEnvRequest {
  std::string path;  // the PATH the spawn composed
  std::string task_id;
  uint16_t task_port = 0;
  std::string worktree_path;
  std::optional<std::filesystem::path> codex_home;  // left out unless valid UTF-8
  // The overlay or isolation of the tool being launched; borrowed.
  const execution_spec::GrokIsolationOverlay* grok = nullptr;
  const OpenCodeRuntimeIsolation* opencode = nullptr;
  const DevinRuntimeIsolation* devin = nullptr;
  // The port of the task's verification broker, when the Mission runs one.
  std::optional<uint16_t> verification_proxy_port;
};

// The host list in its fixed order (safe parent variables without CI, PATH,
// TERM, NO_COLOR, COLORTERM and FORCE_COLOR; PATH, TERM=dumb, NO_COLOR=1,
// CI=1; the three TESSIVAR_ variables; CODEX_HOME; the Grok pairs; the
// OpenCode pairs; the Devin pairs; the verification proxy pairs). Fails only
// with the OpenCode or Devin overlay's error.
Result<EnvList> collect_host_spawn_env(const HostSpawnEnvRequest& request);

// Every trimmed, non-empty name must be one of the approved caller keys;
// else "local spawn refused non-approved environment key(s): a, b".
Status validate_spawn_env_allowlist(std::span<const std::string> keys);

// The values of the wanted keys: from the ".env" files directly in the
// repository folder (later files win, "local" files last), then from our
// environment for keys no file set. Never fails; a key found nowhere is
// absent.
std::map<std::string, std::string> resolve_allowlisted_env(const std::filesystem::path& repo_dir,
                                                           std::span<const std::string> keys);

// The pairs of one ".env" text, a later line winning (exposed for tests).
std::map<std::string, std::string> parse_env_file(std::string_view text);

}  // namespace local_harness
