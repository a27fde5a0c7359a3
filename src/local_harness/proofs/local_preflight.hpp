#pragma once
// The two admissions the web interface asks for before a local Mission: the
// full preflight of a prepared task (disk, repository toolchain, resource
// claim) and the cheap static check of an offer (disk and busy resources).
// Both always answer a LocalPreflightResult, never an error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "local_harness/proofs/preflight_result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

// Disk (managed-worktrees) before the task lookup, the repository preflight
// before the claim, the claim under the task-table lock, then the save. A
// failed save withdraws only a claim this call set.
LocalPreflightResult preflight_local_dispatch(LocalHarnessState& state, std::string_view task_id,
                                              const std::vector<std::string>& required_env);

// The volume of the target path (absolute only), else the remembered
// checkout, else managed-worktrees; the clone size given or estimated with
// `git count-objects -v`; the offer rule; then whether a claimed task holds
// one of the needs. Sets no claim.
LocalPreflightResult static_preflight_local_offer(LocalHarnessState& state,
                                                  const std::optional<std::string>& repository_full_name,
                                                  const std::optional<std::string>& target_path,
                                                  const std::optional<uint64_t>& clone_size_bytes,
                                                  const std::optional<std::vector<std::string>>& resource_needs);

// Loose plus packed size of `git count-objects -v` output, in bytes
// (saturating); unreadable sizes count 0.
uint64_t clone_size_from_count_objects(std::string_view output);

// The command adapters: the result as its JSON object.
json::Value preflight_local_dispatch_cmd(LocalHarnessState& state, const std::string& task_id,
                                         const std::vector<std::string>& required_env);
json::Value static_preflight_local_offer_cmd(LocalHarnessState& state,
                                             const std::optional<std::string>& repository_full_name,
                                             const std::optional<std::string>& target_path,
                                             const std::optional<uint64_t>& clone_size_bytes,
                                             const std::optional<std::vector<std::string>>& resource_needs);

}  // namespace local_harness
