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

std::map<pid_t, ProcessStat> process_table();
bool is_dead(const ProcessStat& st);

// Orphans that ended on their own, outside every group we started (those in
// our own group are the toolkit's children, which it reaps itself).
void reap_ended_orphans() {
  const pid_t self = ::getpid(), own_group = ::getpgrp();
  for (const auto& [pid, st] : process_table())
    if (st.ppid == self && is_dead(st) && st.pgrp != own_group) reap_orphan(pid);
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
        reap_ended_orphans();
      }
    }).detach();
  });
}

// Whether the environment of `pid` holds the tree's mark.
bool carries_mark(pid_t pid, const std::string& mark) {
  auto env = files::read_regular("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!env) return false;
  std::string wanted = std::string(kTreeMarkVariable) + "=" + mark;
  std::string text = '\0' + *env;
  return text.find('\0' + wanted + '\0') != std::string::npos ||
         (text.ends_with(wanted) && text[text.size() - wanted.size() - 1] == '\0');
}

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

// The folder of our own cgroup in the v2 hierarchy and its path there.
std::optional<std::pair<fs::path, std::string>> own_cgroup_folder(std::string& why) {
  auto self = files::read_regular("/proc/self/cgroup", 1 << 16);
  if (!self) {
    why = "read /proc/self/cgroup: " + self.error();
    return std::nullopt;
  }
  std::optional<std::string> own;
  for (std::string_view line : text::split(*self, '\n'))
    if (line.starts_with("0::")) own = std::string(line.substr(3));
  if (!own || own->empty() || own->front() != '/') {
    why = "this process is in no cgroup v2";
    return std::nullopt;
  }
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
    if (root != "/" && !(own->starts_with(root) && (own->size() == root.size() || (*own)[root.size()] == '/')))
      continue;
    std::string below = root == "/" ? *own : own->substr(root.size());
    return std::make_pair(fs::path(point) / fs::path(below).relative_path(), *own);
  }
  why = "no cgroup v2 hierarchy is mounted";
  return std::nullopt;
}

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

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

bool signal_folder(const TrackedTree& tree, int sig) {
  const fs::path& folder = *tree.folder;
  // Looked at before the signal, which may empty the folder at once.
  const bool live = folder_populated(folder);
  if (live && sig != 0) {
    bool killed = false;
    if (sig == SIGKILL) killed = write_control(folder / "cgroup.kill", "1") == 0;
    if (!killed) {
      // Held here: the lines are views into it.
      const std::string procs = read_small(folder / "cgroup.procs").value_or("");
      for (std::string_view line : text::split(procs, '\n')) {
        pid_t pid = static_cast<pid_t>(std::strtol(std::string(line).c_str(), nullptr, 10));
        send_checked(pid, sig, [&](pid_t p) {
          auto groups = read_small("/proc/" + std::to_string(p) + "/cgroup");
          return groups && groups->find("0::" + tree.cgroup + "\n") != std::string::npos;
        });
      }
    }
  }
  return live;
}

std::map<pid_t, ProcessStat> process_table() {
  std::map<pid_t, ProcessStat> rows;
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

// Without a folder: the root and what is below it, the groups and sessions
// its members lead, and what was seen before (its parent may have gone),
// among the processes of `rows`; remembered for the next walk.
std::set<pid_t> walk_members(TrackedTree& tree, const std::map<pid_t, ProcessStat>& rows) {
  const pid_t self = ::getpid();
  // Our orphans that carry the tree's mark (a zombie's environment reads
  // empty: it was seen alive, or is in a group or session of the tree).
  std::set<pid_t> marked;
  if (subreaper.load() && !tree.mark.empty())
    for (const auto& [pid, st] : rows)
      if (st.ppid == self && pid != tree.root && carries_mark(pid, tree.mark)) marked.insert(pid);
  std::set<pid_t> members;
  {
    std::lock_guard lock(tree.walk_mutex);
    auto is_member_row = [&](pid_t pid, const ProcessStat& st) {
      if (pid == tree.root) return st.start_time == tree.root_start;
      if (tree.seen.contains({pid, st.start_time}) || marked.contains(pid)) return true;
      if (members.contains(st.ppid)) return true;
      return tree.leaders.contains(st.pgrp) || tree.leaders.contains(st.session);
    };
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& [pid, st] : rows) {
        if (members.contains(pid) || pid == ::getpid() || !is_member_row(pid, st)) continue;
        members.insert(pid);
        if (st.pgrp == pid || st.session == pid) tree.leaders.insert(pid);
        grew = true;
      }
    }
    tree.seen.clear();
    for (pid_t pid : members) tree.seen.insert({pid, rows.at(pid).start_time});
    // A group or session with no process left may get its number back.
    for (auto it = tree.leaders.begin(); it != tree.leaders.end();) {
      bool used = false;
      for (const auto& [pid, st] : rows)
        if (pid == *it || st.pgrp == *it || st.session == *it) {
          used = true;
          break;
        }
      it = used ? std::next(it) : tree.leaders.erase(it);
    }
  }
  return members;
}

