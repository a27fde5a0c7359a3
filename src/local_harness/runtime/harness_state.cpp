/*
 * Carries out the harness commands on the shared task table, the remembered checkouts and the
 * reserved ports. Commands take a shared handle out under the table lock and go on with the task's
 * own locks, so slow work such as a write to an agent does not hold up the table; the walks over
 * all tasks keep the table locked throughout. A lock that cannot be taken is answered as an error,
 * and the checkout lookup runs git between two separate locks and compares again before it erases.
 */
#include "local_harness/runtime/harness_state.hpp"

#include "core/diag.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"

namespace local_harness {

Status LocalHarnessState::insert_task(std::unique_ptr<LocalTask> task) {
  report_checkout_root(task->repo_root);
  report_checkout_root(task->worktree_path);
  note_workspace_settings_source(task->worktree_path, task->repo_root);
  auto table = tasks.lock();
  if (!table) return fail(table.error());
  // Copied before the call below: its arguments may be evaluated in either order, so reading the
  // id there could follow the move of the task.
  std::string id = task->task_id;
  (*table)->insert_or_assign(std::move(id), TaskHandle(std::move(task)));
  return {};
}

Result<TaskHandle> LocalHarnessState::get_task(std::string_view task_id) {
  auto table = tasks.lock();
  if (!table) return fail(table.error());
  auto it = (*table)->find(std::string(task_id));
  if (it == (*table)->end()) return fail("task " + text::echo(task_id) + " not found");
  // The handle shares ownership, so the task stays valid for the caller even when another thread
  // removes or replaces it in the table.
  return it->second;
}

Result<std::optional<TaskHandle>> LocalHarnessState::remove_task(std::string_view task_id) {
  auto table = tasks.lock();
  if (!table) return fail(table.error());
  // An unknown id is no error here: the node is empty and the answer is a success without a
  // handle.
  auto node = (*table)->extract(std::string(task_id));
  if (node.empty()) return std::optional<TaskHandle>();
  return std::optional<TaskHandle>(std::move(node.mapped()));
}

Result<uint16_t> LocalHarnessState::reserve_port(const PortBinder& binder) {
  return local_harness::reserve_port(ports, binder);
}

void LocalHarnessState::release_port(uint16_t port) { local_harness::release_port(ports, port); }

Result<LocalHarnessState::UsableRepoRoot> LocalHarnessState::usable_repo_root(std::string_view repo_full_name) {
  const std::string name(repo_full_name);
  fs::path remembered;
  {
    auto roots = repo_roots.lock();
    if (!roots) return fail(roots.error());
    auto it = (*roots)->find(name);
    if (it == (*roots)->end()) return UsableRepoRoot{};
    remembered = it->second;
  }
  // Checked outside the lock: it runs git.
  auto checkout = remembered_checkout_root(remembered, name);
  if (checkout.outcome == RememberedCheckout::Outcome::TopLevel) return UsableRepoRoot{checkout.top_level, false};
  const char* reason = checkout.outcome == RememberedCheckout::Outcome::Gone
                           ? "folder is gone"
                           : "is no longer a checkout of that repository";
  diag::raw_line("[local-harness] forgetting remembered checkout for " + name + " at " + remembered.string() + ": " +
                 reason);
  auto roots = repo_roots.lock();
  if (!roots) return fail(roots.error());
  // Another thread may have remembered a new path meanwhile: that one stays.
  auto it = (*roots)->find(name);
  // If the path was /a/old when checked and is /a/new now, the answer has no root and `forgot`
  // stays false, since this call removed nothing.
  if (it == (*roots)->end() || it->second.native() != remembered.native()) return UsableRepoRoot{};
  (*roots)->erase(it);
  return UsableRepoRoot{std::nullopt, true};
}

Status LocalHarnessState::release_task_resources(LocalTask& task) {
  auto claimed = task.resources_claimed.lock();
  if (!claimed) return fail(claimed.error());
  **claimed = false;
  return {};
}

Result<bool> LocalHarnessState::clear_stale_resource_claims(
    const std::function<bool(LocalTask&)>& has_live_custody_lease) {
  auto table = tasks.lock();
  if (!table) return fail(table.error());
  bool changed = false;
  for (auto& [id, task] : **table) {
    // Copied in a scope of its own, so the claim's lock is free again before status() and the
    // lease callback run.
    bool claimed = false;
    {
      auto c = task->resources_claimed.lock();
      if (!c) return fail(c.error());
      claimed = **c;
    }
    if (!claimed) continue;
    if (task->status().running) continue;
    if (has_live_custody_lease && has_live_custody_lease(*task)) continue;
    auto c = task->resources_claimed.lock();
    // An error here ends the walk, but claims cleared for earlier tasks stay cleared.
    if (!c) return fail(c.error());
    **c = false;
    changed = true;
  }
  return changed;
}

Result<std::vector<TaskStatus>> list_tasks(LocalHarnessState& state) {
  auto table = state.tasks.lock();
  if (!table) return fail(table.error());
  std::vector<TaskStatus> out;
  out.reserve((*table)->size());
  for (auto& [id, task] : **table) out.push_back(task->status());
  return out;
}

Result<TaskStatus> task_status(LocalHarnessState& state, std::string_view task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  // Built after the table lock is gone, unlike list_tasks, so the probe of a recorded pid holds up
  // no other command.
  return (*task)->status();
}

Status write_command_input(LocalHarnessState& state, std::string_view task_id, std::string_view input,
                           std::chrono::milliseconds limit) {
  // The table is locked only for this lookup; an agent that reads slowly delays other input to
  // itself alone.
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  // Held for the whole write, so inputs to one task never interleave.
  auto writer = (*task)->stdin.lock();
  if (!writer) return fail(writer.error());
  if (!(*writer)->has_value()) return fail("Codex session is not accepting interactive input");
  if (auto written = (**writer)->write_all(input, limit); !written)
    return fail("write harness stdin: " + written.error());
  return {};
}

}  // namespace local_harness
