/*
 * Admits or holds local work by running checks in a fixed order and turning the first failure into
 * a held result. The dispatch path measures disk, looks up the task, runs the repository
 * preflight, claims the task's resources under the task-table lock, then saves; the offer path
 * picks a volume, sizes the clone and only looks for a conflicting claim. Both share
 * first_conflict, which must run while the caller holds the table lock, and both take their start
 * time first so that holds and admissions report the same kind of duration.
 */
#include "local_harness/proofs/local_preflight.hpp"

#include <chrono>
#include <limits>

#include "core/diag.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "local_harness/proofs/disk_space.hpp"
#include "local_harness/proofs/repository_preflight.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRetryOrCloud = "Retry the local session; route to cloud if this Mac stays unavailable.";

// The failure supplies both the user-facing texts and the kind, so the detail code and the wording
// stay in one object until the result is built.
LocalPreflightResult internal_hold(Clock::time_point start, std::string detail, std::string reason,
                                   std::string remediation) {
  auto failure = PreflightFailure::internal(std::move(detail), std::move(reason), std::move(remediation));
  return held_preflight_result(start, failure.hold_kind, failure);
}

LocalPreflightResult disk_inspect_failed(Clock::time_point start, const std::string& error) {
  return internal_hold(start, "disk_inspect_failed", "Could not inspect local disk capacity: " + error,
                       "Retry after the volume is mounted and writable.");
}

// PreflightFailure::new_ is used here just to carry the two texts; the toolchain kind it builds is
// dropped in favour of the ResourceBusyHold, which names the resource and its owner as separate
// fields.
LocalPreflightResult busy_hold(Clock::time_point start, const std::string& resource, const std::string& owner) {
  auto failure = PreflightFailure::new_("This Mac already has a local session running (task " + owner + ").",
                                        "Wait for the active local session on this Mac to finish, then retry.");
  return held_preflight_result(start, ResourceBusyHold{resource, owner}, failure);
}

struct Conflict {
  std::string resource;
  std::string owner;
};

// Walks the table (locked by the caller) in its order, one claim lock at a
// time, for the first claimed task other than `skip` sharing a need. The
// error is a poisoned claim lock's text.
Result<std::optional<Conflict>> first_conflict(const std::map<std::string, TaskHandle>& table,
                                               const std::vector<std::string>& needs,
                                               std::optional<std::string_view> skip) {
  // Map order decides which owner is reported, then the order of needs within that task. With
  // needs {"a", "b"}, task "t1" claiming "b" and task "t2" claiming "a", the answer is "b" owned
  // by "t1".
  for (const auto& [id, other] : table) {
    if (skip && id == *skip) continue;
    bool claimed = false;
    {
      // The inner block ends the guard before the needs are compared, so no claim lock is still
      // held when the loop moves on to the next task.
      auto c = other->resources_claimed.lock();
      if (!c) return fail(c.error());
      claimed = **c;
    }
    // A task that lists needs but has not claimed them blocks nobody; only the flag counts.
    if (!claimed) continue;
    for (const auto& need : needs)
      for (const auto& held : other->resource_needs)
        if (need == held) return std::optional<Conflict>(Conflict{need, id});
  }
  return std::optional<Conflict>();
}

}  // namespace

