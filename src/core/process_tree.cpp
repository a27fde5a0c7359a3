#include "core/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace proc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kContainerPrefix = "tessivar-";

// This process's folder of tree folders, made once.
struct Folders {
  std::once_flag once;
  std::optional<fs::path> base;
  std::string base_cgroup;  // its path in the hierarchy
  std::string why_not;
  std::atomic<uint64_t> next{0};
  // A child could not join its folder: the system lets us make folders but
  // not move processes into them, so none is made any more.
  std::atomic<bool> joins_refused{false};
  // The folders made for trees of this run that are still there (their
  // paths in the hierarchy), which no record of an earlier run can name.
  std::mutex made_mutex;
  std::set<std::string> made;
};
Folders& folders() {
  static auto* f = new Folders;  // outlives exit-time callers
  return *f;
}

std::atomic<bool> walk_only_for_tests{false};

struct Registry {
  std::mutex mutex;
  std::map<pid_t, std::weak_ptr<TrackedTree>> trees;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The children that the spawn layer started and has not reaped: their exit
// status is their handle's, never the orphan reaper's.
struct Spawned {
  std::mutex mutex;
  std::set<pid_t> pids;
};
Spawned& spawned() {
  static auto* s = new Spawned;
  return *s;
}

std::atomic<bool> subreaper{false};

// Reaps a child of ours that the spawn layer did not start: a descendant of
// one of its children whose parent ended before it (we are their reaper).
void reap_orphan(pid_t pid) {
  Spawned& s = spawned();
  std::lock_guard lock(s.mutex);
  if (s.pids.contains(pid)) return;
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
}

using ProcessRows = std::map<pid_t, ProcessStat>;
ProcessRows process_table();
bool is_dead(const ProcessStat& st);
void census_of_walked_trees();

// Orphans that ended on their own, outside every group we started (those in
// our own group are the toolkit's children, which it reaps itself), are
// reaped. When a live orphan has come to us since the last look, the census
// of every walked tree is taken, while the newcomer may still carry its
// tree's mark. Only the reaper thread calls it.
void look_after_orphans() {
  static auto* known = new std::set<std::pair<pid_t, uint64_t>>;
  const pid_t self = ::getpid(), own_group = ::getpgrp();
  const ProcessRows rows = process_table();
  std::set<std::pair<pid_t, uint64_t>> now;
  bool arrived = false;
  {
    std::lock_guard lock(spawned().mutex);
    for (const auto& [pid, st] : rows) {
      if (st.ppid != self || st.pgrp == own_group || spawned().pids.contains(pid)) continue;
      if (is_dead(st)) {
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
        continue;
      }
      now.insert({pid, st.start_time});
      arrived = arrived || !known->contains({pid, st.start_time});
    }
  }
  *known = std::move(now);
  if (arrived) census_of_walked_trees();
}

// Without a cgroup folder, the orphans of every tracked child become ours
// rather than init's, so a stop still finds them below us by their mark.
// Where even that is refused, one line says so.
void use_subreaper(const std::string& why_no_folder) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      diag::line("process", "descendants that leave their process group are followed only while their parent runs",
                 why_no_folder + "; become the reaper of orphans: " + core::last_os_error());
      return;
    }
    subreaper.store(true);
    core::spawn_thread("orphan-reaper", [] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        look_after_orphans();
      }
    }).detach();
  });
}

