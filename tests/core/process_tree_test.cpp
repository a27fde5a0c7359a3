// Children spawned with every descendant tracked: started exactly like the
// others, and reachable with everything they start.
#include "core/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/tree_reaper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::cgroup_folder;
using testing_support::process_paused;
using testing_support::sleeps_named;
using testing_support::unique_sleep_mark;

// Its arguments, environment, folder, group, signal state, descriptors and
// input, as the child sees them.
constexpr const char* kSelfReport = R"sh(
printf '%s|' "$@"; echo
env | sort
pwd
[ "$(ps -o pgid= -p $$ | tr -d ' ')" = "$$" ] && echo leads its group
grep '^SigBlk' /proc/self/status
# The standard signals: posix_spawn leaves the C library's own two ignored.
echo ignored $(( 0x$(sed -n 's/^SigIgn:\t//p' /proc/self/status) & 0x7fffffff ))
ls /proc/self/fd
cat
exit 7
)sh";

std::string self_report(bool tracked, const fs::path& input) {
  proc::Command cmd("/bin/sh", {"-c", kSelfReport, "sh", "two words", "", "$HOME"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.set_env("ONLY", "this");
  cmd.cwd = testing_support::test_home();
  core::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  cmd.in = proc::Stdio::Fd;
  cmd.in_fd = in.get();
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.track_descendants = tracked;
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  auto child = proc::spawn(cmd);
  ::close(leaky);
  if (!child) return "spawn: " + child.error();
  auto out = proc::collect_output(*child, 10s);
  if (!out) return "collect failed";
  return out->out + out->err + out->status.describe();
}

// The process list of our own cgroup, where a test's escapee moves itself.
fs::path own_cgroup_procs() {
  return cgroup_folder(files::read_file("/proc/self/cgroup").value_or("")) / "cgroup.procs";
}

// The state letter of a process ('?' once it has gone).
char process_state(pid_t pid) { return proc::read_process_stat(pid).value_or(proc::ProcessStat{}).state; }

// Trees prepared while it lives are walked, as where no cgroup folder can be
// made.
struct WalkedTrees {
  explicit WalkedTrees(bool on = true) { proc::tree_detail::walk_trees_for_tests(on); }
  ~WalkedTrees() { proc::tree_detail::walk_trees_for_tests(false); }
};

// How long a freeze may take to be had: it answers as soon as it is, and a
// loaded machine (sanitizers, many tests at once) may take a while.
constexpr auto kFreezeLimit = 60s;

// What a freeze asked for after the thaw at the program's end answers.
constexpr const char* kEnding = "the program is ending; host Git does not pause agents now";

// What a freeze was refused with; empty when it was had (and let go since).
template <class T>
std::string refusal(const Result<T>& freeze) {
  return freeze ? std::string() : freeze.error();
}

// Freezes are had again when it goes (the thaw at the end refuses them for
// the rest of the process).
struct ReopensFreezes {
  ~ReopensFreezes() { proc::tree_detail::reopen_freezes_for_tests(); }
};

// Kills a tracked tree with everything in it when it goes, and reaps its root.
struct KillsTree {
  proc::Child& child;
  ~KillsTree() {
    proc::signal_tree(child.pid(), SIGKILL);
    (void)child.wait();
  }
};

// The report without the line of the tree's mark, and whether it had one.
std::pair<std::string, bool> without_mark(std::string report) {
  const std::string line = std::string("\n") + proc::kTreeMarkVariable + "=";
  size_t at = report.find(line);
  if (at == std::string::npos) return {report, false};
  report.erase(at, report.find('\n', at + 1) - at);
  return {report, true};
}

TEST(ProcessTree, TrackedChildrenStartExactlyLikeOthers) {
  fs::path input = testing_support::make_temp_dir("in") / "input";
  testing_support::write_text(input, "from the caller\n");
  std::string plain = self_report(false, input);
  EXPECT_NE(plain.find("leads its group\nSigBlk:\t0000000000000000\nignored 0\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("from the caller\nexit status: 7"), std::string::npos) << plain;
  EXPECT_EQ(without_mark(plain).second, false);
  // In a cgroup folder the child is started by other means; walked, it
  // carries its tree's mark and nothing else differs.
  if (proc::tree_folders_unavailable().empty()) {
    EXPECT_EQ(self_report(true, input), plain);
  }
  {
    WalkedTrees walked;
    EXPECT_EQ(without_mark(self_report(true, input)), std::make_pair(plain, true));
  }

  for (bool tracked : {false, true}) {
    proc::Command missing("no-such-program-anywhere");
    missing.track_descendants = tracked;
    EXPECT_EQ(proc::spawn(missing).error(), "No such file or directory (os error 2)") << tracked;
    proc::Command nowhere("/bin/true");
    nowhere.cwd = "/no/such/folder";
    nowhere.track_descendants = tracked;
    EXPECT_EQ(proc::spawn(nowhere).error(), "No such file or directory (os error 2)") << tracked;
  }
}

// Whether `done` comes true within 2,000 looks 10 ms apart (stretched as
// the test support stretches waits).
bool wait_for(const std::function<bool()>& done) {
  for (auto looks = testing_support::scaled_wait(20s) / 10ms; looks > 0; --looks) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A tracked child that runs `sh -c <script> <args>…`.
Result<proc::Child> spawn_tracked_sh(const std::string& script, const std::vector<std::string>& args) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  return proc::spawn(cmd);
}

// A tracked tree of two sleeps named `mark`: the root itself and a
// double-forked descendant in a session of its own, whose parent is gone
// before anyone looks.
Result<proc::Child> spawn_tree_with_orphan(const std::string& mark) {
  return spawn_tracked_sh("(setsid sleep $0 &); exec sleep $0", {mark});
}

// A tracked child that runs `sleep <mark>` and nothing else.
Result<proc::Child> spawn_tracked_sleep(const std::string& mark) {
  return spawn_tracked_sh("exec sleep \"$0\"", {mark});
}

// Each test starts that tree, walked or in cgroup folders as its parameter
// says, and finds both sleeps running; whatever is left of them is killed
// when it ends.
class ProcessTreeBoth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!walk && !proc::tree_folders_unavailable().empty())
      GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
    auto spawned = spawn_tree_with_orphan(mark);
    ASSERT_TRUE(spawned) << spawned.error();
    child.emplace(std::move(*spawned));
    ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));
  }
  void TearDown() override {
    for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
  }

  // The tree followed again from its record after a census, as by another
  // run of the program.
  std::shared_ptr<proc::TrackedTree> adopted_again() {
    const pid_t root = child->pid();
    const uint64_t start = proc::read_process_stat(root).value_or(proc::ProcessStat{}).start_time;
    EXPECT_TRUE(proc::signal_tree(root, 0));
    return proc::adopt_tree(root, start, *proc::tree_record(root));
  }

  const bool walk = GetParam();
  WalkedTrees walked{walk};
  const std::string mark = unique_sleep_mark();
  std::optional<proc::Child> child;
};