LocalPreflightResult preflight_local_dispatch(LocalHarnessState& state, std::string_view task_id,
                                              const std::vector<std::string>& required_env) {
  const auto start = Clock::now();
  auto managed = app_data_subdir("managed-worktrees");
  if (!managed) return disk_inspect_failed(start, managed.error());
  auto space = disk_space_for_path(*managed);
  if (!space) return disk_inspect_failed(start, space.error());
  // A full disk is reported before the task is looked up or any state is changed, so this return
  // leaves nothing to undo.
  if (!disk_admits(*space, kDiskFloorBytes)) return disk_capacity_held_result(start, *space, kDiskFloorBytes);

  auto task = state.get_task(task_id);
  if (!task)
    return internal_hold(start, "task_context_missing", task.error(),
                         "Archive any stale local workspace state, then retry.");
  // The reference borrows from the handle in `task`, which has to stay alive until the function
  // returns.
  LocalTask& me = **task;
  // This runs before the table lock is taken, so other callers needing the table do not wait for
  // it, and a repository hold leaves no claim behind.
  auto repository = run_repository_preflight_with_probe_dirs(me, required_env);
  if (!repository) return held_preflight_result(start, repository.error().hold_kind, repository.error());

  // Whether this call moved the task from unclaimed to claimed: only such a
  // claim is withdrawn when the save fails, so an earlier admission's claim
  // keeps matching what is saved.
  bool claimed_now = false;
  if (!me.resource_needs.empty()) {
    auto claim_failed = [&](const std::string& error) {
      return internal_hold(start, "resource_claim_failed", "Could not reserve local resources: " + error,
                           std::string(kRetryOrCloud));
    };
    // The table guard lives to the end of this block and covers both the search and the setting of
    // the flag. Releasing it in between would let two dispatches each find no conflict and both
    // claim the same resource.
    auto table = state.tasks.lock();
    if (!table) return claim_failed(table.error());
    // The task's own id is skipped because a repeated dispatch may find its claim already set, and
    // its needs would otherwise conflict with themselves.
    auto conflict = first_conflict(**table, me.resource_needs, me.task_id);
    if (!conflict) return claim_failed(conflict.error());
    if (*conflict) return busy_hold(start, (*conflict)->resource, (*conflict)->owner);
    auto own = me.resources_claimed.lock();
    if (!own) return claim_failed(own.error());
    // Reads the old flag before overwriting it: false gives claimed_now true, while a claim that
    // was already set gives false and survives a failed save.
    claimed_now = !**own;
    **own = true;
  }

  // Runs for a task without needs too, and after both guards above have been released.
  if (auto saved = state.persist(); !saved) {
    // If the claim lock cannot be taken here the flag stays set, and the caller still gets the
    // hold for the failed save.
    if (claimed_now)
      if (auto own = me.resources_claimed.lock()) **own = false;
    return internal_hold(start, "resource_claim_persist_failed",
                         "Could not persist the local resource claim: " + saved.error(), std::string(kRetryOrCloud));
  }

  LocalPreflightResult admitted;
  admitted.ready = true;
  admitted.node_version = std::move(repository->node_version);
  admitted.package_manager_version = std::move(repository->package_manager_version);
  admitted.dependencies = std::move(repository->dependencies);
  // Copied, not moved like the repository fields, because the task keeps its needs for later
  // conflict searches.
  admitted.claimed_resources = me.resource_needs;
  admitted.repository_setup = std::move(repository->repository_setup);
  admitted.duration_ms = preflight_duration_ms(start);
  return admitted;
}

// Git reports these sizes in KiB. "size: 12" and "size-pack: 2048" add up to 2060 KiB, which gives
// 2109440 bytes.
uint64_t clone_size_from_count_objects(std::string_view output) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t loose = 0;
  uint64_t pack = 0;
  for (std::string_view line : text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Call this only after the prefix has matched: substr throws when the prefix is longer than
    // the line.
    auto value = [&](std::string_view prefix) {
      return parse_unsigned_decimal(text::trim(line.substr(prefix.size())), max).value_or(0);
    };
    if (line.starts_with("size-pack: "))
      pack = value("size-pack: ");
    else if (line.starts_with("size: "))
      loose = value("size: ");
  }
  // Saturating steps pin an enormous count at the maximum, where wrapping would yield a small size
  // that passes the disk check.
  const uint64_t kib = core::saturating_add(loose, pack);
  return core::saturating_mul(kib, 1024);
}