bool signal_walk(TrackedTree& tree, int sig) {
  std::map<pid_t, ProcessStat> rows = process_table();
  const std::set<pid_t> members = walk_members(tree, rows);
  const pid_t self = ::getpid();
  bool live = false;
  for (pid_t pid : members) {
    const ProcessStat& st = rows[pid];
    if (is_dead(st)) {
      if (st.ppid == self && pid != tree.root) reap_orphan(pid);
      continue;
    }
    live = true;
    if (sig != 0)
      send_checked(pid, sig, [&](pid_t p) {
        auto now = read_process_stat(p);
        return now && now->start_time == st.start_time && !is_dead(*now);
      });
  }
  return live;
}

// --- Freezes ---

using FreezeClock = std::chrono::steady_clock;

// The trees frozen now, for thaw_all_trees.
struct FrozenTrees {
  std::mutex mutex;
  std::map<const TrackedTree*, std::shared_ptr<TrackedTree>> trees;
};
FrozenTrees& frozen_trees() {
  static auto* f = new FrozenTrees;
  return *f;
}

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
    if (FreezeClock::now() >= deadline) {
      (void)write_control(folder / "cgroup.freeze", "0");
      return fail("the processes of cgroup folder " + folder.string() + " did not freeze in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// One thread of a process as a freeze looks at it: its state and how often
// it has left a processor, which grows whenever it has run.
struct ThreadLook {
  pid_t tid = 0;
  char state = '?';
  uint64_t switches = 0;
  bool operator==(const ThreadLook&) const = default;
};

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
    threads.push_back(look);
  }
  ::closedir(d);
  std::ranges::sort(threads, {}, &ThreadLook::tid);
  return threads;
}

bool started_at(pid_t pid, uint64_t start) {
  auto now = read_process_stat(pid);
  return now && now->start_time == start;
}

bool all_stopped(const std::vector<ThreadLook>& threads) {
  return std::ranges::all_of(threads, [](const ThreadLook& t) { return paused_state(t.state); });
}

using Looks = std::map<std::pair<pid_t, uint64_t>, std::vector<ThreadLook>>;

// Whether a member runs nothing of its own now: every thread stopped, or all
// but one, which waits in vfork for a stopped child that still shares its
// memory. That child cannot go on to its exec, so the parent cannot return
// (the kernel's own freezer counts such a parent as frozen too); it stops,
// or is let go, with its child.
bool held_still(pid_t pid, const std::vector<ThreadLook>& threads, const Looks& members,
                const std::map<pid_t, ProcessStat>& rows) {
  const auto running = std::ranges::count_if(threads, [](const ThreadLook& t) { return !paused_state(t.state); });
  if (running == 0) return true;
  if (running > 1 || std::ranges::none_of(threads, [](const ThreadLook& t) { return t.state == 'D'; })) return false;
  for (const auto& [member, member_threads] : members)
    if (rows.at(member.first).ppid == pid && all_stopped(member_threads) &&
        ::syscall(SYS_kcmp, pid, member.first, KCMP_VM, 0, 0) == 0)
      return true;
  return false;
}