TEST_P(ProcessTreeBoth, ASignalReachesDescendantsThatLeftTheGroup) {
  auto folder = files::read_file("/proc/" + std::to_string(child->pid()) + "/cgroup");
  ASSERT_TRUE(folder);
  const pid_t orphan = sleeps_named(mark).at(sleeps_named(mark).at(0) == child->pid() ? 1 : 0);
  const uint64_t orphan_start = proc::read_process_stat(orphan).value_or(proc::ProcessStat{}).start_time;

  EXPECT_TRUE(proc::signal_tree(child->pid(), 0));
  EXPECT_TRUE(proc::signal_tree(child->pid(), SIGKILL));
  EXPECT_TRUE(wait_for([&] { return !proc::signal_tree(child->pid(), 0); }));
  EXPECT_TRUE(sleeps_named(mark).empty());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  if (walk) {
    // Its orphan was ours to reap: no zombie of it is left.
    EXPECT_TRUE(wait_for([&] {
      auto now = proc::read_process_stat(orphan);
      return !now || now->start_time != orphan_start;
    }));
    return;
  }

  // The tree goes with its handle, and its folder with it.
  fs::path dir = cgroup_folder(*folder);
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  pid_t root = child->pid();
  { proc::Child released = std::move(*child); }
  EXPECT_FALSE(proc::signal_tree(root, SIGKILL));
  EXPECT_FALSE(fs::exists(dir)) << dir;
  // Untracked: nothing is signalled.
  auto plain = proc::spawn(proc::Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(proc::signal_tree(plain->pid(), SIGKILL));
  EXPECT_TRUE(plain->kill());
  EXPECT_TRUE(plain->wait());
}

// A signal other than SIGKILL is sent process by process, to each one the
// tree's folder lists (or the walk finds).
TEST_P(ProcessTreeBoth, ATerminateSignalReachesEveryProcessOfTheTree) {
  EXPECT_TRUE(proc::signal_tree(child->pid(), SIGTERM));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
  EXPECT_EQ(child->wait()->signal(), SIGTERM);
}

// A tree that keeps changing: a counter that a member in a session of its
// own bumps every 10 ms, and a member that starts a new double-forked sleep
// named `mark` every 20 ms; its root sleeps, stopped by someone else before
// any freeze. Frozen, nothing moves; the tree runs again once its last
// freeze is thawed, and the root stays stopped.
TEST_P(ProcessTreeBoth, AFreezeHoldsEveryProcessOfTheTreeUntilItsLastThaw) {
  const fs::path counter = testing_support::make_temp_dir("freeze") / "counter";
  proc::Command cmd("/bin/sh",
                    {"-c",
                     "setsid sh -c 'i=0; while :; do i=$((i+1)); echo $i > \"$1\"; sleep 0.01; done' sh \"$1\" &"
                     " (while :; do (setsid sleep $0 &); sleep 0.02; done) & exec sleep $0",
                     mark, counter.string()});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto changing = proc::spawn(cmd);
  ASSERT_TRUE(changing) << changing.error();
  // Killed frozen, so that no sleep starts after the kill.
  struct KillTree {
    proc::Child& child;
    ~KillTree() {
      auto held = proc::freeze_tree(child.pid(), kFreezeLimit);
      proc::signal_tree(child.pid(), SIGKILL);
      (void)child.wait();
    }
  } kill_tree{*changing};
  auto count = [&] { return files::read_file(counter).value_or(""); };
  auto moves = [&] {
    const std::string before = count();
    const size_t sleeps = sleeps_named(mark).size();
    return wait_for([&] { return count() != before && sleeps_named(mark).size() > sleeps; });
  };
  auto still = [&] {
    const std::string before = count();
    const size_t sleeps = sleeps_named(mark).size();
    std::this_thread::sleep_for(300ms);
    return count() == before && sleeps_named(mark).size() == sleeps;
  };
  ASSERT_TRUE(moves());
  ASSERT_EQ(::kill(changing->pid(), SIGSTOP), 0);
  auto root_state = [&] { return process_state(changing->pid()); };
  ASSERT_TRUE(wait_for([&] { return root_state() == 'T'; }));

  auto first = proc::freeze_tree(changing->pid(), kFreezeLimit);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(still());
  auto second = proc::freeze_tree(changing->pid(), kFreezeLimit);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second);
  proc::thaw_tree(**first);
  EXPECT_TRUE(still()) << "one freeze is still held";
  second->reset();
  EXPECT_TRUE(moves());
  EXPECT_EQ(root_state(), 'T');

  // At exit every freeze ends, and no later one is had; a handle of it
  // dropped later ends no later freeze.
  auto third = proc::freeze_tree(changing->pid(), kFreezeLimit);
  ASSERT_TRUE(third) << third.error();
  ASSERT_TRUE(*third);
  EXPECT_TRUE(still());
  {
    ReopensFreezes reopens;
    proc::thaw_all_trees();
    EXPECT_TRUE(moves());
    EXPECT_EQ(refusal(proc::freeze_tree(changing->pid(), kFreezeLimit)), kEnding);
    EXPECT_TRUE(moves());
  }
  auto fourth = proc::freeze_tree(changing->pid(), kFreezeLimit);
  ASSERT_TRUE(fourth) << fourth.error();
  ASSERT_TRUE(*fourth);
  third->reset();
  EXPECT_TRUE(still());
  fourth->reset();
  EXPECT_TRUE(moves());
  EXPECT_EQ(root_state(), 'T');
}

// What an earlier run of the program leaves when it ends while a tree runs:
// the tree's double-forked sleep named `mark`, whose root has gone, in that
// run's cgroup folder (walked: carrying that run's mark), and the record
// that run kept of it. This run never takes a folder or mark of its own
// trees for another tree's, so the earlier run's are made here by hand: its
// folder of tree folders is named by a number no process has now (and a
// start time; by the number alone as an earlier build named it) and lies in
// a cgroup of its own, `scope`, as a run started elsewhere has it, where no
// sweep of a program of ours beside the test reaches it.
struct EarlierRun {
  pid_t root = 0;
  uint64_t root_start = 0;
  proc::TreeRecord record;
  fs::path folder;  // in a folder
  fs::path scope;
};