// The value of the tree mark in a process's environment, if any.
std::string mark_of(pid_t pid) {
  auto env = files::read_regular("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!env) return {};
  const std::string_view name = kTreeMarkVariable;
  for (std::string_view entry : text::split(*env, '\0'))
    if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  return {};
}

// Whether the environment of `pid` holds the tree's mark.
bool carries_mark(pid_t pid, const std::string& mark) { return !mark.empty() && mark_of(pid) == mark; }

// "\040" and friends in /proc/self/mountinfo fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Where a cgroup (its path in the v2 hierarchy) lies in the file system.
std::optional<fs::path> mounted_cgroup_folder(const std::string& cgroup, std::string& why) {
  auto mounts = files::read_regular("/proc/self/mountinfo", 1 << 20);
  if (!mounts) {
    why = "read /proc/self/mountinfo: " + mounts.error();
    return std::nullopt;
  }
  for (std::string_view line : text::split(*mounts, '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto after = text::split_whitespace(line.substr(dash + 3));
    if (after.empty() || after[0] != "cgroup2") continue;
    auto before = text::split_whitespace(line.substr(0, dash));
    if (before.size() < 5) continue;
    std::string root = unescape_mount_field(before[3]);
    std::string point = unescape_mount_field(before[4]);
    if (root != "/" && !(cgroup.starts_with(root) && (cgroup.size() == root.size() || cgroup[root.size()] == '/')))
      continue;
    std::string below = root == "/" ? cgroup : cgroup.substr(root.size());
    return fs::path(point) / fs::path(below).relative_path();
  }
  why = "no cgroup v2 hierarchy is mounted";
  return std::nullopt;
}

// The cgroup v2 path of a process ("/user.slice/…"), from /proc/<pid>/cgroup.
std::optional<std::string> cgroup_of(const std::string& proc_dir, std::string& why) {
  auto text = files::read_regular(proc_dir + "/cgroup", 1 << 16);
  if (!text) {
    why = "read " + proc_dir + "/cgroup: " + text.error();
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (std::string_view line : text::split(*text, '\n'))
    if (line.starts_with("0::")) found = std::string(line.substr(3));
  if (!found || found->empty() || found->front() != '/') {
    why = "this process is in no cgroup v2";
    return std::nullopt;
  }
  return found;
}

// The folder of our own cgroup in the v2 hierarchy and its path there.
std::optional<std::pair<fs::path, std::string>> own_cgroup_folder(std::string& why) {
  auto own = cgroup_of("/proc/self", why);
  if (!own) return std::nullopt;
  auto folder = mounted_cgroup_folder(*own, why);
  if (!folder) return std::nullopt;
  return std::make_pair(*folder, *own);
}

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// This boot's id; empty when it cannot be read.
const std::string& this_boot() {
  static const std::string* boot =
      new std::string(text::trim(files::read_regular("/proc/sys/kernel/random/boot_id", 4096).value_or("")));
  return *boot;
}

// The marks of this run's trees begin with it: "<pid>.<start time>." (our
// start time tells them from those of an earlier run under the same number).
const std::string& own_mark_prefix() {
  static const std::string* prefix =
      new std::string(std::to_string(::getpid()) + "." +
                      std::to_string(read_process_stat(::getpid()).value_or(ProcessStat{}).start_time) + ".");
  return *prefix;
}

// Whether this run made the tree folder of this cgroup path.
bool made_here(const std::string& cgroup) {
  Folders& f = folders();
  std::lock_guard lock(f.made_mutex);
  return f.made.contains(cgroup);
}

uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Tree folders left by earlier runs of this program that ended without
// removing them; folders that still hold processes stay.
void sweep_stale_containers(const fs::path& own) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(own, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kContainerPrefix)) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kContainerPrefix), &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == ::getpid() || pid_alive(static_cast<pid_t>(pid))) continue;
    std::error_code inner;
    for (const auto& leaf : fs::directory_iterator(entry.path(), inner))
      if (leaf.is_directory(inner)) (void)::rmdir(leaf.path().c_str());
    (void)::rmdir(entry.path().c_str());
  }
}

void make_container() {
  Folders& f = folders();
  std::string why;
  auto own = own_cgroup_folder(why);
  if (!own) {
    f.why_not = why;
    return;
  }
  sweep_stale_containers(own->first);
  std::string name = kContainerPrefix + std::to_string(::getpid());
  fs::path base = own->first / name;
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    f.why_not = "make a cgroup folder in " + own->first.string() + ": " + core::last_os_error();
    return;
  }
  f.base = base;
  f.base_cgroup = (own->second == "/" ? "" : own->second) + "/" + name;
  std::atexit(release_tree_folders);
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = files::read_regular(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool folder_populated(const fs::path& folder) {
  auto events = read_small(folder / "cgroup.events");
  // An unreadable folder may still hold processes.
  if (!events) return ::access(folder.c_str(), F_OK) == 0;
  for (std::string_view line : text::split(*events, '\n'))
    if (line.starts_with("populated ")) return line.substr(10) != "0";
  return true;
}

// Writes a cgroup control file: 0, or the errno.
int write_control(const fs::path& file, std::string_view value) {
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  return ::write(fd.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size()) ? 0 : errno;
}

// Sends the signal through a descriptor of the process, and only while that
// process is still the one `is_member` accepts, so a number given to another
// process meanwhile is never signalled.
template <class IsMember>
void send_checked(pid_t pid, int sig, IsMember is_member) {
  if (!is_signallable_pid(pid) || pid == ::getpgrp()) return;
  core::UniqueFd pinned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pinned && errno != ENOSYS) return;  // gone already
  if (!is_member(pid)) return;
  if (pinned)
    (void)::syscall(SYS_pidfd_send_signal, pinned.get(), sig, nullptr, 0);
  else
    (void)::kill(pid, sig);
}