LocalPreflightResult static_preflight_local_offer(LocalHarnessState& state,
                                                  const std::optional<std::string>& repository_full_name,
                                                  const std::optional<std::string>& target_path,
                                                  const std::optional<uint64_t>& clone_size_bytes,
                                                  const std::optional<std::vector<std::string>>& resource_needs) {
  const auto start = Clock::now();
  // A failure here is not returned at once, since this folder is just the last choice of target.
  auto managed = app_data_subdir("managed-worktrees");
  LocalHarnessState::UsableRepoRoot remembered;
  if (repository_full_name)
    if (auto usable = state.usable_repo_root(*repository_full_name)) remembered = std::move(*usable);

  // A relative target would be measured against our own working folder.
  std::optional<fs::path> target;
  if (target_path && fs::path(*target_path).is_absolute())
    target = fs::path(*target_path);
  else if (remembered.root)
    target = *remembered.root;
  else if (managed)
    target = *managed;

  // Forgetting changed the state, so it is saved even when another target lets the check go on. A
  // failed save is merely logged because the offer's answer does not depend on it.
  if (remembered.forgot) {
    if (auto saved = state.persist(); !saved)
      diag::raw_line("[local-harness] forgot a stale remembered checkout but could not persist state: " +
                     saved.error());
    // Reached only when the given path was absent or relative and the managed-worktrees folder
    // could not be resolved either.
    if (!target)
      return internal_hold(start, "saved_repo_root_missing",
                           "The saved folder for " + repository_full_name.value_or("the repository") +
                               " is missing; Desktop will re-clone it",
                           "Retry the Mission; Desktop re-clones the repository.");
  }
  if (!target)
    return internal_hold(start, "disk_inspect_failed", "Could not resolve a local target volume for disk preflight.",
                         "Retry after Desktop can see the repository volume.");

  // Stays 0 when no size was given and git fails on the target, for instance because it is not a
  // repository; the offer rule is then applied to a clone of size 0.
  uint64_t clone_size = 0;
  if (clone_size_bytes) {
    clone_size = *clone_size_bytes;
  } else if (auto counted = git_success(*target, {"count-objects", "-v"})) {
    clone_size = clone_size_from_count_objects(*counted);
  }

  auto space = disk_space_for_path(*target);
  if (!space) return disk_inspect_failed(start, space.error());
  const uint64_t required = offer_required_bytes(clone_size);
  if (!disk_admits(*space, required)) return disk_capacity_held_result(start, *space, required);

  {
    auto claim_failed = [&](const std::string& error) {
      return internal_hold(start, "resource_claim_failed", "Could not inspect local resources: " + error,
                           std::string(kRetryOrCloud));
    };
    auto table = state.tasks.lock();
    if (!table) return claim_failed(table.error());
    // No task is skipped, so every claimed task counts. Absent needs become an empty list, which
    // matches nothing, though a poisoned claim lock still ends in a hold.
    auto conflict = first_conflict(**table, resource_needs.value_or(std::vector<std::string>{}), std::nullopt);
    if (!conflict) return claim_failed(conflict.error());
    if (*conflict) return busy_hold(start, (*conflict)->resource, (*conflict)->owner);
  }

  LocalPreflightResult admitted;
  admitted.ready = true;
  admitted.duration_ms = preflight_duration_ms(start);
  return admitted;
}

json::Value preflight_local_dispatch_cmd(LocalHarnessState& state, const std::string& task_id,
                                         const std::vector<std::string>& required_env) {
  return to_json(preflight_local_dispatch(state, task_id, required_env));
}

json::Value static_preflight_local_offer_cmd(LocalHarnessState& state,
                                             const std::optional<std::string>& repository_full_name,
                                             const std::optional<std::string>& target_path,
                                             const std::optional<uint64_t>& clone_size_bytes,
                                             const std::optional<std::vector<std::string>>& resource_needs) {
  return to_json(static_preflight_local_offer(state, repository_full_name, target_path, clone_size_bytes,
                                              resource_needs));
}

}  // namespace local_harness