// With `orphan_through`, the orphan runs through that link to sleep, in a
// session of its own with an empty environment (walked, it keeps no mark).
Result<EarlierRun> leave_earlier_run(bool walk, const std::string& mark, bool earlier_build = false,
                                     const fs::path& orphan_through = {}) {
  // A number that no process has now: the earlier run's.
  auto ended = proc::spawn(proc::Command("/bin/true"));
  if (!ended) return fail(ended.error());
  const pid_t earlier = ended->pid();
  (void)ended->wait();
  EarlierRun run;
  run.record.boot = text::trim(files::read_file("/proc/sys/kernel/random/boot_id").value_or(""));
  if (walk) {
    run.record.mark = std::to_string(earlier) + ".1.0";
  } else {
    const std::string own = files::read_file("/proc/self/cgroup").value_or("");
    const size_t at = own.find("0::/");
    if (at == std::string::npos) return fail("no cgroup v2 of our own");
    std::string path = own.substr(at + 3, own.find('\n', at) - at - 3);
    if (path == "/") path.clear();
    const std::string scope = path + "/earlier-run-" + mark;
    run.record.cgroup = scope + "/tessivar-" + std::to_string(earlier) + (earlier_build ? "" : ".1") + "/t0";
    run.scope = cgroup_folder("0::" + scope + "\n");
    run.folder = cgroup_folder("0::" + run.record.cgroup + "\n");
    // Made afresh, each step: nothing of another test is taken.
    for (const fs::path& dir : {run.scope, run.folder.parent_path(), run.folder})
      if (::mkdir(dir.c_str(), 0755) != 0) return fail("make " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::stat(run.folder.c_str(), &st) != 0) return fail("stat " + run.folder.string());
    run.record.cgroup_inode = st.st_ino;
  }
  const std::string orphan = orphan_through.empty() ? "(setsid sleep \"$0\" &); " : "(\"$2\" named \"$3\" \"$0\" &); ";
  proc::Command cmd("/bin/sh",
                    {"-c", "[ -z \"$1\" ] || echo $$ > \"$1/cgroup.procs\" || exit 1; " + orphan + "exec sleep \"$0\"",
                     mark, run.folder.string(), TESSIVAR_TREE_LEAVER, orphan_through.string()});
  cmd.set_env("PATH", "/usr/bin:/bin");
  if (walk) cmd.set_env(proc::kTreeMarkVariable, run.record.mark);
  auto root = proc::spawn(cmd);
  if (!root) return fail(root.error());
  run.root = root->pid();
  run.root_start = proc::read_process_stat(run.root).value_or(proc::ProcessStat{}).start_time;
  const bool started = wait_for([&] { return sleeps_named(mark).size() == 2; });
  (void)root->kill();
  (void)root->wait();
  if (!started) return fail("the earlier run's tree did not start");
  const std::vector<int> left = sleeps_named(mark);
  if (left.size() != 1) return fail("the earlier run's root did not end alone");
  // Walked, the orphan leads a session of its own: the record keeps it.
  if (walk) run.record.members = {{left[0], proc::read_process_stat(left[0]).value_or(proc::ProcessStat{}).start_time}};
  return run;
}

// Ends what is left of an earlier run when it goes, its folders with it.
struct EndsEarlierRun {
  const std::string& mark;
  const Result<EarlierRun>& run;
  ~EndsEarlierRun() {
    for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
    if (!run || run->folder.empty()) return;
    wait_for([&] { return ::rmdir(run->folder.c_str()) == 0 || errno == ENOENT; });
    (void)::rmdir(run->folder.parent_path().c_str());
    (void)::rmdir(run->scope.c_str());
  }
};

// A tree recorded by an earlier run of the program is followed again from
// its record: after its root has gone, what the record names is still
// reached; a record never makes a folder of a cgroup that is not a tree
// folder, and one of another boot is not followed at all.
TEST_P(ProcessTreeBoth, AnAdoptedTreeIsReachedFromItsRecord) {
  const pid_t own_root = child->pid();
  const uint64_t own_start = proc::read_process_stat(own_root).value_or(proc::ProcessStat{}).start_time;
  ASSERT_TRUE(proc::signal_tree(own_root, 0));
  auto own = proc::tree_record(own_root);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->cgroup.empty(), walk) << own->cgroup;
  EXPECT_EQ(own->cgroup_inode == 0, walk);
  EXPECT_EQ(own->mark.empty(), !walk) << own->mark;
  // Walked, the reaper comes first, and the orphan leads a session of its
  // own; in a folder it stayed.
  EXPECT_EQ(own->members.size(), walk ? 2u : 0u);
  EXPECT_FALSE(own->boot.empty());
  proc::TreeRecord foreign = *own;
  foreign.boot = "another boot";
  EXPECT_EQ(proc::adopt_tree(own_root, own_start, foreign), nullptr);

  const std::string mark = unique_sleep_mark();
  auto run = leave_earlier_run(walk, mark);
  EndsEarlierRun ends{mark, run};
  ASSERT_TRUE(run) << run.error();
  const pid_t root = run->root;
  const uint64_t start = run->root_start;
  const proc::TreeRecord& record = run->record;
  auto bare = [](std::string cgroup) {
    proc::TreeRecord r;
    r.cgroup = std::move(cgroup);
    return r;
  };
  for (const proc::TreeRecord& bad :
       {bare("/"), bare("/user.slice"), bare(record.cgroup + "/.."), bare("/tessivar-1/../t0")})
    EXPECT_FALSE(proc::signal_tree(*proc::adopt_tree(root, start, bad), 0)) << bad.cgroup;
  if (walk) {
    // The mark alone finds it too; a record of an earlier build, which
    // cannot tell its boot, gives its members only.
    EXPECT_TRUE(proc::signal_tree(*proc::adopt_tree(root, start, {"", record.mark, {}, record.boot, 0}), 0));
    EXPECT_FALSE(proc::signal_tree(*proc::adopt_tree(root, start, {"", record.mark, {}, "", 0}), 0));
    EXPECT_TRUE(proc::signal_tree(*proc::adopt_tree(root, start, {"", record.mark, record.members, "", 0}), 0));
  } else {
    // A folder is followed only while it is the one recorded.
    proc::TreeRecord other = record;
    ++other.cgroup_inode;
    EXPECT_FALSE(proc::signal_tree(*proc::adopt_tree(root, start, other), 0));
    other.cgroup_inode = record.cgroup_inode;
    other.boot.clear();
    EXPECT_FALSE(proc::signal_tree(*proc::adopt_tree(root, start, other), 0));
  }

  auto adopted = proc::adopt_tree(root, start, record);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(proc::signal_tree(*adopted, 0));
  // It is paused as a tree of this run is; adopted once more meanwhile, its
  // folder stays frozen.
  const pid_t orphan = sleeps_named(mark).at(0);
  {
    auto frozen = proc::freeze_tree(adopted, kFreezeLimit);
    ASSERT_TRUE(frozen) << frozen.error();
    EXPECT_TRUE(process_paused(orphan));
    EXPECT_TRUE(proc::signal_tree(*proc::adopt_tree(root, start, record), 0));
    EXPECT_TRUE(process_paused(orphan));
  }
  EXPECT_TRUE(wait_for([&] { return !process_paused(orphan); }));
  if (!walk) {
    // A folder that a run ending in the middle of a freeze left frozen is
    // thawed by the adoption.
    const fs::path freeze = run->folder / "cgroup.freeze";
    testing_support::write_text(freeze, "1");
    ASSERT_TRUE(wait_for([&] { return process_paused(orphan); }));
    EXPECT_TRUE(proc::signal_tree(*proc::adopt_tree(root, start, record), 0));
    EXPECT_EQ(testing_support::read_text(freeze), "0\n");
    EXPECT_TRUE(wait_for([&] { return !process_paused(orphan); }));
  }
  EXPECT_TRUE(proc::signal_tree(*adopted, SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
  EXPECT_TRUE(wait_for([&] { return !proc::signal_tree(*adopted, 0); }));
  // Its folder goes with it, and so does the earlier run's, now empty.
  if (!walk) {
    adopted.reset();
    EXPECT_FALSE(fs::exists(run->folder.parent_path())) << run->folder;
    // A record that an earlier build wrote, its folder named by the number
    // alone, is followed as well.
    const std::string older_mark = unique_sleep_mark();
    auto older = leave_earlier_run(walk, older_mark, true);
    EndsEarlierRun ends_older{older_mark, older};
    ASSERT_TRUE(older) << older.error();
    EXPECT_TRUE(proc::signal_tree(*proc::adopt_tree(older->root, older->root_start, older->record), SIGKILL));
    EXPECT_TRUE(wait_for([&] { return sleeps_named(older_mark).empty(); }));
  }
}

// A recorded member that took the reaper's name, in a session of its own
// with an empty environment, is no reaper for that: a stop of the adopted
// tree ends it as any other member.
TEST(ProcessTree, ARecordedMemberNamedAsTheReaperEndsWithItsTree) {
  WalkedTrees walked;
  const fs::path link = testing_support::make_temp_dir("named") / proc::reaper_protocol::kProgramName;
  fs::create_symlink("/bin/sleep", link);
  const std::string mark = unique_sleep_mark();
  auto run = leave_earlier_run(true, mark, false, link);
  EndsEarlierRun ends{mark, run};
  ASSERT_TRUE(run) << run.error();
  const std::string member = std::to_string(run->record.members.at(0).first);
  ASSERT_EQ(text::trim(files::read_file("/proc/" + member + "/comm").value_or("")),
            proc::reaper_protocol::kProgramName);
  auto adopted = proc::adopt_tree(run->root, run->root_start, run->record);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(proc::signal_tree(*adopted, SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
}

// A record names a tree of this run, another task's: while the root runs
// its own folder and mark are taken, and once it has gone nothing, so a
// stop of the one never reaches the other.
TEST_P(ProcessTreeBoth, ARecordNeverReachesAnotherTreeOfThisRun) {
  const std::string other_mark = unique_sleep_mark();
  auto other = spawn_tracked_sleep(other_mark);
  ASSERT_TRUE(other) << other.error();
  KillsTree kill_other{*other};
  ASSERT_TRUE(wait_for([&] { return sleeps_named(other_mark).size() == 1; }));
  ASSERT_TRUE(proc::signal_tree(other->pid(), 0));
  proc::TreeRecord lying = *proc::tree_record(other->pid());
  ASSERT_FALSE(lying.cgroup.empty() && lying.mark.empty());

  const pid_t root = child->pid();
  const uint64_t start = proc::read_process_stat(root).value_or(proc::ProcessStat{}).start_time;
  auto adopted = proc::adopt_tree(root, start, lying);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(proc::signal_tree(*adopted, SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); })) << "its own tree ends";
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  adopted = proc::adopt_tree(root, start, lying);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(proc::signal_tree(*adopted, SIGKILL));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sleeps_named(other_mark).size(), 1u) << "the other tree runs on";
}

