/*
 * Runs at most one verification proxy per task, kept in a locked table by task id. Starting one
 * admits the profile, stops the task's earlier broker, binds a loopback listener and stores a
 * runtime that owns the listener's shutdown signal. Connections share the admitted profile and the
 * set of refused hosts with that runtime, and attestations read the same set. Slow or outward
 * work, such as closing a listener or walking a worktree, is kept outside the table's lock.
 */
#include "brokers/verification_env_broker/broker.hpp"

#include <algorithm>
#include <array>

#include "brokers/loopback_listener.hpp"
#include "brokers/verification_env_broker/proxy.hpp"
#include "identity/device_identity.hpp"

namespace verification_env_broker {

namespace fs = std::filesystem;

// The listener held so far is closed before the other is taken over, as nothing else would close
// it through this signal. Without the self test, assigning a signal to itself would close its own
// listener.
ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  if (this != &other) {
    fire();
    listener_ = std::move(other.listener_);
  }
  return *this;
}

// The exchange leaves null behind, so a second call does nothing.
void ShutdownSignal::fire() {
  if (auto listener = std::exchange(listener_, nullptr)) listener->close();
}

// An unknown task and a poisoned table both give nullopt.
std::optional<uint16_t> VerificationEnvBrokerState::proxy_port(std::string_view task_id) {
  auto table = table_.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(task_id));
  if (it == (*table)->end()) return std::nullopt;
  return it->second.port;
}

// The runtime is taken out of the table under the lock but shut down after it is released, so
// closing the listener does not hold up other tasks. An unknown task is left as a no-op.
void VerificationEnvBrokerState::stop(std::string_view task_id) {
  std::optional<BrokerRuntime> removed;
  {
    auto table = table_.lock();
    if (!table) return;
    auto node = (*table)->extract(std::string(task_id));
    if (node.empty()) return;
    removed.emplace(std::move(node.mapped()));
  }
  removed->shutdown.fire();
}

// Copies what it needs under the lock. The shared pointer keeps the set of refused hosts alive
// even if the broker is stopped during the walk.
std::optional<VerificationEnvAttestationSnapshot> VerificationEnvBrokerState::attestation(std::string_view task_id) {
  AdmittedProfile profile;
  std::shared_ptr<DeniedHostSet> denied;
  std::optional<fs::path> worktree;
  {
    auto table = table_.lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(std::string(task_id));
    if (it == (*table)->end()) return std::nullopt;
    profile = it->second.profile;
    denied = it->second.denied;
    worktree = it->second.worktree_path;
  }
  // The walk may read up to twenty thousand entries: no other task waits for
  // the table meanwhile.
  return attestation_for(profile, *denied, worktree);
}