// To a process that is still the one started at `start_time`.
void send_if_same(pid_t pid, uint64_t start_time, int sig) {
  send_checked(pid, sig, [&](pid_t p) {
    auto now = read_process_stat(p);
    return now && now->start_time == start_time && !is_dead(*now);
  });
}

ProcessRows process_table() {
  ProcessRows rows;
  DIR* dir = ::opendir("/proc");
  if (!dir) return rows;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (auto st = read_process_stat(pid)) rows.emplace(pid, *st);
  }
  ::closedir(dir);
  return rows;
}

bool is_dead(const ProcessStat& st) { return st.state == 'Z' || st.state == 'X'; }

// The rows of these processes only (of those that still exist).
ProcessRows rows_of(const std::set<pid_t>& pids) {
  ProcessRows rows;
  for (pid_t pid : pids)
    if (auto st = read_process_stat(pid)) rows.emplace(pid, *st);
  return rows;
}

std::set<pid_t> folder_processes(const fs::path& folder) {
  std::set<pid_t> out;
  // Held here: the lines are views into it.
  const std::string procs = read_small(folder / "cgroup.procs").value_or("");
  for (std::string_view line : text::split(procs, '\n')) {
    pid_t pid = static_cast<pid_t>(std::strtol(std::string(line).c_str(), nullptr, 10));
    if (pid > 0) out.insert(pid);
  }
  return out;
}

// The census, with walk_mutex held: the members of the tree among `rows` (the
// whole process table when `complete`, else at least the processes the tree
// saw before): the processes `found` by other means (those in its folder, our
// orphans that carry its mark), the root, what was seen before, what is below
// a member, and the groups and sessions that members lead. All of them are
// remembered, and so are the members worth recording.
std::set<pid_t> take_census(TrackedTree& tree, const ProcessRows& rows, const std::set<pid_t>& found, bool complete) {
  const pid_t self = ::getpid();
  // A group or session with no process left may get its number back: a
  // leader's number counts only while its leader is still the process that
  // led, or while a member found otherwise is in that group or session.
  std::set<pid_t> proven;
  for (const auto& [leader, start] : tree.leaders)
    if (auto row = rows.find(leader); row != rows.end() && row->second.start_time == start) proven.insert(leader);
  std::set<pid_t> members;
  auto is_member_row = [&](pid_t pid, const ProcessStat& st) {
    if (found.contains(pid)) return true;
    if (pid == tree.root) return st.start_time == tree.root_start;
    if (tree.seen.contains({pid, st.start_time})) return true;
    if (members.contains(st.ppid)) return true;
    return proven.contains(st.pgrp) || proven.contains(st.session);
  };
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, st] : rows) {
      if (members.contains(pid) || pid == self || !is_member_row(pid, st)) continue;
      members.insert(pid);
      if (st.pgrp == pid || st.session == pid) tree.leaders.insert_or_assign(pid, st.start_time);
      for (pid_t number : {pid, st.pgrp, st.session})
        if (tree.leaders.contains(number)) proven.insert(number);
      grew = true;
    }
  }
  tree.seen.clear();
  for (pid_t pid : members) tree.seen.insert({pid, rows.at(pid).start_time});
  // Only the whole table tells that a number is no longer proven.
  if (complete) std::erase_if(tree.leaders, [&](const auto& leader) { return !proven.contains(leader.first); });
  // Worth recording for another run: what neither the root's group nor the
  // folder reaches then. In a folder, what the census saw outside it; walked,
  // the heads of groups and sessions of their own.
  std::set<std::pair<pid_t, uint64_t>> recorded;
  for (pid_t pid : members) {
    const ProcessStat& st = rows.at(pid);
    if (pid == tree.root || is_dead(st)) continue;
    const bool worth = tree.folder ? !found.contains(pid) : st.pgrp == pid || st.session == pid;
    if (!worth) continue;
    if (!tree.recorded.contains({pid, st.start_time})) ++tree.recorded_generation;
    recorded.insert({pid, st.start_time});
  }
  tree.recorded = std::move(recorded);
  return members;
}