// The thaw at the program's end closes the door: a freeze under way then
// (held up here in its census) is waited for, and undone and refused as it
// ends; a freeze asked for after it is refused, and nothing stays paused.
TEST_P(ProcessTreeBoth, NoFreezeOutlivesTheThawAtTheEnd) {
  ReopensFreezes reopens;
  auto adopted = adopted_again();
  const std::vector<int> members = sleeps_named(mark);
  // Another tracked tree, to tell when the door has closed.
  const std::string probe_mark = unique_sleep_mark();
  proc::Command probe_cmd("/bin/sleep", {probe_mark});
  probe_cmd.track_descendants = true;
  auto probe = proc::spawn(probe_cmd);
  ASSERT_TRUE(probe) << probe.error();
  KillsTree kill_probe{*probe};

  std::unique_lock census(adopted->walk_mutex);
  std::future<Result<proc::TreeFreeze>> under_way;
  std::future<void> at_end;
  // Let go first whatever fails, so that the futures can end.
  struct LetsGo {
    std::unique_lock<std::mutex>& lock;
    ~LetsGo() {
      if (lock.owns_lock()) lock.unlock();
    }
  } lets_go{census};
  std::atomic<pid_t> freezing = 0;
  under_way = std::async(std::launch::async, [&] {
    freezing = ::gettid();
    return proc::freeze_tree(adopted, kFreezeLimit);
  });
  // The door closes only once the freeze waits in its census: in a folder
  // the freeze holds the folder first, and the door closing before that
  // would end it there.
  ASSERT_TRUE(
      wait_for([&] { return freezing != 0 && testing_support::thread_waits_for(freezing, adopted->walk_mutex); }));
  if (!walk) {
    EXPECT_TRUE(process_paused(members.at(0)));
  }
  at_end = std::async(std::launch::async, [] { proc::thaw_all_trees(); });
  ASSERT_TRUE(wait_for([&] { return !refusal(proc::freeze_tree(probe->pid(), kFreezeLimit)).empty(); }));
  EXPECT_EQ(refusal(proc::freeze_tree(probe->pid(), kFreezeLimit)), kEnding);
  EXPECT_EQ(at_end.wait_for(100ms), std::future_status::timeout) << "the freeze under way is waited for";
  census.unlock();
  EXPECT_EQ(refusal(under_way.get()), kEnding);
  at_end.get();
  EXPECT_EQ(refusal(proc::freeze_tree(adopted, kFreezeLimit)), kEnding);
  for (int pid : members) EXPECT_TRUE(wait_for([&] { return !process_paused(pid); })) << pid;
  EXPECT_FALSE(process_paused(probe->pid()));
}

// The forced end thaws every tree without waiting long for a lock that a
// stuck thread holds: a folder is thawed all the same, while what a census
// stopped by signal stays stopped until the lock is free.
TEST_P(ProcessTreeBoth, AThawWithinABoundPassesAStuckLockBy) {
  ReopensFreezes reopens;
  auto adopted = adopted_again();
  auto frozen = proc::freeze_tree(adopted, kFreezeLimit);
  ASSERT_TRUE(frozen) << frozen.error();
  const std::vector<int> members = sleeps_named(mark);
  for (int pid : members) EXPECT_TRUE(process_paused(pid)) << pid;

  // The lock is let go only when the test says so, or after a minute, so
  // that a thaw that waits for it fails the test rather than hanging it.
  std::promise<void> held, stuck_until;
  std::atomic<bool> let_go = false;
  std::thread stuck([&] {
    std::lock_guard lock(adopted->freeze_mutex);
    held.set_value();
    stuck_until.get_future().wait_for(60s);
    let_go = true;
  });
  held.get_future().wait();
  proc::thaw_all_trees_within(200ms);
  EXPECT_FALSE(let_go) << "the thaw waited for the stuck lock";
  if (walk) std::this_thread::sleep_for(300ms);
  for (int pid : members)
    EXPECT_TRUE(walk ? process_paused(pid) : wait_for([&] { return !process_paused(pid); })) << pid;
  stuck_until.set_value();
  stuck.join();

  proc::thaw_all_trees_within(200ms);
  for (int pid : members) EXPECT_TRUE(wait_for([&] { return !process_paused(pid); })) << pid;
}