// Stops the walked tree: SIGSTOP to every member that is not held still,
// until two walks in a row find the same members, each held still and none
// switched since: no member ran between the two, so none could start another
// or let one go. A member found stopped by someone else is left as it is,
// and is not continued by the thaw.
Status freeze_walk(TrackedTree& tree, FreezeClock::time_point deadline) {
  std::optional<Looks> before;
  while (true) {
    const std::map<pid_t, ProcessStat> rows = process_table();
    Looks now;
    for (pid_t pid : walk_members(tree, rows))
      now.emplace(std::make_pair(pid, rows.at(pid).start_time), look_at_threads(pid));
    bool all_held = true;
    for (const auto& [member, threads] : now) {
      if (held_still(member.first, threads, now, rows)) continue;
      all_held = false;
      // Noted before the signal: a process gone meanwhile is no longer
      // started at that time, and the thaw passes it by.
      tree.stopped.insert(member);
      send_checked(member.first, SIGSTOP, [&](pid_t p) { return started_at(p, member.second); });
    }
    if (all_held && before == now) return {};
    before = all_held ? std::optional<Looks>(std::move(now)) : std::nullopt;
    if (FreezeClock::now() >= deadline)
      return fail("the processes of the tree of process " + std::to_string(tree.root) + " did not all stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void thaw_walk(TrackedTree& tree) {
  for (const auto& [pid, start] : tree.stopped)
    send_checked(pid, SIGCONT, [&](pid_t p) { return started_at(p, start); });
  tree.stopped.clear();
}

// Ends the tree's freeze; with its freeze_mutex held.
void release_freeze(TrackedTree& tree) {
  tree.freezes = 0;
  ++tree.freeze_number;
  if (tree.folder)
    (void)write_control(*tree.folder / "cgroup.freeze", "0");
  else
    thaw_walk(tree);
  FrozenTrees& frozen = frozen_trees();
  std::lock_guard lock(frozen.mutex);
  frozen.trees.erase(&tree);
}

// The tree of a tracked child whose handle is still held.
std::shared_ptr<TrackedTree> held_tree(pid_t root) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.trees.find(root);
  return it == r.trees.end() ? nullptr : it->second.lock();
}

}  // namespace

TrackedTree::~TrackedTree() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.trees.find(root);
    if (it != r.trees.end() && it->second.expired()) r.trees.erase(it);
  }
  if (folder) (void)::rmdir(folder->c_str());
}

bool signal_tree(pid_t root, int sig) {
  std::shared_ptr<TrackedTree> tree = held_tree(root);
  if (!tree) return false;
  return tree->folder ? signal_folder(*tree, sig) : signal_walk(*tree, sig);
}

Result<std::optional<TreeFreeze>> freeze_tree(pid_t root, std::chrono::milliseconds limit) {
  std::shared_ptr<TrackedTree> tree = held_tree(root);
  if (!tree) return std::optional<TreeFreeze>();
  std::lock_guard lock(tree->freeze_mutex);
  if (tree->freezes == 0) {
    const auto deadline = FreezeClock::now() + limit;
    if (Status frozen = tree->folder ? freeze_folder(*tree, deadline) : freeze_walk(*tree, deadline); !frozen) {
      if (!tree->folder) thaw_walk(*tree);
      return fail(frozen.error());
    }
    FrozenTrees& frozen = frozen_trees();
    std::lock_guard held(frozen.mutex);
    frozen.trees[tree.get()] = tree;
  }
  ++tree->freezes;
  return std::optional<TreeFreeze>(TreeFreeze(tree, tree->freeze_number));
}

void thaw_tree(TreeFreeze& freeze) {
  std::shared_ptr<TrackedTree> tree = std::move(freeze.tree_);
  if (!tree) return;
  std::lock_guard lock(tree->freeze_mutex);
  // A freeze that thaw_all_trees has ended already.
  if (freeze.number_ != tree->freeze_number) return;
  if (--tree->freezes == 0) release_freeze(*tree);
}

void thaw_all_trees() {
  std::vector<std::shared_ptr<TrackedTree>> trees;
  {
    FrozenTrees& frozen = frozen_trees();
    std::lock_guard lock(frozen.mutex);
    for (const auto& [key, tree] : frozen.trees) trees.push_back(tree);
  }
  for (const auto& tree : trees) {
    std::lock_guard lock(tree->freeze_mutex);
    if (tree->freezes > 0) release_freeze(*tree);
  }
}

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
  tree->mark = std::to_string(::getpid()) + "." + std::to_string(next_mark.fetch_add(1));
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
    // sessions and its parents; the children after it carry one.
    folders().joins_refused.store(true);
    use_subreaper("join a cgroup folder of our own: " + core::os_error(join_error));
    (void)::rmdir(tree->folder->c_str());
    tree->folder.reset();
  }
  tree->root = root;
  if (auto st = read_process_stat(root)) tree->root_start = st->start_time;
  if (!tree->folder) tree->leaders.insert(root);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.trees[root] = tree;
}

void walk_trees_for_tests(bool on) { walk_only_for_tests.store(on); }

}  // namespace tree_detail

}  // namespace proc
