#pragma once
// The one spawn layer: posix_spawn with an explicit argument vector and
// environment, its own process group, default signal dispositions, an empty
// signal mask and no inherited descriptors beyond the three standard ones.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/os.hpp"
#include "core/result.hpp"

namespace proc {

// Fd: the descriptor in the command's matching *_fd field, which the caller
// keeps owning (a file opened for the child's output, for instance).
enum class Stdio { Null, Pipe, Inherit, Fd };

using Env = std::vector<std::pair<std::string, std::string>>;

struct Command {
  // A path, or a bare name looked up in the PATH of `env` (ours when `env`
  // has none).
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; nothing is inherited.
  Env env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // The child leads a new process group (its group id is its pid).
  bool own_process_group = true;
  // The child leads a new session, and so a new process group: an end of
  // this program never reaches it through the kernel (a group of ours in our
  // session that this program's end leaves orphaned gets SIGHUP when one of
  // its members is stopped), nor does a hang-up of our terminal.
  bool own_session = false;
  // Everything the child starts stays within reach of signal_tree(), also a
  // process that leaves the child's group (setsid, a double fork): see
  // core/process_tree.hpp.
  bool track_descendants = false;
  // With track_descendants: the tree must not outlive this program, not even
  // a crash of it (proof commands, installs, device-local servers). Walked,
  // its reaper ends it when this program dies; in a cgroup folder, whose
  // name says so, the next start of the program ends what a dead run left.
  // Without track_descendants: the kernel sends the child SIGTERM when the
  // thread that spawned it ends, and so when this program dies however it
  // dies; only for a child that the spawning thread waits for and that ends
  // on SIGTERM (host git, which first removes the lock files it holds, so
  // that a git killed half-way leaves nothing that stops the next one).
  bool ends_with_program = false;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {})
      : program(std::move(prog)), args(std::move(a)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string key, std::string value);
};

// Picks the named variables from this process's environment.
Env inherit_env(std::initializer_list<const char*> keys);
// This process's whole environment, in its order. Only for children that the
// design lets inherit everything; confined children pick their variables.
Env current_env();
std::optional<std::string> env_value(const Env& env, std::string_view key);

struct TrackedTree;

struct ExitStatus {
  int raw = 0;  // as from waitpid
  bool success() const;
  std::optional<int> code() const;
  std::optional<int> signal() const;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  // Closes the pipe ends; does not wait (see reap_in_background).
  ~Child() = default;

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  // The process this handle waits for: the child itself, or the reaper
  // started between this program and a walked tree (core/tree_reaper.hpp),
  // which ends as the child does. Its exit wakes a pidfd of it.
  pid_t waited_pid() const { return reaper_ > 0 ? reaper_ : pid_; }
  // A descriptor of it that becomes readable when the child ends (behind a
  // reaper, when the reaper does); none once it is reaped, or where the
  // kernel has no pidfd_open. Open it right after the spawn, before anything
  // could reap it.
  core::UniqueFd open_exit_pidfd() const;
  // Behind a reaper, until a wait has seen the child end: a descriptor of the
  // child that becomes readable when it ends, for a wait to wake on beside
  // the exit's. A member of the tree may hold the reaper stopped, which then
  // can neither reap the child nor end until try_wait lets it go on. -1
  // otherwise.
  int root_exit_fd() const;
  // Behind a reaper, once a wait has seen the child end and until the reaper
  // is reaped: a member of the tree may stop the reaper again after try_wait
  // let it go on, which no descriptor tells, so a wait then looks again at
  // least every kHeldReaperSpacing.
  bool root_ended_before_reaper() const { return reaper_ > 0 && root_ended_ && !status_; }
  static constexpr std::chrono::milliseconds kHeldReaperSpacing{100};

  core::UniqueFd& stdin_pipe() { return in_; }
  core::UniqueFd& stdout_pipe() { return out_; }
  core::UniqueFd& stderr_pipe() { return err_; }

  // Non-blocking reap; the status is cached, so later calls and kill() never
  // touch a recycled pid. Behind a reaper held stopped once the child has
  // ended, it sends the reaper SIGCONT, so that the reaper reaps the child
  // and ends as it did; the next wait finds that end.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // SIGKILL to the process itself; nothing when it was already reaped (or,
  // behind a reaper, has ended).
  Status kill();
  bool reaped() const { return status_.has_value(); }
  std::optional<ExitStatus> cached_status() const { return status_; }
  // Once reaped: the CPU time (user and system) the process and the
  // descendants it waited for used, as its reaping told it (behind a
  // reaper, the reaper's, which waited for the child).
  std::optional<std::chrono::nanoseconds> cpu_time() const { return cpu_time_; }