INSTANTIATE_TEST_SUITE_P(Trees, ProcessTreeBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "InCgroupFolders"; });

TEST(ProcessTree, WithoutAFolderAWalkFindsWhatLeftTheGroupWhileItsParentRan) {
  WalkedTrees walked;
  const std::string mark = unique_sleep_mark();
  // A child in a session of its own, and one in the root's group.
  proc::Command cmd("/bin/sh", {"-c", "setsid sleep $0 & sleep $0 & exec sleep $0", mark});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 3; }));

  // Seen once below the root, the session's child is still reached after
  // the root has gone and it has a new parent.
  EXPECT_TRUE(proc::signal_tree(child->pid(), 0));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  EXPECT_TRUE(proc::signal_tree(child->pid(), 0));
  EXPECT_TRUE(proc::signal_tree(child->pid(), SIGKILL));
  // Gone once the system has ended them all.
  EXPECT_TRUE(wait_for([&] { return !proc::signal_tree(child->pid(), 0); }));
  EXPECT_TRUE(sleeps_named(mark).empty());
}

TEST(ProcessTree, AFreezeThatCannotBeHadInTimeLetsTheTreeRunOn) {
  WalkedTrees walked;
  const fs::path counter = testing_support::make_temp_dir("freeze") / "counter";
  proc::Command cmd("/bin/sh", {"-c", "i=0; while :; do i=$((i+1)); echo $i > \"$0\"; done", counter.string()});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto busy = proc::spawn(cmd);
  ASSERT_TRUE(busy) << busy.error();
  testing_support::KillsLeftovers leftovers{{}, &*busy};
  ASSERT_TRUE(wait_for([&] { return fs::exists(counter); }));
  // Without time to see it stopped the freeze is undone: nothing stays stopped.
  auto frozen = proc::freeze_tree(busy->pid(), 0ms);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error(),
            "the processes of the tree of process " + std::to_string(busy->pid()) + " did not all stop in time");
  const std::string before = files::read_file(counter).value_or("");
  EXPECT_TRUE(wait_for([&] { return files::read_file(counter).value_or("") != before; }));
  EXPECT_NE(process_state(busy->pid()), 'T');

  // No tree for a child that is not tracked, nor for one already reaped.
  ASSERT_TRUE(busy->kill());
  ASSERT_TRUE(busy->wait());
  auto plain = proc::spawn(proc::Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(plain);
  auto untracked = proc::freeze_tree(plain->pid(), kFreezeLimit);
  ASSERT_TRUE(untracked);
  EXPECT_FALSE(*untracked);
  EXPECT_TRUE(plain->kill());
  EXPECT_TRUE(plain->wait());
}

// A freeze that cannot be had soon, of a member that something outside the
// tree keeps continuing, sees the thaw at the program's end at once: that
// thaw, which waits only a moment for it at the forced end, ends it.
TEST(ProcessTree, AFreezeUnderWayEndsAtOnceWithTheProgram) {
  WalkedTrees walked;
  ReopensFreezes reopens;
  const std::string mark = unique_sleep_mark();
  auto child = spawn_tracked_sleep(mark);
  ASSERT_TRUE(child) << child.error();
  KillsTree kill_tree{*child};
  const pid_t root = child->pid();
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 1; }));
  proc::Command waker_cmd("/bin/sh", {"-c", "while kill -CONT \"$0\" 2>/dev/null; do :; done", std::to_string(root)});
  waker_cmd.set_env("PATH", "/usr/bin:/bin");
  auto waker = proc::spawn(waker_cmd);
  ASSERT_TRUE(waker) << waker.error();
  testing_support::KillsLeftovers ends_waker{{}, &*waker};

  auto adopted = proc::adopt_tree(root, proc::read_process_stat(root).value_or(proc::ProcessStat{}).start_time,
                                  *proc::tree_record(root));
  ASSERT_TRUE(adopted);
  auto under_way = std::async(std::launch::async, [&] { return proc::freeze_tree(adopted, 60s); });
  ASSERT_TRUE(wait_for([&] {
    if (!adopted->freeze_mutex.try_lock()) return true;
    adopted->freeze_mutex.unlock();
    return false;
  }));
  std::this_thread::sleep_for(100ms);
  proc::thaw_all_trees_within(1s);
  ASSERT_EQ(under_way.wait_for(30s), std::future_status::ready);
  // Refused; or had, where the waker did not run for a while, and thawed.
  const std::string answer = refusal(under_way.get());
  EXPECT_TRUE(answer == kEnding || answer.empty()) << answer;
  (void)waker->kill();
  (void)waker->wait();
  EXPECT_TRUE(wait_for([&] { return !process_paused(root); }));
}

// A process beside a child that keeps itself stopped and shares its memory,
// the shape of a vfork parent, which waits in an uninterruptible system call
// again and again and writes after each: once a freeze has answered, it
// writes nothing until the thaw.
TEST(ProcessTree, AFreezeHoldsAProcessBesideAStoppedChildSharingItsMemory) {
  WalkedTrees walked;
  const fs::path counter = testing_support::make_temp_dir("freeze") / "counter";
  proc::Command cmd(TESSIVAR_SHARED_MEMORY_PARENT, {"clone", counter.string()});
  cmd.track_descendants = true;
  auto parent = proc::spawn(cmd);
  ASSERT_TRUE(parent) << parent.error();
  KillsTree kill_tree{*parent};
  auto count = [&] { return files::read_file(counter).value_or(""); };
  auto moves = [&] {
    const std::string before = count();
    return wait_for([&] { return count() != before; });
  };
  ASSERT_TRUE(moves());
  for (int round = 0; round < 5; ++round) {
    auto frozen = proc::freeze_tree(parent->pid(), kFreezeLimit);
    ASSERT_TRUE(frozen) << frozen.error();
    ASSERT_TRUE(*frozen);
    const std::string held = count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(), held) << "round " << round;
    frozen->reset();
    EXPECT_TRUE(moves()) << "round " << round;
  }
}

