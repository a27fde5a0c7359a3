#include "core/process_tree_adoption.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/process_tree_internal.hpp"
#include "core/text.hpp"
#include "core/tree_reaper.hpp"

namespace proc {

using namespace tree_internal;

namespace {

bool is_reaper_program(pid_t pid) {
  const auto comm = files::read_regular("/proc/" + std::to_string(pid) + "/comm", 64);
  return comm && text::trim(*comm) == reaper_protocol::kProgramName;
}

// Whether this process is the reaper of a tree of this run.
bool reaps_a_tree_of_this_run(pid_t pid, uint64_t start) {
  std::vector<std::shared_ptr<TrackedTree>> trees;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [root, weak] : r.trees)
      if (auto tree = weak.lock()) trees.push_back(std::move(tree));
  }
  for (const auto& tree : trees)
    if (tree->reaper == pid && tree->reaper_start == start) return true;
  return false;
}

}  // namespace

std::optional<TreeRecord> tree_record(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return std::nullopt;
  TreeRecord record;
  record.cgroup = tree->cgroup;
  record.mark = tree->mark;
  record.boot = this_boot();
  record.cgroup_inode = tree->folder_inode;
  // The reaper first: whatever the census has found, all below it is reached
  // through it.
  if (tree->reaper > 0) record.members.emplace_back(tree->reaper, tree->reaper_start);
  std::lock_guard lock(tree->walk_mutex);
  for (const auto& member : tree->recorded) {
    if (record.members.size() == kRecordedMembers) break;
    record.members.push_back(member);
  }
  return record;
}

std::shared_ptr<TrackedTree> adopt_tree(pid_t root, uint64_t root_start, const TreeRecord& record) {
  const std::string& boot = this_boot();
  const bool this_boots = !boot.empty() && record.boot == boot;
  if (!boot.empty() && !record.boot.empty() && !this_boots) return nullptr;
  auto tree = std::make_shared<TrackedTree>();
  tree->root = root;
  tree->root_start = root_start;
  tree->adopted = true;
  // What a run that died holding a freeze of it stopped runs again.
  continue_stops_of_ended_runs(root, root_start);
  const std::string root_dir = "/proc/" + std::to_string(root);
  auto root_stat = read_process_stat(root);
  const bool root_runs =
      is_signallable_pid(root) && root_stat && root_stat->start_time == root_start && !is_dead(*root_stat);
  // The root's own folder and mark are the tree's; a record that names
  // others is taken at its word only where the root has none. Then never
  // for a folder or mark of this run's trees (another task's: no earlier
  // run made them), nor from a record that cannot tell its boot.
  std::string why;
  std::string cgroup = root_runs ? cgroup_of(root_dir, why).value_or("") : std::string();
  const bool own_folder = is_tree_cgroup(cgroup);
  if (!own_folder) cgroup = this_boots && !made_here(record.cgroup) ? record.cgroup : std::string();
  if (is_tree_cgroup(cgroup))
    if (auto folder = mounted_cgroup_folder(cgroup, why); folder && fs::is_directory(*folder)) {
      // One taken from the record is the folder recorded only while its
      // inode is: one removed and made again under its name is another's.
      const uint64_t inode = inode_of(*folder);
      if (own_folder || (inode != 0 && inode == record.cgroup_inode)) {
        tree->folder = *folder;
        tree->cgroup = cgroup;
        tree->folder_inode = inode;
        // Only a freeze for host git freezes a tree folder, and it is thawed
        // when that is done; one that a run which still runs holds stays.
        thaw_folder_left_frozen(*tree);
      }
    }
  if (!tree->folder) {
    tree->mark = root_runs ? mark_of(root) : std::string();
    if (tree->mark.empty() && this_boots && !record.mark.starts_with(own_mark_prefix())) tree->mark = record.mark;
  }
  if (root_runs) tree->leaders.emplace(root, root_start);
  // A member started before the root is none of its descendants. A reaper
  // is taken only as the one that started the root: the running root's
  // parent, started no later. Its name alone proves nothing, as any process
  // may take it: one that bears it and is no such parent is a member like
  // the others, unless it reaps another tree of this run (another task's).
  for (const auto& [pid, start] : record.members) {
    auto st = read_process_stat(pid);
    if (!is_signallable_pid(pid) || !st || st->start_time != start || is_dead(*st)) continue;
    if (root_runs && root_stat->ppid == pid && start <= root_start && is_reaper_program(pid)) {
      tree->reaper = pid;
      tree->reaper_start = start;
    } else if (start >= root_start && !reaps_a_tree_of_this_run(pid, start)) {
      tree->seen.insert({pid, start});
    }
  }
  // Processes that still carry the mark, wherever they are now: all were
  // started after the root.
  if (!tree->mark.empty())
    for (const auto& [pid, st] : process_table())
      if (pid != ::getpid() && pid != root && st.start_time >= root_start && !is_dead(st) &&
          carries_mark(pid, tree->mark))
        tree->seen.insert({pid, st.start_time});
  return tree;
}

}  // namespace proc
