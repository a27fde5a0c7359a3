#include "core/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/process_tree_internal.hpp"
#include "core/text.hpp"
#include "core/tree_reaper.hpp"

namespace proc {

namespace tree_internal {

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
// A walked tree's root has been our own child, with no reaper between.
std::atomic<bool> walked_roots_are_ours{false};

bool reaps_orphans() { return subreaper.load(); }

// Reaps a child of ours that the spawn layer did not start: a descendant of
// one of its children whose parent ended before it (we are their reaper).
void reap_orphan(pid_t pid) {
  Spawned& s = spawned();
  std::lock_guard lock(s.mutex);
  if (s.pids.contains(pid)) return;
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
}

// Orphans that ended on their own, outside every group we started (those in
// our own group are the toolkit's children, which it reaps itself), are
// reaped. When a live orphan has come to us since the last look, the census
// of every walked tree is taken, while the newcomer may still carry its
// tree's mark. Only the reaper thread calls it. Where /proc lists children,
// only ours are looked at, so that a program at rest reads no table.
std::atomic<uint64_t> orphan_looks{0};

void look_after_orphans() {
  static auto* known = new std::set<std::pair<pid_t, uint64_t>>;
  const pid_t self = ::getpid(), own_group = ::getpgrp();
  const ProcessRows rows = children_listed() ? rows_of(unspawned_children()) : process_table();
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
  orphan_looks.fetch_add(1);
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

// This run of the program: "<pid>.<start time>" (our start time tells it
// from an earlier run under the same number).
const std::string& this_run() {
  static const std::string* run =
      new std::string(std::to_string(::getpid()) + "." +
                      std::to_string(read_process_stat(::getpid()).value_or(ProcessStat{}).start_time));
  return *run;
}

// The marks of this run's trees begin with it: "<pid>.<start time>.".
const std::string& own_mark_prefix() {
  static const std::string* prefix = new std::string(this_run() + ".");
  return *prefix;
}

std::optional<RunName> run_named(std::string_view text) {
  const size_t dot = text.find('.');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = text.substr(0, dot);
  if (!digits(pid)) return std::nullopt;
  const long long number = std::strtoll(std::string(pid).c_str(), nullptr, 10);
  if (number <= 0 || number > INT32_MAX) return std::nullopt;
  RunName run;
  run.pid = static_cast<pid_t>(number);
  if (dot == std::string_view::npos) return run;
  const std::string_view start = text.substr(dot + 1);
  if (!digits(start)) return std::nullopt;
  run.start = std::strtoull(std::string(start).c_str(), nullptr, 10);
  return run;
}

bool run_may_run(const RunName& run) {
  if (!run.start) return run.pid != ::getpid() && pid_alive(run.pid);
  const auto st = read_process_stat(run.pid);
  return st && st->start_time == *run.start && !is_dead(*st);
}

// The run that made a folder of tree folders, from its name:
// "tessivar-<pid>.<start time>", or "tessivar-<pid>" as earlier builds named
// it (without a start time, which could not tell two runs of one number
// apart).
std::optional<RunName> container_owner(std::string_view name) {
  const std::string_view prefix = kContainerPrefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  return run_named(name.substr(prefix.size()));
}

// Whether the run that made the folder of this name may still be running.
bool owner_runs(std::string_view name) {
  const auto owner = container_owner(name);
  return owner && run_may_run(*owner);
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
// removing them: what their trees that end with the program still hold is
// killed (that run died before it could), and the empty folders go; folders
// of trees that may outlive the program and still hold processes stay (but
// are never taken by a later run: see make_container).
void sweep_stale_containers(const fs::path& own) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(own, ec)) {
    std::string name = entry.path().filename().string();
    if (!container_owner(name) || owner_runs(name)) continue;
    std::error_code inner;
    for (const auto& leaf : fs::directory_iterator(entry.path(), inner)) {
      if (!leaf.is_directory(inner)) continue;
      if (leaf.path().filename().string().starts_with(kEndsWithProgramLeaf) &&
          write_control(leaf.path() / "cgroup.kill", "1") == 0)
        for (int i = 0; i < 200 && folder_populated(leaf.path()); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)::rmdir(leaf.path().c_str());
    }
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
  // Named by this run, and never one that exists: a folder of that name is
  // not ours, and sharing it would let a stop of one tree reach another's.
  std::string name = kContainerPrefix + this_run();
  fs::path base = own->first / name;
  if (::mkdir(base.c_str(), 0755) != 0) {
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

thread_local uint64_t table_reads = 0;
std::atomic<uint64_t> table_reads_here{0};

// Tests: how long a read of the table waits between listing the processes
// and reading their rows.
std::atomic<int64_t> table_pause_ms{0};

// The listing comes first and each row is read after it, as readdir does
// anyway (it lists a whole batch at once): a process that starts after the
// listing is missing, and one listed may have ended by its row.
ProcessRows process_table() {
  ++table_reads;
  table_reads_here.fetch_add(1);
  ProcessRows rows;
  std::vector<pid_t> listed;
  DIR* dir = ::opendir("/proc");
  if (!dir) return rows;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
      listed.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  ::closedir(dir);
  if (const int64_t pause = table_pause_ms.load(); pause > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  for (pid_t pid : listed)
    if (auto st = read_process_stat(pid)) rows.emplace(pid, *st);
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

namespace {

// Adds the numbers a children file of /proc lists ("12 34 ").
void add_listed_children(const std::string& file, std::vector<pid_t>& into) {
  const std::string listed = read_small(file).value_or("");
  for (std::string_view word : text::split_whitespace(listed)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
    if (ec == std::errc() && end == word.data() + word.size() && pid > 0) into.push_back(pid);
  }
}

}  // namespace

bool children_listed() {
  static const bool listed =
      ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), R_OK) == 0;
  return listed;
}

// Each thread lists the children it started itself (and those given to it as
// the reaper of orphans), so a process of several threads is read thread by
// thread.
std::vector<pid_t> children_of(pid_t pid, long threads) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  if (threads <= 1) {
    add_listed_children(tasks + std::to_string(pid) + "/children", out);
    return out;
  }
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') add_listed_children(tasks + e->d_name + "/children", out);
  ::closedir(dir);
  return out;
}

// The kernel gives an orphan to the first thread of its reaper that still
// runs: our main thread, unless it has ended. A walked root that is our own
// child (no reaper stands between) may also hand one up to the thread that
// started it (CLONE_PARENT): then every thread is looked at.
std::set<pid_t> unspawned_children() {
  const pid_t self = ::getpid();
  const auto main = read_process_stat(self);
  const bool main_only = main && !is_dead(*main) && !walked_roots_are_ours.load();
  const std::vector<pid_t> children = children_of(self, main_only ? 1 : std::max(2L, main ? main->threads : 2L));
  Spawned& s = spawned();
  std::lock_guard lock(s.mutex);
  std::set<pid_t> out;
  for (pid_t pid : children)
    if (!s.pids.contains(pid)) out.insert(pid);
  return out;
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

std::shared_ptr<TrackedTree> registered_tree(pid_t root) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.trees.find(root);
  return it == r.trees.end() ? nullptr : it->second.lock();
}

// Whether a cgroup path names a tree folder of this program:
// ".../tessivar-<pid>.<start time>/t<n>", or ".../tessivar-<pid>/t<n>" as
// earlier builds named them.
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
  return parts.size() >= 2 && parts.back().starts_with('t') && digits(parts.back().substr(1)) &&
         container_owner(parts[parts.size() - 2]).has_value();
}

}  // namespace tree_internal

using namespace tree_internal;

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
  if (!owner_runs(parent)) (void)::rmdir(folder->parent_path().c_str());
}

std::string tree_folders_unavailable() {
  Folders& f = folders();
  std::call_once(f.once, make_container);
  return f.base ? std::string() : f.why_not;
}

void settle_ended_runs() {
  (void)tree_folders_unavailable();
  continue_all_stops_of_ended_runs();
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

// A folder for the tree, or why none: "t<n>" for a tree that may outlive
// this program, "e<n>" for one that ends with it (which the next start ends
// when this run dies without ending it).
std::string give_folder(TrackedTree& tree, bool ends_with_program) {
  Folders& f = folders();
  if (walk_only_for_tests.load()) return "cgroup folders are off in this test";
  if (f.joins_refused.load()) return "a child could not join a cgroup folder of ours";
  std::string why = tree_folders_unavailable();
  if (!why.empty()) return why;
  // This run's folder holds only what this run made: a name that exists
  // was made by another, and is never shared.
  std::string name =
      (ends_with_program ? kEndsWithProgramLeaf : kOutlivesProgramLeaf) + std::to_string(f.next.fetch_add(1));
  fs::path folder = *f.base / name;
  if (::mkdir(folder.c_str(), 0755) != 0)
    return "make a cgroup folder in " + f.base->string() + ": " + core::last_os_error();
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

}  // namespace

std::shared_ptr<TrackedTree> prepare(bool ends_with_program) {
  auto tree = std::make_shared<TrackedTree>();
  std::string why = give_folder(*tree, ends_with_program);
  if (why.empty()) return tree;
  use_subreaper(why);
  static std::once_flag no_reaper;
  if (!reaper_program())
    std::call_once(no_reaper, [] {
      diag::line("process", "a walked child is made the reaper of its own orphans, which it may undo",
                 std::string("no ") + reaper_protocol::kProgramName + " beside this program");
    });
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
  if (!tree->folder && tree->reaper <= 0) walked_roots_are_ours.store(true);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.trees[root] = tree;
}

void walk_trees_for_tests(bool on) { walk_only_for_tests.store(on); }

void pause_table_reads_for_tests(std::chrono::milliseconds pause) { table_pause_ms.store(pause.count()); }

uint64_t table_reads_on_this_thread() { return table_reads; }

uint64_t table_reads_in_this_process() { return table_reads_here.load(); }

uint64_t looks_at_orphans() { return orphan_looks.load(); }

}  // namespace tree_detail

}  // namespace proc