// A real vfork parent cannot return before its child execs or ends: with the
// child stopped it is paused as it is, and after the thaw it goes on.
TEST(ProcessTree, AFreezeHoldsAVforkParentWhoseChildWaitsBeforeItsExec) {
  WalkedTrees walked;
  proc::Command cmd(TESSIVAR_SHARED_MEMORY_PARENT, {"vfork"});
  cmd.track_descendants = true;
  auto parent = proc::spawn(cmd);
  ASSERT_TRUE(parent) << parent.error();
  KillsTree kill_tree{*parent};
  const pid_t root = parent->pid();
  pid_t child = 0;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [pid, start] : proc::tree_members(root))
      if (pid != root) child = pid;
    return child != 0 && process_state(root) == 'D' && process_state(child) == 'S';
  }));
  for (int round = 0; round < 3; ++round) {
    {
      auto frozen = proc::freeze_tree(root, kFreezeLimit);
      ASSERT_TRUE(frozen) << frozen.error();
      ASSERT_TRUE(*frozen);
      EXPECT_EQ(process_state(child), 'T');
      EXPECT_EQ(process_state(root), 'D');
    }
    EXPECT_TRUE(wait_for([&] { return process_state(child) == 'S'; })) << "round " << round;
  }
  // Nothing of the freeze is left pending: once its child ends, the parent
  // returns and ends too.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  // (A zombie, or reaped already by the reaper between us and the tree.)
  EXPECT_TRUE(wait_for([&] { return process_state(root) == 'Z' || process_state(root) == '?'; }))
      << process_state(root);
  EXPECT_EQ(parent->wait()->code(), std::optional<int>(0));
}

// A walked root that hands a child up to us (CLONE_PARENT), or clears the
// reaper bit it was started with before a child lets its own go, keeps
// running: those children, in sessions of their own with an empty
// environment, are ended with its tree all the same.
TEST(ProcessTree, AWalkedRootCannotHandItsChildrenOutOfReach) {
  WalkedTrees walked;
  for (const char* shape : {"clone-parent", "clear-subreaper"}) {
    SCOPED_TRACE(shape);
    const std::string mark = unique_sleep_mark();
    proc::Command cmd(TESSIVAR_TREE_LEAVER, {shape, mark});
    cmd.track_descendants = true;
    auto root = proc::spawn(cmd);
    ASSERT_TRUE(root) << root.error();
    testing_support::KillsLeftovers leftovers{{mark}, &*root};
    ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));
    EXPECT_TRUE(proc::signal_tree(root->pid(), SIGKILL));
    EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); })) << sleeps_named(mark).size() << " left";
    EXPECT_EQ(root->wait()->signal(), SIGKILL);
  }
}

// Orphans that end below a walked root that never waits for them are
// reaped while it runs, rather than kept as zombies until it ends.
TEST(ProcessTree, AWalkedRootThatNeverReapsKeepsNoZombies) {
  WalkedTrees walked;
  const std::string mark = unique_sleep_mark();
  proc::Command cmd(TESSIVAR_TREE_LEAVER, {"orphans", "100", mark});
  cmd.track_descendants = true;
  auto root = proc::spawn(cmd);
  ASSERT_TRUE(root) << root.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*root};
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 1; }));
  const pid_t parent = proc::read_process_stat(root->pid()).value_or(proc::ProcessStat{}).ppid;
  // The children of the root and of its parent (us, or what stands between)
  // but the root, the zombies among them or the others.
  auto children = [&](bool zombies) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == root->pid()) continue;
      auto st = proc::read_process_stat(std::stoi(name));
      count += st && (st->state == 'Z') == zombies && (st->ppid == root->pid() || st->ppid == parent);
    }
    return count;
  };
  // Every orphan has ended, however slowly a loaded machine runs them.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (children(false) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(children(false), 0) << "orphans still running";
  EXPECT_TRUE(wait_for([&] { return children(true) <= 5; })) << children(true) << " zombies";
}