// Our orphans that carry the tree's mark (a zombie's environment reads
// empty: it was seen alive, or is in a group or session of the tree).
std::set<pid_t> marked_orphans(const TrackedTree& tree, const ProcessRows& rows) {
  std::set<pid_t> marked;
  if (!subreaper.load() || tree.mark.empty()) return marked;
  const pid_t self = ::getpid();
  for (const auto& [pid, st] : rows)
    if (st.ppid == self && pid != tree.root && carries_mark(pid, tree.mark)) marked.insert(pid);
  return marked;
}

// One census of a tree: the rows it looked at, the members among them and,
// in a folder, the folder's own processes (a member outside it has left it).
struct Census {
  ProcessRows rows;
  std::set<pid_t> members;
  std::set<pid_t> inside;
  bool populated = false;  // the folder, looked at first
  uint64_t recorded_generation = 0;
};

// In a folder: its processes, and those the census saw outside it; without
// `complete`, only the folder and what was seen are looked at. Without a
// folder: the root and what is below it, the groups and sessions its members
// lead, our orphans that carry its mark, and what was seen before (its parent
// may have gone), over the whole table.
Census census_of(TrackedTree& tree, bool complete) {
  Census c;
  if (tree.folder) {
    // Looked at before a signal, which may empty the folder at once.
    c.populated = folder_populated(*tree.folder);
    c.inside = folder_processes(*tree.folder);
  }
  // The table is read with the lock held: a census that waited for another
  // would otherwise replace what that one found with an older table.
  std::lock_guard lock(tree.walk_mutex);
  if (complete || !tree.folder) {
    c.rows = process_table();
  } else {
    std::set<pid_t> pids = c.inside;
    for (const auto& [pid, start] : tree.seen) pids.insert(pid);
    c.rows = rows_of(pids);
  }
  const std::set<pid_t> found = tree.folder ? c.inside : marked_orphans(tree, c.rows);
  c.members = take_census(tree, c.rows, found, complete || !tree.folder);
  c.recorded_generation = tree.recorded_generation;
  return c;
}

// What a census and signal found.
struct Found {
  bool live = false;
  uint64_t recorded_generation = 0;
  std::vector<std::pair<pid_t, uint64_t>> members;  // the live ones
};

// Takes the census and signals each live member. In a folder, SIGKILL empties
// the folder with cgroup.kill, and the members outside it are signalled one
// by one. A probe (signal 0) of a tree in a folder looks only at the folder
// and at what was seen; a real signal takes the whole census first.
Found census_and_signal(TrackedTree& tree, int sig, bool complete) {
  const Census c = census_of(tree, complete || sig != 0);
  const pid_t self = ::getpid();
  Found out{c.populated, c.recorded_generation, {}};
  const bool killed = c.populated && sig == SIGKILL && write_control(*tree.folder / "cgroup.kill", "1") == 0;
  for (pid_t pid : c.members) {
    const ProcessStat& st = c.rows.at(pid);
    if (is_dead(st)) {
      if (!tree.folder && st.ppid == self && pid != tree.root) reap_orphan(pid);
      continue;
    }
    const bool in_folder = c.inside.contains(pid);
    out.live = out.live || !in_folder;
    out.members.emplace_back(pid, st.start_time);
    if (sig != 0 && !(killed && in_folder)) send_if_same(pid, st.start_time, sig);
  }
  return out;
}

std::shared_ptr<TrackedTree> registered_tree(pid_t root) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.trees.find(root);
  return it == r.trees.end() ? nullptr : it->second.lock();
}

// The census of every walked tree, when an orphan came to us.
void census_of_walked_trees() {
  std::vector<std::shared_ptr<TrackedTree>> trees;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [root, weak] : r.trees)
      if (auto tree = weak.lock(); tree && !tree->folder) trees.push_back(std::move(tree));
  }
  for (const auto& tree : trees) (void)census_of(*tree, true);
}

