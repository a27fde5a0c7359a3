#pragma once
// Shared by the units of the process-tree layer (process_tree*.cpp) only: the
// registry of tracked trees, the process table, cgroup folders and the
// checked signal, and the census that the kill, the freeze and the adoption
// each build on.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/process_tree.hpp"

namespace proc::tree_internal {

namespace fs = std::filesystem;

inline constexpr const char* kContainerPrefix = "tessivar-";
// The first letter of a tree folder's name: one that may outlive this
// program (an agent's), or one that ends with it.
inline constexpr char kOutlivesProgramLeaf = 't';
inline constexpr char kEndsWithProgramLeaf = 'e';

// Every tracked tree of this run by its root, while a handle holds it.
struct Registry {
  std::mutex mutex;
  std::map<pid_t, std::weak_ptr<TrackedTree>> trees;
};
Registry& registry();
std::shared_ptr<TrackedTree> registered_tree(pid_t root);

// Whether this program is the reaper of its orphans (walked trees).
bool reaps_orphans();
// Reaps a child of ours that the spawn layer did not start.
void reap_orphan(pid_t pid);

using ProcessRows = std::map<pid_t, ProcessStat>;
// The whole process table.
ProcessRows process_table();
// The rows of these processes only (of those that still exist).
ProcessRows rows_of(const std::set<pid_t>& pids);
// Whether /proc lists each thread's children here (a kernel may leave that
// out); without it, the children of a process are found only in the table.
bool children_listed();
// The children of a process of `threads` threads, as /proc lists them now.
std::vector<pid_t> children_of(pid_t pid, long threads);
// This program's children that the spawn layer did not start: its orphans,
// and what the toolkit or a library started (in our own group). Only where
// children_listed().
std::set<pid_t> unspawned_children();
bool is_dead(const ProcessStat& st);
bool pid_alive(pid_t pid);

// The value of the tree mark in a process's environment, if any, and whether
// it is this one.
std::string mark_of(pid_t pid);
bool carries_mark(pid_t pid, const std::string& mark);
// This boot's id; empty when it cannot be read.
const std::string& this_boot();
// The prefix of the marks of this run's trees.
const std::string& own_mark_prefix();

// A run of this program as the names of its folders and marks give it:
// "<pid>.<start time>", or "<pid>" alone as earlier builds named folders
// (which could not tell two runs of one number apart).
struct RunName {
  pid_t pid = 0;
  std::optional<uint64_t> start;
};
std::optional<RunName> run_named(std::string_view text);
// Whether that run may still be running: the process of its number, while
// it is the one started at its start time (without one, any process of that
// number but this one, which names its own otherwise).
bool run_may_run(const RunName& run);

// cgroup folders: where a cgroup lies in the file system, a process's
// cgroup, whether a path names a tree folder of this program and whether
// this run made it.
std::optional<fs::path> mounted_cgroup_folder(const std::string& cgroup, std::string& why);
std::optional<std::string> cgroup_of(const std::string& proc_dir, std::string& why);
bool is_tree_cgroup(const std::string& cgroup);
bool made_here(const std::string& cgroup);
uint64_t inode_of(const fs::path& path);
std::optional<std::string> read_small(const fs::path& path);
bool folder_populated(const fs::path& folder);
std::set<pid_t> folder_processes(const fs::path& folder);
// Writes a cgroup control file: 0, or the errno.
int write_control(const fs::path& file, std::string_view value);

// Whether this row is the tree's reaper (core/tree_reaper.hpp).
inline bool is_reaper(const TrackedTree& tree, pid_t pid, const ProcessStat& st) {
  return tree.reaper > 0 && pid == tree.reaper && st.start_time == tree.reaper_start;
}

// Signals a process that is still the one started at `start_time`, through a
// descriptor of it.
void send_if_same(pid_t pid, uint64_t start_time, int sig);

// One census of a tree: the rows it looked at, the members among them and,
// in a folder, the folder's own processes (a member outside it has left it).
struct Census {
  ProcessRows rows;
  std::set<pid_t> members;
  std::set<pid_t> inside;
  bool populated = false;  // the folder, looked at first
  uint64_t recorded_generation = 0;
};
Census census_of(TrackedTree& tree, bool complete);
// The census of every walked tree, when an orphan came to us.
void census_of_walked_trees();

// What a census and signal found.
struct Found {
  bool live = false;
  uint64_t recorded_generation = 0;
  std::vector<std::pair<pid_t, uint64_t>> members;  // the live ones
};
Found census_and_signal(TrackedTree& tree, int sig, bool complete);

// Whether a freeze of this run holds the tree folder of this cgroup path.
bool frozen_here(const std::string& cgroup);
// Thaws the folder of a tree being adopted where it is frozen and neither a
// freeze of this run nor one of another run that still runs holds it (its
// note says which run froze it): a run that ended in the middle of a freeze
// left it so, and the agent would stay paused for good.
void thaw_folder_left_frozen(const TrackedTree& tree);
// Continues what the freeze of a run that ended before its thaw stopped by
// signal: of the tree of this root, or of every tree.
void continue_stops_of_ended_runs(pid_t root, uint64_t root_start);
void continue_all_stops_of_ended_runs();

}  // namespace proc::tree_internal