// A walked root that stops its reaper and then exits ends as any other root:
// its status comes back to proc::run and to its handle's wait.
TEST(ProcessTree, AWalkedRootThatStopsItsReaperAndExitsIsSeenToEnd) {
  WalkedTrees walked;
  proc::Command cmd("/bin/sh",
                    {"-c", "[ \"$(cat /proc/$PPID/comm)\" = tessivar-reaper ] || exit 65; kill -STOP $PPID; exit 3"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto ran = proc::run(cmd, testing_support::scaled_wait(30s));
  ASSERT_TRUE(ran) << "no status";
  EXPECT_EQ(ran->status.describe(), "exit status: 3");
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto waited = child->wait();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->describe(), "exit status: 3");
}

// A child that stops its reaper first thing, before the reaper has said
// that it started it: the spawn still learns of the start, and the wait
// sees the child's end. Many times, as the child must win that race.
TEST(ProcessTree, AWalkedRootThatStopsItsReaperAtOnceIsStillStarted) {
  WalkedTrees walked;
  auto runs = std::async(std::launch::async, [] {
    for (int i = 0; i < 200; ++i) {
      proc::Command cmd(TESSIVAR_TREE_LEAVER, {"stop-parent", "3"});
      cmd.track_descendants = true;
      auto ran = proc::run(cmd, testing_support::scaled_wait(30s));
      if (!ran) return "run " + std::to_string(i) + ": no status";
      if (ran->status.describe() != "exit status: 3") return "run " + std::to_string(i) + ": " + ran->status.describe();
    }
    return std::string();
  });
  if (runs.wait_for(testing_support::scaled_wait(120s)) != std::future_status::ready) {
    // A spawn that waits for ever cannot be joined: end here.
    ADD_FAILURE() << "a spawn waited for a reaper its child had stopped";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(runs.get(), "");
}

// A descendant that leaves its group, its session and its environment at
// once, from a parent that leaves at once too, stays below its walked root;
// seen by a census, it is reached after the root has gone as well.
TEST(ProcessTree, AWalkKeepsWhatClearedItsEnvironment) {
  WalkedTrees walked;
  const std::string mark = unique_sleep_mark();
  proc::Command cmd("/bin/sh", {"-c", "(setsid env -i sleep $0 &); exec sleep $0", mark});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));
  const auto sleeps = sleeps_named(mark);
  const pid_t cleared = sleeps.at(sleeps.at(0) == child->pid() ? 1 : 0);

  EXPECT_TRUE(proc::signal_tree(child->pid(), 0));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  EXPECT_EQ(sleeps_named(mark), std::vector<int>{cleared});
  // A freeze pauses it too, though no walk could tell it from another now.
  {
    auto frozen = proc::freeze_tree(child->pid(), kFreezeLimit);
    ASSERT_TRUE(frozen) << frozen.error();
    ASSERT_TRUE(*frozen);
    EXPECT_EQ(process_state(cleared), 'T');
  }
  EXPECT_TRUE(wait_for([&] { return process_state(cleared) == 'S'; }));
  EXPECT_TRUE(proc::signal_tree(child->pid(), SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
}

// Walked, neither a census at rest nor the look at our orphans reads the
// process table, however many processes the machine runs: the census finds
// the tree from what it knows, below its reaper and our orphans. What
// appears below is found so all the same: a descendant that leaves its
// group, its session and its environment at once is recorded, and reached
// after the root has gone.
TEST(ProcessTree, AWalkedTreeAtRestIsFoundWithoutTheTable) {
  WalkedTrees walked;
  const std::string mark = unique_sleep_mark();
  const fs::path go = testing_support::make_temp_dir("census") / "go";
  auto child =
      spawn_tracked_sh("while [ ! -e \"$1\" ]; do sleep 0.01; done; (setsid env -i sleep \"$0\" &); exec sleep \"$0\"",
                       {mark, go.string()});
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  const pid_t root = child->pid();
  const auto reads = [] { return proc::tree_detail::table_reads_in_this_process(); };
  const uint64_t before = reads();
  EXPECT_TRUE(proc::census_tree(root).live);
  testing_support::write_text(go, "");
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));
  const auto sleeps = sleeps_named(mark);
  const pid_t cleared = sleeps.at(sleeps.at(0) == root ? 1 : 0);
  EXPECT_TRUE(proc::census_tree(root).live);
  const uint64_t looks = proc::tree_detail::looks_at_orphans();
  ASSERT_TRUE(wait_for([&] { return proc::tree_detail::looks_at_orphans() >= looks + 2; }));
  EXPECT_EQ(reads(), before);
  auto record = proc::tree_record(root);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::ranges::any_of(record->members, [&](const auto& m) { return m.first == cleared; }));

  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  EXPECT_EQ(sleeps_named(mark), std::vector<int>{cleared});
  EXPECT_TRUE(proc::signal_tree(root, SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
}

// A census that waits for another takes the table as it is once its turn
// comes: a descendant that appeared meanwhile, and then lost every tie to
// the tree (its parent, group, session and environment), is still reached.
TEST(ProcessTree, ACensusThatWaitedKeepsWhatAppearedMeanwhile) {
  WalkedTrees walked;
  const std::string mark = unique_sleep_mark();
  const fs::path go = testing_support::make_temp_dir("census") / "go";
  proc::Command cmd("/bin/sh", {"-c",
                                "while [ ! -e \"$1\" ]; do sleep 0.01; done; (setsid env -i sleep \"$0\" &); "
                                "exec sleep \"$0\"",
                                mark, go.string()});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  const pid_t root = child->pid();
  ASSERT_TRUE(proc::signal_tree(root, 0));
  auto adopted = proc::adopt_tree(root, proc::read_process_stat(root).value_or(proc::ProcessStat{}).start_time,
                                  *proc::tree_record(root));
  ASSERT_TRUE(adopted);

  // Declared first, so that the lock is let go before the census is waited
  // for.
  std::future<bool> waiting;
  std::unique_lock other_census(adopted->walk_mutex);
  std::atomic<pid_t> census_thread = 0;
  waiting = std::async(std::launch::async, [&] {
    census_thread = ::gettid();
    return proc::signal_tree(*adopted, 0);
  });
  ASSERT_TRUE(wait_for(
      [&] { return census_thread != 0 && testing_support::thread_waits_for(census_thread, adopted->walk_mutex); }));
  testing_support::write_text(go, "");
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));
  other_census.unlock();
  EXPECT_TRUE(waiting.get());

  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  ASSERT_EQ(sleeps_named(mark).size(), 1u);
  EXPECT_TRUE(proc::signal_tree(*adopted, SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
}

// The census keeps a session of its own that left the folder: each of its
// processes is found by the census, recorded, and reached by a stop.
TEST(ProcessTree, AFolderCensusKeepsWhatMovedItselfOut) {
  if (!proc::tree_folders_unavailable().empty())
    GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
  const std::string mark = unique_sleep_mark();
  const fs::path dir = testing_support::make_temp_dir("escape");
  const fs::path own_procs = own_cgroup_procs();
  // Once told to, the escapee writes itself into our own cgroup, then starts
  // a sleep and becomes another.
  const std::string escapee =
      "echo $$ > \"$1/pid\"; while [ ! -e \"$1/go\" ]; do sleep 0.01; done; "
      "echo $$ > \"$2\"; sleep \"$0\" & exec sleep \"$0\"";
  proc::Command cmd("/bin/sh", {"-c", "setsid sh -c \"$3\" \"$0\" \"$1\" \"$2\" & exec sleep \"$0\"", mark,
                                dir.string(), own_procs.string(), escapee});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  ASSERT_TRUE(wait_for([&] { return !testing_support::read_text(dir / "pid").empty(); }));
  const pid_t moved = std::stoi(testing_support::read_text(dir / "pid"));

  EXPECT_TRUE(proc::census_tree(child->pid()).live);
  testing_support::write_text(dir / "go", "");
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 3; }));
  EXPECT_EQ(files::read_file("/proc/" + std::to_string(moved) + "/cgroup").value_or(""),
            files::read_file("/proc/self/cgroup").value_or(""));
  const auto members = proc::tree_members(child->pid());
  for (int pid : sleeps_named(mark))
    EXPECT_NE(std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == pid; }),
              members.end())
        << pid;
  auto record = proc::tree_record(child->pid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->members.size(), 2u);  // the escapee and its sleep, outside the folder
  // A freeze holds the folder and stops what left it.
  {
    auto frozen = proc::freeze_tree(child->pid(), kFreezeLimit);
    ASSERT_TRUE(frozen) << frozen.error();
    ASSERT_TRUE(*frozen);
    for (const auto& [pid, start] : record->members) EXPECT_EQ(process_state(pid), 'T') << pid;
  }
  for (const auto& [pid, start] : record->members)
    EXPECT_TRUE(wait_for([&] { return process_state(pid) == 'S'; })) << pid;

  EXPECT_TRUE(proc::signal_tree(child->pid(), SIGKILL));
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
  EXPECT_TRUE(wait_for([&] { return !proc::signal_tree(child->pid(), 0); }));
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

// Set in a run of this test binary that plays a later run of the program:
// the folder the test shares with it.
constexpr const char* kLaterRun = "TESSIVAR_TEST_LATER_RUN";

