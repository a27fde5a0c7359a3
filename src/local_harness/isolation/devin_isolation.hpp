#pragma once
// The private home of a sealed Devin process: HOME and TMPDIR in a per-task
// folder of the application data, a private temporary root, and its own
// loopback egress proxy. Devin's credential file stays in the user's home;
// the host reads the API key from it for the agent session.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "brokers/opencode_egress.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace local_harness {

struct DevinRuntimeIsolation {
  // {app data}/provider-homes/devin/{task id}, 0700, holding "tmp" (0700).
  std::filesystem::path private_home;
  // {private temp base}/tessivar-devin/{task id}, 0700.
  std::filesystem::path temp_root;
  // Filled by whoever starts the Devin egress proxy; only its port is read.
  std::shared_ptr<opencode_egress::ProxyInner> egress_proxy;
};

// Checks the data home, the credential file and the task id, then makes the
// two folders (both removed again on failure).
Result<DevinRuntimeIsolation> prepare_devin_runtime_isolation(const std::filesystem::path& app_data_dir,
                                                              std::string_view task_id);

// HOME, TMPDIR, then the eight proxy variables of the record's proxy.
Result<proc::Env> devin_host_spawn_env(const DevinRuntimeIsolation& isolation);

// $XDG_DATA_HOME/devin/credentials.toml when XDG_DATA_HOME is set (to any
// value), else {home}/.local/share/devin/credentials.toml.
std::optional<std::filesystem::path> devin_credentials_path();

// {home}/.local/share, refusing a custom XDG_DATA_HOME.
Result<std::filesystem::path> devin_sealed_data_home();

// The windsurf_api_key of Devin's credential file, in a buffer that is zeroed
// when it goes away. Never written, logged or put in an environment.
Result<crypto::SecretBytes> devin_acp_api_key();

// Removes the sandbox profile beside the private home, the private home,
// then the temporary root; links are removed, never followed. What is
// already gone is no error. Where the launcher's mark is left beside the
// profile, Devin's places are first kept to their owner: call it only once
// no process of the run can act any more (its tree confirmed gone), or one
// still running could open a place again once nothing would look.
Status cleanup_devin_runtime_isolation(const DevinRuntimeIsolation& isolation);

// The temporary root's parent, for tests: {private temp base}/tessivar-devin.
Result<std::filesystem::path> devin_temp_base();

}  // namespace local_harness
