#include "core/process_tree_freeze.hpp"

#include <dirent.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process_tree.hpp"
#include "core/process_tree_internal.hpp"
#include "core/text.hpp"

namespace proc {

using namespace tree_internal;

namespace {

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

// A note of a tree's freeze in the state folder: one file a tree, in the
// folder of its kind, named by the tree's root.
std::optional<fs::path> freeze_note(std::string_view kind, pid_t root, uint64_t root_start) {
  auto dir = files::app_state_dir();
  if (!dir) return std::nullopt;
  return *dir / kind / (std::to_string(root) + "-" + std::to_string(root_start));
}

// Where a freeze notes what it stops by signal, before the signal, for a
// later run of this program to continue when this one dies before its thaw:
// a line a process ("<boot> <run> <pid> <start time>", the run being the
// prefix of its marks).
std::optional<fs::path> stops_file(pid_t root, uint64_t root_start) {
  return freeze_note("stopped-processes", root, root_start);
}

// Where a freeze of a tree folder notes the run that holds it ("<boot>
// <run>"), before the folder freezes: another run that adopts the tree
// meanwhile leaves the folder frozen while that run lives.
std::optional<fs::path> folder_freeze_file(pid_t root, uint64_t root_start) {
  return freeze_note("frozen-folders", root, root_start);
}

void note_folder_freeze(const TrackedTree& tree) {
  auto file = folder_freeze_file(tree.root, tree.root_start);
  if (!file || !files::create_private_dirs(file->parent_path())) return;
  (void)files::write_private_nofollow(*file, this_boot() + " " + own_mark_prefix() + "\n");
}

void note_stops(const TrackedTree& tree, const std::vector<std::pair<pid_t, uint64_t>>& stopping) {
  if (stopping.empty()) return;
  auto file = stops_file(tree.root, tree.root_start);
  if (!file || !files::create_private_dirs(file->parent_path())) return;
  std::string lines;
  for (const auto& [pid, start] : stopping)
    lines += this_boot() + " " + own_mark_prefix() + " " + std::to_string(pid) + " " + std::to_string(start) + "\n";
  (void)files::append_private(*file, lines);
}

template <class T>
bool whole_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether the run a mark prefix ("<pid>.<start time>.") names still runs.
bool run_lives(std::string_view prefix) {
  if (prefix.ends_with('.')) prefix.remove_suffix(1);
  const auto run = run_named(prefix);
  return run && run->start && run_may_run(*run);
}

// Whether the run that a folder's freeze note names still runs.
bool folder_freeze_holder_lives(const fs::path& file) {
  const std::string noted = files::read_regular(file, 4096).value_or("");
  const auto fields = text::split_whitespace(noted);
  return fields.size() == 2 && fields[0] == this_boot() && run_lives(fields[1]);
}

// Continues what a freeze of a run that has ended noted in `file` (of this
// boot, and still the processes it stopped), and forgets the file. A file of
// this run, or of a run that still runs, is its freeze's own.
void continue_noted_stops(const fs::path& file) {
  auto noted = files::read_regular(file, 1 << 20);
  if (!noted) return;
  std::vector<std::pair<pid_t, uint64_t>> stopped;
  for (std::string_view line : text::split(*noted, '\n')) {
    const auto fields = text::split_whitespace(line);
    if (fields.size() != 4 || fields[0] != this_boot()) continue;
    if (fields[1] == own_mark_prefix() || run_lives(fields[1])) return;
    pid_t pid = 0;
    uint64_t start = 0;
    if (whole_number(fields[2], pid) && whole_number(fields[3], start)) stopped.emplace_back(pid, start);
  }
  for (const auto& [pid, start] : stopped) send_if_same(pid, start, SIGCONT);
  (void)::unlink(file.c_str());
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
  note_folder_freeze(tree);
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
      if (!census.inside.contains(pid) && !is_reaper(tree, pid, census.rows.at(pid)))
        now.emplace(std::make_pair(pid, census.rows.at(pid).start_time), look_at_threads(pid));
    bool all_held = true;
    std::vector<std::pair<pid_t, uint64_t>> stopping;
    for (const auto& [member, threads] : now) {
      all_held = all_held && held_still(member.first, threads, now, census.rows);
      if (!all_stopped(threads)) stopping.push_back(member);
    }
    // Noted before the signal: a process gone meanwhile is no longer
    // started at that time, and the thaw passes it by; and where a later
    // run continues it, should this one die before its thaw.
    note_stops(tree, stopping);
    for (const auto& [pid, start] : stopping) {
      tree.stopped.insert({pid, start});
      send_if_same(pid, start, SIGSTOP);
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
// processes the freeze stopped that are still the same processes. Only a
// freeze that stopped some noted them in a file.
void thaw_members(TrackedTree& tree) {
  if (tree.folder) {
    (void)write_control(*tree.folder / "cgroup.freeze", "0");
    if (auto file = folder_freeze_file(tree.root, tree.root_start)) (void)::unlink(file->c_str());
  }
  if (tree.stopped.empty()) return;
  for (const auto& [pid, start] : tree.stopped) send_if_same(pid, start, SIGCONT);
  tree.stopped.clear();
  if (auto file = stops_file(tree.root, tree.root_start)) (void)::unlink(file->c_str());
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

}  // namespace

// Whether a freeze of this run holds the tree folder of this cgroup path.
bool tree_internal::frozen_here(const std::string& cgroup) {
  FrozenTrees& frozen = frozen_trees();
  std::lock_guard lock(frozen.mutex);
  return std::ranges::any_of(frozen.trees, [&](const auto& entry) { return entry.second->cgroup == cgroup; });
}

void tree_internal::thaw_folder_left_frozen(const TrackedTree& tree) {
  const fs::path control = *tree.folder / "cgroup.freeze";
  if (!read_small(control).value_or("").starts_with('1') || frozen_here(tree.cgroup)) return;
  const auto file = folder_freeze_file(tree.root, tree.root_start);
  if (file && folder_freeze_holder_lives(*file)) return;
  (void)write_control(control, "0");
  if (file) (void)::unlink(file->c_str());
}

void tree_internal::continue_stops_of_ended_runs(pid_t root, uint64_t root_start) {
  if (auto file = stops_file(root, root_start)) continue_noted_stops(*file);
}

void tree_internal::continue_all_stops_of_ended_runs() {
  auto some = stops_file(0, 0);
  if (!some) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(some->parent_path(), ec)) continue_noted_stops(entry.path());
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

namespace tree_detail {

void reopen_freezes_for_tests() { frozen_trees().closed.store(false); }

}  // namespace tree_detail

}  // namespace proc