// A run never takes a folder of tree folders that exists: not one that an
// earlier run of its number left, which may still hold that run's processes
// (an earlier build named it by the number alone), nor one under its own
// name; its trees get folders of their own, or none. That earlier run's
// empty tree folders are swept, the one holding a process stays. The later
// run is this test binary run again, told when the earlier run's folders
// are in place; it reports where its first tracked child went.
TEST(ProcessTree, ARunNeverTakesAFolderThatExists) {
  if (const char* shared = std::getenv(kLaterRun)) {
    const fs::path dir = shared;
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "go"); }));
    auto child = spawn_tracked_sleep(unique_sleep_mark());
    ASSERT_TRUE(child) << child.error();
    KillsTree kill_tree{*child};
    testing_support::write_text(dir / "cgroup",
                                files::read_file("/proc/" + std::to_string(child->pid()) + "/cgroup").value_or(""));
    testing_support::write_text(dir / "why", proc::tree_folders_unavailable());
    return;
  }
  if (!proc::tree_folders_unavailable().empty())
    GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string own_line = files::read_file("/proc/self/cgroup").value_or("");
  const fs::path own = cgroup_folder(own_line);

  for (const bool own_name_exists : {false, true}) {
    SCOPED_TRACE(own_name_exists ? "its own name exists" : "an earlier run's folders exist");
    const fs::path dir = testing_support::make_temp_dir("later-run");
    proc::Command cmd(self, {"--gtest_filter=ProcessTree.ARunNeverTakesAFolderThatExists"});
    cmd.env = proc::current_env();
    cmd.set_env(kLaterRun, dir.string());
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    auto later = proc::spawn(cmd);
    ASSERT_TRUE(later) << later.error();
    const pid_t number = later->pid();
    const uint64_t start = proc::read_process_stat(number).value_or(proc::ProcessStat{}).start_time;

    // What the earlier run of that number left, and the later run's own
    // name, made before it starts its first tree; all of it goes at the end.
    const std::string stale_mark = unique_sleep_mark();
    const fs::path earlier = own / ("tessivar-" + std::to_string(number));
    const fs::path taken = own / ("tessivar-" + std::to_string(number) + "." + std::to_string(start));
    struct RemovesFolders {
      const std::string& mark;
      const fs::path& earlier;
      const fs::path& taken;
      ~RemovesFolders() {
        for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
        wait_for([&] { return ::rmdir((earlier / "t0").c_str()) == 0 || errno == ENOENT; });
        for (const fs::path& folder : {earlier / "t1", earlier, taken}) (void)::rmdir(folder.c_str());
      }
    } removes{stale_mark, earlier, taken};
    for (const fs::path& folder : {earlier, earlier / "t0", earlier / "t1"})
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
    proc::Command stale_cmd(
        "/bin/sh", {"-c", "echo $$ > \"$1/cgroup.procs\" && exec sleep \"$0\"", stale_mark, (earlier / "t0").string()});
    stale_cmd.set_env("PATH", "/usr/bin:/bin");
    auto stale = proc::spawn(stale_cmd);
    ASSERT_TRUE(stale) << stale.error();
    ASSERT_TRUE(wait_for([&] { return sleeps_named(stale_mark).size() == 1; }));
    if (own_name_exists) {
      ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0) << taken << ": " << std::strerror(errno);
    }

    testing_support::write_text(dir / "go", "");
    auto out = proc::collect_output(*later, 120s);
    ASSERT_TRUE(out) << "the later run did not finish";
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    const std::string cgroup = testing_support::read_text(dir / "cgroup");
    const std::string why = testing_support::read_text(dir / "why");
    if (own_name_exists) {
      EXPECT_EQ(cgroup, own_line) << "walked";
      EXPECT_NE(why.find("File exists"), std::string::npos) << why;
    } else {
      const fs::path folder = cgroup_folder(cgroup);
      EXPECT_NE(folder.parent_path(), earlier) << cgroup;
      EXPECT_EQ(folder.filename(), "t0") << cgroup;
      EXPECT_EQ(why, "");
    }
    // The earlier run's process runs on where it was.
    EXPECT_EQ(sleeps_named(stale_mark), std::vector<int>{stale->pid()});
    EXPECT_EQ(cgroup_folder(files::read_file("/proc/" + std::to_string(stale->pid()) + "/cgroup").value_or("")),
              earlier / "t0");
    EXPECT_FALSE(fs::exists(earlier / "t1"));
    (void)stale->kill();
    (void)stale->wait();
  }
}

// In a folder, a stop and a complete census read the whole process table
// only while it can add something: while the folder holds a process, or a
// process the census knows outside it is left (one that moved out, and what
// it starts then, never seen). Once the tree has ended, a stop reads none,
// however many processes the machine runs.
TEST(ProcessTree, AFolderCensusReadsTheTableOnlyWhileItCanFindSomething) {
  if (!proc::tree_folders_unavailable().empty())
    GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
  const std::string mark = unique_sleep_mark();
  const fs::path dir = testing_support::make_temp_dir("census");
  auto await = [](const std::string& file) { return "while [ ! -e \"$1/" + file + "\" ]; do sleep 0.01; done; "; };
  // The escapee moves itself into our own cgroup when told to, and starts
  // its sleeps when told again; the root leaves by itself when told to.
  const std::string escapee = "echo $$ > \"$1/pid\"; " + await("out") + "echo $$ > \"$2\"; : > \"$1/moved\"; " +
                              await("start") + "sleep \"$0\" & exec sleep \"$0\"";
  auto child = spawn_tracked_sh("setsid sh -c \"$3\" \"$0\" \"$1\" \"$2\" & " + await("end"),
                                {mark, dir.string(), own_cgroup_procs().string(), escapee});
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  const pid_t root = child->pid();
  const auto reads = [] { return proc::tree_detail::table_reads_on_this_thread(); };
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "pid"); }));

  // A probe looks at the folder and what was seen only.
  uint64_t before = reads();
  EXPECT_TRUE(proc::census_tree(root).live);
  EXPECT_EQ(reads(), before);
  testing_support::write_text(dir / "out", "");
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "moved"); }));
  testing_support::write_text(dir / "end", "");
  EXPECT_EQ(child->wait()->code(), std::optional<int>(0));
  testing_support::write_text(dir / "start", "");
  ASSERT_TRUE(wait_for([&] { return sleeps_named(mark).size() == 2; }));

  // The folder is empty, the escapee known: the stop reads the table and
  // reaches the sleep it started since.
  before = reads();
  EXPECT_TRUE(proc::signal_tree(root, SIGKILL));
  EXPECT_EQ(reads(), before + 1);
  EXPECT_TRUE(wait_for([&] { return sleeps_named(mark).empty(); }));
  EXPECT_TRUE(wait_for([&] { return !proc::signal_tree(root, 0); }));
  // Once no process is left, not even an ended one still holding the
  // escapee's session, a stop reads no table.
  const pid_t moved = std::stoi(testing_support::read_text(dir / "pid"));
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (auto st = proc::read_process_stat(std::stoi(name)); st && st->session == moved) return false;
    }
    return true;
  }));
  before = reads();
  EXPECT_FALSE(proc::signal_tree(root, SIGTERM));
  EXPECT_FALSE(proc::signal_tree(root, SIGKILL));
  EXPECT_TRUE(proc::tree_members(root).empty());
  EXPECT_EQ(reads(), before);
}

// A child bound by the reaper leads no group of this program's session (the
// reaper leads a session of its own, which the child stays in), and once its
// time is up it gets SIGTERM, whoever waits for it.
TEST(TimeBound, AChildOutlivingItsBoundGetsSigtermInASessionOfItsOwn) {
  proc::Command cmd("/bin/sh", {"-c", "ps -o sid= -p $$; trap 'echo term; exit 3' TERM; while :; do sleep 0.05; done"});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.out = proc::Stdio::Pipe;
  ASSERT_TRUE(proc::bound_by_reaper(cmd, 1));
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  const pid_t reaper = child->pid();
  auto out = proc::collect_output(*child, 60s);
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_EQ(out->status.code(), 3);
  const auto lines = text::split(out->out, '\n');
  ASSERT_GE(lines.size(), 2u) << out->out;
  EXPECT_EQ(std::string(text::trim(lines[0])), std::to_string(reaper));
  EXPECT_EQ(lines[1], "term");
}

}  // namespace