 private:
  friend Result<Child> spawn(const Command&);
  void continue_held_reaper();
  Result<ExitStatus> wait_behind_reaper();

  pid_t pid_ = -1;
  pid_t reaper_ = -1;
  // Behind a reaper: a descriptor of the child, which names no other
  // process once the reaper has reaped it, and whether a wait has seen the
  // child end.
  core::UniqueFd root_pidfd_;
  bool root_ended_ = false;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
  std::optional<std::chrono::nanoseconds> cpu_time_;
  core::UniqueFd in_, out_, err_;
  // The tracked tree of a child spawned with track_descendants; it is
  // followed as long as the handle lives.
  std::shared_ptr<TrackedTree> tree_;
};

Result<Child> spawn(const Command& cmd);

// Hands the child to a detached thread that waits for it, so it never stays
// a zombie; its pipes are closed first.
void reap_in_background(Child&& child);

// Sends a signal to a whole group, refusing the ids that must never be
// signalled (0, 1, our own pid or group, and anything above INT32_MAX).
// Answers the errno of kill(2), or EINVAL for a refused id.
int signal_group_checked(int64_t pgid, int sig);
// Whether a process id may be probed or signalled at all.
bool is_signallable_pid(int64_t pid);
// SIGTERM to the group of each root at once, for children that on SIGTERM
// undo what they have half written and end (git removes the lock files it
// holds); answers, after at most `grace`, the roots that have not ended (a
// zombie has), for the caller to kill. The roots must not be reaped
// meanwhile, so that their numbers still name them.
std::vector<pid_t> term_groups_within(std::vector<pid_t> roots, std::chrono::milliseconds grace);

// The fields of /proc/<pid>/stat that process handling looks at.
struct ProcessStat {
  char state = '?';  // 'Z' a zombie, 'X' dead
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  long threads = 1;
  uint64_t start_time = 0;  // clock ticks after boot; tells a process from a later one under its number
  // CPU time in clock ticks (user and system): its own, and that of the
  // children it has waited for.
  uint64_t cpu_ticks = 0;
  uint64_t reaped_cpu_ticks = 0;
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Collected output of a child.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool truncated = false;  // more than `cap` bytes arrived on a stream
  std::optional<std::chrono::nanoseconds> cpu_time{};  // Child::cpu_time
};

// StdoutCapped: standard output passed the cap of a collection that ends the
// child there (see collect_output).
enum class CollectFailure { TimedOut, Inspect, ReadStdout, ReadStderr, StdoutCapped };
struct CollectError {
  CollectFailure kind;
  std::string detail;  // the system error for Inspect and Read*
};

// Reads both pipes while the child runs, polling it every `tick`. At the
// limit the child's group (or the child) is killed, the child is reaped in
// the background and TimedOut is answered. Bytes beyond `cap` per stream are
// drained and dropped. Once the child has exited, output still held open by
// its descendants is read until the limit, then they are killed.
// With `end_at_stdout_cap`, more than `cap` bytes of standard output end the
// child (its group, when it leads one) at once instead: StdoutCapped.
// With a `term_grace`, a child that leads its group and is ended so (at the
// limit, the cap or a failure) gets SIGTERM with its group first
// (term_groups_within), and SIGKILL once it has ended or the grace has
// passed.
// `ends_early`, when given, is asked at each turn (at least every `tick`):
// true ends the child as the limit does (TimedOut), or, once it has exited,
// its descendants that still hold the pipes.
std::expected<Output, CollectError> collect_output(Child& child, std::chrono::milliseconds limit, size_t cap = SIZE_MAX,
                                                   std::chrono::milliseconds tick = std::chrono::milliseconds(20),
                                                   bool end_at_stdout_cap = false,
                                                   std::chrono::milliseconds term_grace = {},
                                                   const std::function<bool()>& ends_early = {});

// Spawns the command with piped output and collects it; a spawn error is
// answered as Inspect with the system error.
std::expected<Output, CollectError> run(Command cmd, std::chrono::milliseconds limit, size_t cap = SIZE_MAX);

}  // namespace proc