// The ranges are spelled out so that the result does not depend on the locale and non-ASCII bytes
// are refused.
bool is_valid_task_id(std::string_view task_id) {
  return !task_id.empty() && task_id.size() <= 128 && std::all_of(task_id.begin(), task_id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string proxy_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Both spellings are given because programs differ in whether they read the upper-case or the
// lower-case names.
std::vector<std::pair<std::string, std::string>> verification_proxy_env(uint16_t port) {
  std::string url = proxy_url(port);
  return {{"TESSIVAR_VERIFICATION_PROXY", url},
          {"HTTP_PROXY", url},
          {"HTTPS_PROXY", url},
          {"http_proxy", url},
          {"https_proxy", url},
          {"ALL_PROXY", url},
          {"NO_PROXY", ""},
          {"no_proxy", ""}};
}

// Only worktreePath may be absent. The field table is static, so it is built once, at the first
// call.
Result<ConfigureVerificationEnvBrokerInput> read(const json::Value& v, json::Tag<ConfigureVerificationEnvBrokerInput>) {
  using C = ConfigureVerificationEnvBrokerInput;
  static const std::array<json::Field<C>, 3> fields = {
      json::field("taskId", &C::task_id, json::required),
      json::field("profile", &C::profile, json::required),
      json::field("worktreePath", &C::worktree_path, json::defaulted),
  };
  return json::read_record<C>(v, "ConfigureVerificationEnvBrokerInput", fields);
}

json::Value to_json(const ConfigureVerificationEnvBrokerOutput& output) {
  return json::obj(
      {{"port", output.port}, {"proxyUrl", output.proxy_url}, {"attestation", to_json(output.attestation)}});
}

Result<ConfigureVerificationEnvBrokerOutput> start_broker(VerificationEnvBrokerState& state,
                                                          const crypto::Ed25519PublicKey& verifying_key,
                                                          std::string task_id, VerificationEnvProfileInput profile,
                                                          std::optional<std::string> worktree_path) {
  if (!is_valid_task_id(task_id)) return fail(kInvalidTaskId);
  auto admitted = admit_profile(profile, verifying_key);
  if (!admitted) return fail(std::move(admitted).error());
  // Comes after the id and the profile are accepted, so a refused request leaves the running
  // broker alone. If the bind below fails, the task is left without a broker.
  state.stop(task_id);

  // The listener and every connection of this broker share one loop.
  auto& io = loopback::proxy_loop();
  auto listener = loopback::Listener::bind(io, "verification-env broker");
  if (!listener) return fail(std::move(listener).error());

  auto denied = std::make_shared<DeniedHostSet>();
  // The connections get their own copy, made before the admitted profile is moved into the runtime
  // below.
  auto shared_profile = std::make_shared<const AdmittedProfile>(*admitted);
  (*listener)->start([&io, shared_profile, denied](int fd) { serve_connection(io, fd, shared_profile, denied); });

  BrokerRuntime runtime{ShutdownSignal(*listener), std::move(*admitted),
                        worktree_path ? std::optional<fs::path>(*worktree_path) : std::nullopt, denied,
                        (*listener)->port()};
  // Must be built while the runtime is still here, since it is moved into the table below; the
  // worktree walk also runs before the lock is taken.
  ConfigureVerificationEnvBrokerOutput output{runtime.port, proxy_url(runtime.port),
                                              attestation_for(runtime.profile, *denied, runtime.worktree_path)};

  // Declared outside the locked block, so a replaced runtime is destroyed, and its listener
  // closed, only after the lock is released.
  std::optional<BrokerRuntime> replaced;
  {
    auto table = state.table().lock();
    // The new runtime is dropped on the way out, which closes its listener.
    if (!table) return fail(core::kPoisonedLock);
    // Another start for the same task may have stored its runtime since the stop above.
    // try_emplace leaves its argument unmoved when the key exists, so the runtime can still be
    // assigned. The old one is moved out first, because the assignment would otherwise close its
    // listener under the lock.
    auto [it, inserted] = (*table)->try_emplace(task_id, std::move(runtime));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(runtime);
    }
  }
  return output;
}

Result<ConfigureVerificationEnvBrokerOutput> configure_verification_env_broker(
    VerificationEnvBrokerState& state, const device_identity::DeviceIdentityStore& identity,
    const ConfigureVerificationEnvBrokerInput& input) {
  auto key = identity.verifying_key();
  if (!key) return fail(std::move(key).error());
  return start_broker(state, *key, input.task_id, input.profile, input.worktree_path);
}

// Stopping a task that has no broker succeeds; only a malformed id is an error.
Status stop_verification_env_broker(VerificationEnvBrokerState& state, const std::string& task_id) {
  if (!is_valid_task_id(task_id)) return fail(kInvalidTaskId);
  state.stop(task_id);
  return {};
}

// A task without a broker is a success holding nullopt, distinct from the error for a malformed
// id.
Result<std::optional<VerificationEnvAttestationSnapshot>> verification_env_broker_attestation(
    VerificationEnvBrokerState& state, const std::string& task_id) {
  if (!is_valid_task_id(task_id)) return fail(kInvalidTaskId);
  return state.attestation(task_id);
}

}  // namespace verification_env_broker