// Whether a cgroup path names a tree folder of this program: ".../tessivar-<pid>/t<n>".
bool is_tree_cgroup(const std::string& cgroup) {
  if (cgroup.empty() || cgroup.front() != '/') return false;
  std::vector<std::string_view> parts;
  for (std::string_view part : text::split(std::string_view(cgroup).substr(1), '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
  }
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view prefix = kContainerPrefix;
  return parts.size() >= 2 && parts.back().starts_with('t') && digits(parts.back().substr(1)) &&
         parts[parts.size() - 2].starts_with(prefix) && digits(parts[parts.size() - 2].substr(prefix.size()));
}

// --- Freezes ---

using FreezeClock = std::chrono::steady_clock;

// The trees frozen now, or being frozen, for thaw_all_trees; closed once
// that has begun, at the program's end.
struct FrozenTrees {
  std::timed_mutex mutex;
  std::map<const TrackedTree*, std::shared_ptr<TrackedTree>> trees;
  std::atomic<bool> closed{false};
};
FrozenTrees& frozen_trees() {
  static auto* f = new FrozenTrees;
  return *f;
}

// After the thaw at the program's end, a freeze would outlive the program
// and leave the agent paused.
constexpr const char* kEnding = "the program is ending; host Git does not pause agents now";

// Whether the folder and everything below it is frozen (cgroup.events).
bool folder_frozen(const fs::path& folder) {
  // Held here: the lines are views into it.
  const std::string events = read_small(folder / "cgroup.events").value_or("");
  for (std::string_view line : text::split(events, '\n'))
    if (line == "frozen 1") return true;
  return false;
}

Status freeze_folder(const TrackedTree& tree, FreezeClock::time_point deadline) {
  const fs::path& folder = *tree.folder;
  if (int err = write_control(folder / "cgroup.freeze", "1"); err != 0)
    return fail("freeze cgroup folder " + folder.string() + ": " + core::os_error(err));
  while (!folder_frozen(folder)) {
    // The thaw at the end waits for this freeze only a moment at the forced
    // end: it is undone as soon as that has begun.
    const bool ending = frozen_trees().closed.load();
    if (ending || FreezeClock::now() >= deadline) {
      (void)write_control(folder / "cgroup.freeze", "0");
      return fail(ending ? std::string(kEnding)
                         : "the processes of cgroup folder " + folder.string() + " did not freeze in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// One thread of a process as a freeze looks at it: its state, how often it
// has left a processor, which grows whenever it has run, and, in an
// uninterruptible wait, whether the wait is a vfork parent's for its child.
struct ThreadLook {
  pid_t tid = 0;
  char state = '?';
  uint64_t switches = 0;
  bool vfork_wait = false;
  bool operator==(const ThreadLook&) const = default;
};

// Whether the thread sleeps where a vfork parent waits for its child to exec
// or end, by the kernel function its wchan names (where the kernel inlines
// that wait, the clone path's own). Unreadable (another owner, a process that
// is not dumpable) or anything else: it does not, and is waited for until it
// stops.
bool waits_for_vfork(const fs::path& thread_dir) {
  const std::string wchan = read_small(thread_dir / "wchan").value_or("");
  for (std::string_view name : {"wait_for_vfork_done", "kernel_clone", "_do_fork", "do_fork"})
    if (wchan == name) return true;
  return false;
}

bool paused_state(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// The threads of a process, in tid order; none once it has gone.
std::vector<ThreadLook> look_at_threads(pid_t pid) {
  std::vector<ThreadLook> threads;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return threads;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Held here: the lines are views into it.
    const std::optional<std::string> status = read_small(dir / e->d_name / "status");
    if (!status) continue;  // the thread ended meanwhile
    ThreadLook look{static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10))};
    for (std::string_view line : text::split(*status, '\n')) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, colon), value = text::trim(line.substr(colon + 1));
      if (key == "State" && !value.empty())
        look.state = value.front();
      else if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches")
        look.switches += std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
    // Read after the switches: a thread that moved to this wait since has
    // switched, and the next look differs.
    look.vfork_wait = look.state == 'D' && waits_for_vfork(dir / e->d_name);
    threads.push_back(look);
  }
  ::closedir(d);
  std::ranges::sort(threads, {}, &ThreadLook::tid);
  return threads;
}

bool all_stopped(const std::vector<ThreadLook>& threads) {
  return std::ranges::all_of(threads, [](const ThreadLook& t) { return paused_state(t.state); });
}

using Looks = std::map<std::pair<pid_t, uint64_t>, std::vector<ThreadLook>>;

// Whether a member runs nothing of its own now: every thread stopped, or all
// but one, which waits in vfork for a stopped child that still shares its
// memory. That child cannot go on to its exec, so the parent cannot return
// (the kernel's own freezer counts such a parent as frozen too); the stop it
// has been sent takes it when it does. Any other uninterruptible wait may
// end and finish its system call while the tree should be still, beside such
// a child too (a clone sharing the memory that stopped itself): that member
// is held only once it has stopped.
bool held_still(pid_t pid, const std::vector<ThreadLook>& threads, const Looks& members,
                const std::map<pid_t, ProcessStat>& rows) {
  const auto running = std::ranges::count_if(threads, [](const ThreadLook& t) { return !paused_state(t.state); });
  if (running == 0) return true;
  if (running > 1 || std::ranges::none_of(threads, &ThreadLook::vfork_wait)) return false;
  for (const auto& [member, member_threads] : members)
    if (rows.at(member.first).ppid == pid && all_stopped(member_threads) &&
        ::syscall(SYS_kcmp, pid, member.first, KCMP_VM, 0, 0) == 0)
      return true;
  return false;
}

// Stops by signal what no folder holds: every member of a walked tree, and
// those of a tree in a folder that its census finds outside the folder (the
// folder's own freeze holds the others). SIGSTOP to every such member that
// is not stopped (a vfork parent held still included: it stops before it
// runs again), until two censuses in a row find the same ones, each held
// still and none switched since: no member ran between the two, so none
// could start another or let one go. A member found stopped by someone else
// is left as it is, and is not continued by the thaw.
Status stop_members(TrackedTree& tree, FreezeClock::time_point deadline) {
  std::optional<Looks> before;
  while (true) {
    const Census census = census_of(tree, true);
    Looks now;
    for (pid_t pid : census.members)
      if (!census.inside.contains(pid))
        now.emplace(std::make_pair(pid, census.rows.at(pid).start_time), look_at_threads(pid));
    bool all_held = true;
    for (const auto& [member, threads] : now) {
      all_held = all_held && held_still(member.first, threads, now, census.rows);
      if (all_stopped(threads)) continue;
      // Noted before the signal: a process gone meanwhile is no longer
      // started at that time, and the thaw passes it by.
      tree.stopped.insert(member);
      send_if_same(member.first, member.second, SIGSTOP);
    }
    if (all_held && before == now) return {};
    before = all_held ? std::optional<Looks>(std::move(now)) : std::nullopt;
    // Looked at each round, as in the folder: the thaw at the forced end
    // waits for a freeze under way only a moment. The caller continues
    // what was stopped so far.
    if (frozen_trees().closed.load()) return fail(kEnding);
    if (FreezeClock::now() >= deadline)
      return fail("the processes of the tree of process " + std::to_string(tree.root) + " did not all stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Lets the tree run again: its folder thawed, and SIGCONT to exactly the
// processes the freeze stopped that are still the same processes.
void thaw_members(TrackedTree& tree) {
  if (tree.folder) (void)write_control(*tree.folder / "cgroup.freeze", "0");
  for (const auto& [pid, start] : tree.stopped) send_if_same(pid, start, SIGCONT);
  tree.stopped.clear();
}

// Ends the tree's freeze; with its freeze_mutex held.
void release_freeze(TrackedTree& tree) {
  tree.freezes = 0;
  ++tree.freeze_number;
  thaw_members(tree);
  FrozenTrees& frozen = frozen_trees();
  std::lock_guard lock(frozen.mutex);
  frozen.trees.erase(&tree);
}

// Ends every freeze, waiting for each tree's lock until `deadline` if one is
// given. A tree whose lock a thread keeps past it (one stuck in the middle of
// a freeze, say) still gets its folder thawed, a write that needs no lock;
// what a census stopped stays stopped then, as its list may be changing.
void thaw_frozen_trees(std::optional<FreezeClock::time_point> deadline) {
  FrozenTrees& frozen = frozen_trees();
  // Set before the list is taken: a freeze noted after it sees it.
  frozen.closed.store(true);
  auto take = [&](std::timed_mutex& mutex) {
    if (!deadline) {
      mutex.lock();
      return true;
    }
    return mutex.try_lock_until(*deadline);
  };
  std::vector<std::shared_ptr<TrackedTree>> trees;
  if (!take(frozen.mutex)) return;
  {
    std::lock_guard lock(frozen.mutex, std::adopt_lock);
    for (const auto& [key, tree] : frozen.trees) trees.push_back(tree);
  }
  for (const auto& tree : trees) {
    if (!take(tree->freeze_mutex)) {
      if (tree->folder) (void)write_control(*tree->folder / "cgroup.freeze", "0");
      continue;
    }
    std::lock_guard lock(tree->freeze_mutex, std::adopt_lock);
    if (tree->freezes > 0) release_freeze(*tree);
  }
}

// Whether a freeze of this run holds the tree folder of this cgroup path.
bool frozen_here(const std::string& cgroup) {
  FrozenTrees& frozen = frozen_trees();
  std::lock_guard lock(frozen.mutex);
  return std::ranges::any_of(frozen.trees, [&](const auto& entry) { return entry.second->cgroup == cgroup; });
}

}  // namespace

TrackedTree::~TrackedTree() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.trees.find(root);
    if (it != r.trees.end() && it->second.expired()) r.trees.erase(it);
  }
  if (!folder) return;
  if (::rmdir(folder->c_str()) == 0 && !adopted) {
    Folders& f = folders();
    std::lock_guard lock(f.made_mutex);
    f.made.erase(cgroup);
  }
  // An adopted folder's parent belonged to an earlier run of this program:
  // it goes too once empty, unless that run is still there.
  if (!adopted) return;
  const std::string parent = folder->parent_path().filename().string();
  const pid_t owner = static_cast<pid_t>(std::strtol(parent.c_str() + std::strlen(kContainerPrefix), nullptr, 10));
  if (owner > 0 && owner != ::getpid() && !pid_alive(owner)) (void)::rmdir(folder->parent_path().c_str());
}

bool signal_tree(pid_t root, int sig) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return false;
  return census_and_signal(*tree, sig, false).live;
}

bool signal_tree(TrackedTree& tree, int sig) { return census_and_signal(tree, sig, false).live; }

TreeCensus census_tree(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return {};
  Found found = census_and_signal(*tree, 0, false);
  return {found.live, found.recorded_generation};
}

std::vector<std::pair<pid_t, uint64_t>> tree_members(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return {};
  return census_and_signal(*tree, 0, true).members;
}

std::optional<TreeRecord> tree_record(pid_t root) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return std::nullopt;
  TreeRecord record;
  record.cgroup = tree->cgroup;
  record.mark = tree->mark;
  record.boot = this_boot();
  record.cgroup_inode = tree->folder_inode;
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
        // when that is done: one found frozen with no such freeze held here
        // was left by a run that ended in the middle, and would keep the
        // agent paused for good.
        if (read_small(*folder / "cgroup.freeze").value_or("").starts_with('1') && !frozen_here(cgroup))
          (void)write_control(*folder / "cgroup.freeze", "0");
      }
    }
  if (!tree->folder) {
    tree->mark = root_runs ? mark_of(root) : std::string();
    if (tree->mark.empty() && this_boots && !record.mark.starts_with(own_mark_prefix())) tree->mark = record.mark;
  }
  if (root_runs) tree->leaders.emplace(root, root_start);
  // A member started before the root is none of its descendants.
  for (const auto& [pid, start] : record.members) {
    auto st = read_process_stat(pid);
    if (is_signallable_pid(pid) && start >= root_start && st && st->start_time == start && !is_dead(*st))
      tree->seen.insert({pid, start});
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

Result<TreeFreeze> freeze_tree(const std::shared_ptr<TrackedTree>& tree, std::chrono::milliseconds limit) {
  std::lock_guard lock(tree->freeze_mutex);
  FrozenTrees& frozen = frozen_trees();
  {
    std::lock_guard noted(frozen.mutex);
    if (frozen.closed.load()) return fail(kEnding);
    // Noted before it begins, so that the thaw at the end waits for a
    // freeze under way, which then finds the door closed and is undone.
    frozen.trees[tree.get()] = tree;
  }
  if (tree->freezes == 0) {
    const auto deadline = FreezeClock::now() + limit;
    Status held = tree->folder ? freeze_folder(*tree, deadline) : Status{};
    if (held) held = stop_members(*tree, deadline);
    if (held && frozen.closed.load()) held = fail(kEnding);
    if (!held) {
      thaw_members(*tree);
      std::lock_guard noted(frozen.mutex);
      frozen.trees.erase(tree.get());
      return fail(held.error());
    }
  }
  ++tree->freezes;
  return TreeFreeze(tree, tree->freeze_number);
}

Result<std::optional<TreeFreeze>> freeze_tree(pid_t root, std::chrono::milliseconds limit) {
  std::shared_ptr<TrackedTree> tree = registered_tree(root);
  if (!tree) return std::optional<TreeFreeze>();
  auto frozen = freeze_tree(tree, limit);
  if (!frozen) return fail(frozen.error());
  return std::optional<TreeFreeze>(std::move(*frozen));
}

void thaw_tree(TreeFreeze& freeze) {
  std::shared_ptr<TrackedTree> tree = std::move(freeze.tree_);
  if (!tree) return;
  std::lock_guard lock(tree->freeze_mutex);
  // A freeze that thaw_all_trees has ended already.
  if (freeze.number_ != tree->freeze_number) return;
  if (--tree->freezes == 0) release_freeze(*tree);
}

void thaw_all_trees() { thaw_frozen_trees(std::nullopt); }

void thaw_all_trees_within(std::chrono::milliseconds wait) { thaw_frozen_trees(FreezeClock::now() + wait); }

std::string tree_folders_unavailable() {
  Folders& f = folders();
  std::call_once(f.once, make_container);
  return f.base ? std::string() : f.why_not;
}

void release_tree_folders() {
  Folders& f = folders();
  if (!f.base) return;
  std::error_code ec;
  for (const auto& leaf : fs::directory_iterator(*f.base, ec))
    if (leaf.is_directory(ec)) (void)::rmdir(leaf.path().c_str());
  (void)::rmdir(f.base->c_str());
}

namespace tree_detail {

namespace {

// A folder for the tree, or why none.
std::string give_folder(TrackedTree& tree) {
  Folders& f = folders();
  if (walk_only_for_tests.load()) return "cgroup folders are off in this test";
  if (f.joins_refused.load()) return "a child could not join a cgroup folder of ours";
  std::string why = tree_folders_unavailable();
  if (!why.empty()) return why;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "t" + std::to_string(f.next.fetch_add(1));
    fs::path folder = *f.base / name;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // left by an earlier process of our number
      return "make a cgroup folder in " + f.base->string() + ": " + core::last_os_error();
    }
    tree.join.reset(::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!tree.join) {
      why = "open " + (folder / "cgroup.procs").string() + ": " + core::last_os_error();
      (void)::rmdir(folder.c_str());
      return why;
    }
    tree.folder = folder;
    tree.cgroup = f.base_cgroup + "/" + name;
    tree.folder_inode = inode_of(folder);
    std::lock_guard lock(f.made_mutex);
    f.made.insert(tree.cgroup);
    return "";
  }
  return "no free cgroup folder name in " + f.base->string();
}

}  // namespace

