#pragma once
// The running verification brokers: one loopback forward proxy per task that
// enforces the task's admitted verification profile, the table that holds
// them, and the commands that start, stop and attest them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brokers/verification_env_broker/attestation.hpp"
#include "brokers/verification_env_broker/profile.hpp"
#include "core/crypto.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace loopback {
class Listener;
}
namespace device_identity {
class DeviceIdentityStore;
}

namespace verification_env_broker {

// The sending end of a broker's one-shot shutdown signal: firing it, or
// dropping it, ends the broker's accept loop and closes its listener.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  explicit ShutdownSignal(std::shared_ptr<loopback::Listener> listener) : listener_(std::move(listener)) {}
  ShutdownSignal(ShutdownSignal&& other) noexcept = default;
  ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;
  ~ShutdownSignal() { fire(); }

  void fire();

 private:
  std::shared_ptr<loopback::Listener> listener_;
};

// One running broker, owned by its table entry.
struct BrokerRuntime {
  ShutdownSignal shutdown;
  AdmittedProfile profile;
  std::optional<std::filesystem::path> worktree_path;
  std::shared_ptr<DeniedHostSet> denied;
  uint16_t port = 0;
};

// The table of running brokers by task id; brokers end with the process.
class VerificationEnvBrokerState {
 public:
  // The port of the task's broker; none without one or when the table is
  // poisoned. The task id's form is not checked.
  std::optional<uint16_t> proxy_port(std::string_view task_id);
  // Removes the task's broker and fires its shutdown signal. Never fails.
  void stop(std::string_view task_id);
  // The attestation of the task's broker; none without one or when the table
  // is poisoned. The tree is walked after the table's lock is released.
  std::optional<VerificationEnvAttestationSnapshot> attestation(std::string_view task_id);

  core::Guarded<std::unordered_map<std::string, BrokerRuntime>>& table() { return table_; }

 private:
  core::Guarded<std::unordered_map<std::string, BrokerRuntime>> table_;
};

inline constexpr const char* kInvalidTaskId = "verification-env broker task id is invalid";
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_task_id(std::string_view task_id);

// "http://127.0.0.1:{port}/"
std::string proxy_url(uint16_t port);
// The environment pairs that point a child process at the broker on `port`.
std::vector<std::pair<std::string, std::string>> verification_proxy_env(uint16_t port);

struct ConfigureVerificationEnvBrokerInput {
  std::string task_id;
  VerificationEnvProfileInput profile;
  std::optional<std::string> worktree_path;
};
Result<ConfigureVerificationEnvBrokerInput> read(const json::Value& v, json::Tag<ConfigureVerificationEnvBrokerInput>);

struct ConfigureVerificationEnvBrokerOutput {
  uint16_t port = 0;
  std::string proxy_url;
  VerificationEnvAttestationSnapshot attestation;
};
json::Value to_json(const ConfigureVerificationEnvBrokerOutput& output);

// Admits the profile and starts the task's broker on a fresh loopback port,
// replacing a broker the task already has. A profile that fails admission
// leaves a running broker untouched.
Result<ConfigureVerificationEnvBrokerOutput> start_broker(VerificationEnvBrokerState& state,
                                                          const crypto::Ed25519PublicKey& verifying_key,
                                                          std::string task_id, VerificationEnvProfileInput profile,
                                                          std::optional<std::string> worktree_path);

// IPC bodies.
Result<ConfigureVerificationEnvBrokerOutput> configure_verification_env_broker(
    VerificationEnvBrokerState& state, const device_identity::DeviceIdentityStore& identity,
    const ConfigureVerificationEnvBrokerInput& input);
Status stop_verification_env_broker(VerificationEnvBrokerState& state, const std::string& task_id);
Result<std::optional<VerificationEnvAttestationSnapshot>> verification_env_broker_attestation(
    VerificationEnvBrokerState& state, const std::string& task_id);

}  // namespace verification_env_broker
