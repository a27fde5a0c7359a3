#pragma once
// The attestation of a running verification broker: whether it still holds
// its egress policy, which hosts its profile allows, which it refused, and
// whether secret environment files are readable in the task's worktree.
// Computed fresh on every call; it never fails, every problem makes it more
// cautious.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/verification_env_broker/profile.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace verification_env_broker {

// The hosts a broker refused, in byte order, at most kMaxDeniedHosts.
using DeniedHostSet = core::Guarded<std::set<std::string>>;
inline constexpr size_t kMaxDeniedHosts = 512;

// Records a refused host; once the set is full, new hosts are not recorded.
// A poisoned set is left alone.
void record_denied(DeniedHostSet& denied, std::string_view host);

inline constexpr const char* kExecutionScope = "local_verification_env_broker";
inline constexpr size_t kMaxScannedEntries = 20000;

struct VerificationEnvAttestationSnapshot {
  std::string profile_version;
  bool egress_policy_held = false;
  bool secrets_readable_from_worktree = true;
  std::string execution_scope = kExecutionScope;
  std::vector<std::string> attested_allow_hosts;
  std::vector<std::string> denied_hosts;
};
json::Value to_json(const VerificationEnvAttestationSnapshot& snapshot);

// ".env", or ".env." followed by anything but a sample ending, after trimming
// and lower-casing.
bool is_secret_env_file_name(std::string_view name);

// Whether a secret environment file may be readable below the worktree: true
// without a worktree, for anything that is not a readable directory, on any
// read error, past kMaxScannedEntries entries, or when one is found. Links
// are neither followed nor tested; eleven build and vendor folders are not
// entered.
bool secrets_readable_from_worktree(const std::optional<std::filesystem::path>& worktree);

VerificationEnvAttestationSnapshot attestation_for(const AdmittedProfile& profile, DeniedHostSet& denied,
                                                   const std::optional<std::filesystem::path>& worktree);

}  // namespace verification_env_broker