std::shared_ptr<TrackedTree> prepare() {
  auto tree = std::make_shared<TrackedTree>();
  std::string why = give_folder(*tree);
  if (why.empty()) return tree;
  use_subreaper(why);
  static std::atomic<uint64_t> next_mark{0};
  tree->mark = own_mark_prefix() + std::to_string(next_mark.fetch_add(1));
  return tree;
}

std::unique_lock<std::mutex> hold_spawns() { return std::unique_lock(spawned().mutex); }

void note_spawned(pid_t pid) { spawned().pids.insert(pid); }

void note_reaped(pid_t pid) {
  Spawned& s = spawned();
  std::lock_guard lock(s.mutex);
  s.pids.erase(pid);
}

void attach(const std::shared_ptr<TrackedTree>& tree, pid_t root, int join_error) {
  tree->join.reset();
  if (tree->folder && join_error != 0) {
    // This child has no mark: it is followed through its group, its
    // sessions and its parents (it reaps its own orphans); the children
    // after it carry one.
    folders().joins_refused.store(true);
    use_subreaper("join a cgroup folder of our own: " + core::os_error(join_error));
    (void)::rmdir(tree->folder->c_str());
    tree->folder.reset();
    tree->cgroup.clear();
  }
  tree->root = root;
  if (auto st = read_process_stat(root)) tree->root_start = st->start_time;
  if (!tree->folder) tree->leaders.emplace(root, tree->root_start);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.trees[root] = tree;
}

void walk_trees_for_tests(bool on) { walk_only_for_tests.store(on); }

void reopen_freezes_for_tests() { frozen_trees().closed.store(false); }

}  // namespace tree_detail

}  // namespace proc
