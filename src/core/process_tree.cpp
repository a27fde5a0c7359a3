#include "core/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (sig == SIGKILL) {
      core::UniqueFd kill_file(::open((folder / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
      killed = kill_file && ::write(kill_file.get(), "1", 1) == 1;
    }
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
// its members lead, and what was seen before (its parent may have gone).
bool signal_walk(TrackedTree& tree, int sig) {
  std::map<pid_t, ProcessStat> rows = process_table();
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
    for (pid_t pid : members) tree.seen.insert({pid, rows[pid].start_time});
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
  std::shared_ptr<TrackedTree> tree;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.trees.find(root);
    if (it != r.trees.end()) tree = it->second.lock();
  }
  if (!tree) return false;
  return tree->folder ? signal_folder(*tree, sig) : signal_walk(*tree, sig);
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
