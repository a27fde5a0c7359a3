#pragma once
// The private home of a sealed OpenCode process: configuration, cache, data
// and state homes, database, managed-configuration and temporary folders in a
// per-task folder of the application data, a link to the user's provider
// credential store, the sealed configuration and permission floor in its
// environment, and its own loopback egress proxy.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/opencode_egress.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace local_harness {

struct GrokRuntimeIsolation;
struct DevinRuntimeIsolation;

struct OpenCodeRuntimeIsolation {
  // {app data}/provider-homes/opencode/{task id}, 0700.
  std::filesystem::path private_home;
  // The user's own credential store; only tested and linked, never read.
  std::filesystem::path provider_auth_path;
  std::string sealed_provider;  // the model's text before its first "/"
  std::string sealed_model;     // trimmed
  // Filled by whoever starts the OpenCode egress proxy; only its port is read.
  std::shared_ptr<opencode_egress::ProxyInner> egress_proxy;
};

Result<OpenCodeRuntimeIsolation> prepare_opencode_runtime_isolation(const std::filesystem::path& app_data_dir,
                                                                    std::string_view task_id,
                                                                    const std::optional<std::string>& sealed_model);

// The device-managed configuration locations that exist (links not
// followed), as display text.
std::vector<std::string> opencode_managed_configuration_findings();
// The locations looked at, in order. Tests replace them; an empty optional
// restores the built-in ones (the two macOS locations, then /etc/opencode).
void set_opencode_managed_locations_for_tests(std::optional<std::vector<std::filesystem::path>> locations);

// The folders of the private home (0700) and the credential link; the home
// is removed again on failure.
Status prepare_opencode_process_home(const std::filesystem::path& private_home,
                                     const std::filesystem::path& provider_auth_path);

// $XDG_DATA_HOME/opencode/auth.json when XDG_DATA_HOME is absolute, else
// {home}/.local/share/opencode/auth.json.
std::optional<std::filesystem::path> opencode_provider_auth_path();

// The 21 environment pairs of a sealed OpenCode process, HOME first and the
// proxy variables last.
Result<proc::Env> opencode_host_spawn_env(const OpenCodeRuntimeIsolation& isolation);

// Removes the sandbox profile beside the private home, then the private
// home (the credential link goes, the user's store stays). What is already
// gone is no error.
Status cleanup_opencode_runtime_isolation(const OpenCodeRuntimeIsolation& isolation);

// Runs the clean-up of each isolation given, Grok, OpenCode, Devin; errors
// are discarded.
void cleanup_runtime_isolations(const GrokRuntimeIsolation* grok, const OpenCodeRuntimeIsolation* opencode,
                                const DevinRuntimeIsolation* devin);

// Makes the next credential link fail, for tests of the failure path.
void fail_next_opencode_auth_link_for_tests();

}  // namespace local_harness
