// The spawn itself (see core/process.hpp): posix_spawn for a plain child, and
// for a tracked one (or one that ends with this program) a clone that runs
// the child's own steps (its cgroup folder, its reaper, its group, its
// streams) before the program, or the reaper started in the child's place.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "core/tree_reaper.hpp"

namespace proc {

using core::last_os_error;
using core::os_error;
using core::UniqueFd;

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> resolve_program(const Command& cmd) {
  if (cmd.program.empty()) return fail(os_error(ENOENT));
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string path;
  if (auto p = env_value(cmd.env, "PATH")) path = *p;
  else if (const char* ours = std::getenv("PATH")) path = ours;
  else path = "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view dir : text::split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;  // relative entries are never searched
    std::string candidate = std::string(dir) + "/" + cmd.program;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(os_error(ENOENT));
}

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// What the child does with one standard stream: `fd` is the descriptor
// given to it (a pipe's end or the caller's), -1 for the null device.
struct StreamStep {
  Stdio mode = Stdio::Inherit;
  int target = -1;
  int fd = -1;
};

// Everything the child of a tracked spawn does between the clone and the
// program, prepared by the parent: it runs on its own stack in the parent's
// memory (the parent waits until the program runs), so it only makes system
// calls and writes its failures below.
struct CloneChild {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StreamStep streams[3];
  const char* cwd = nullptr;
  bool own_group = true;
  bool own_session = false;
  int join_fd = -1;
  // Without a folder to join and without a reaper of ours: the child becomes
  // the reaper of its own orphans, so that they stay below it.
  bool reaps_orphans = false;
  // The reaper's socket to us, which it finds as its descriptor 3.
  int report_fd = -1;
  // Ended (SIGTERM) when the spawning thread ends, this program's death
  // included: our pid, to catch a death before the request was made.
  pid_t ended_with_parent = 0;
  int exec_error = 0;
  int join_error = 0;
};

// The child's own steps go to the kernel directly, not through the C
// library's functions: in the parent's memory, a sanitizer's wrappers of
// open, dup2, close, write and _exit would take them for the parent's own
// (the thread sanitizer's record of descriptors, its report at exit).
[[noreturn]] void end_clone_child(CloneChild* c, int error) {
  c->exec_error = error;
  (void)::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

int run_clone_child(void* arg) {
  auto* c = static_cast<CloneChild*>(arg);
  // Default dispositions first (the mask the parent set keeps its handlers
  // from running here until then), through the system call itself: the C
  // library's wrapper refuses its own internal signals.
  struct {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    unsigned long mask = 0;
  } dfl;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  // Into the tree's own folder before anything of the program runs; a child
  // that cannot join still runs, and the parent follows it the other way.
  if (c->join_fd >= 0 && ::syscall(SYS_write, c->join_fd, "0", 1) != 1) c->join_error = errno ? errno : EIO;
  if (c->reaps_orphans || c->join_error != 0) (void)::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (c->own_session ? ::setsid() < 0 : c->own_group && ::setpgid(0, 0) != 0) end_clone_child(c, errno);
  if (c->ended_with_parent > 0 && (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 ||
                                    ::syscall(SYS_getppid) != c->ended_with_parent))
    end_clone_child(c, ESRCH);
  for (const StreamStep& step : c->streams) {
    if (step.mode == Stdio::Inherit) continue;
    int fd = step.fd;
    if (step.mode == Stdio::Null)
      fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, "/dev/null", step.target == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (fd < 0) end_clone_child(c, errno);
    if (fd == step.target) {
      ::fcntl(fd, F_SETFD, 0);
    } else {
      if (::syscall(SYS_dup3, fd, step.target, 0) < 0) end_clone_child(c, errno);
      if (step.mode == Stdio::Null) (void)::syscall(SYS_close, fd);
    }
  }
  if (c->cwd && ::chdir(c->cwd) != 0) end_clone_child(c, errno);
  constexpr int kReportFd = reaper_protocol::kReportFd;
  if (c->report_fd == kReportFd)
    ::fcntl(kReportFd, F_SETFD, 0);
  else if (c->report_fd >= 0 && ::syscall(SYS_dup3, c->report_fd, kReportFd, 0) < 0)
    end_clone_child(c, errno);
  ::closefrom(c->report_fd >= 0 ? kReportFd + 1 : 3);
  uint64_t none = 0;  // the kernel's signal set
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(c->program, c->argv, c->envp);
  end_clone_child(c, errno);
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's wrapper of clone takes every child for a forked
// copy. This child shares the parent's memory, so the wrapper would mark the
// parent itself as forked: it stops checking the calling thread and ends the
// program at its next new thread. The sanitizer build calls the C library's
// entry under its other name, which the wrapper leaves alone.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
constexpr auto* clone_sharing_memory = &__clone;
#else
constexpr auto* clone_sharing_memory = &::clone;
#endif

// posix_spawn cannot put the child into a cgroup, make it the reaper of its
// orphans or have it killed with its parent before its program runs: this
// clone does, and otherwise does what posix_spawn does below.
Result<pid_t> clone_into_tree(CloneChild& child) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(last_os_error());
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone_sharing_memory(run_clone_child, static_cast<char*>(stack) + kStack,
                                   CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return fail(os_error(err));
  if (child.exec_error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(child.exec_error));
  }
  return pid;
}

// The reaper started in the child's place has reported the child: it is
// followed under its own pid from now on. Read before the reaper is let go,
// so that the child, which it alone may reap, is still the process its
// number names; answers a descriptor of it. A child that could not run its
// program is answered as the error of its exec, the reaper reaped.
Result<UniqueFd> start_behind_reaper(const std::shared_ptr<TrackedTree>& tree, pid_t reaper) {
  auto started = tree_detail::read_reaper_start(tree->reaper_socket.get(), reaper);
  if (!started || started->error != 0 || started->pid <= 0) {
    int st = 0;
    while (::waitpid(reaper, &st, 0) < 0 && errno == EINTR) {
    }
    if (!started) return fail(started.error());
    return fail(os_error(started->error != 0 ? started->error : ECHILD));
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0)));
  tree->reaper = reaper;
  tree->reaper_start = read_process_stat(reaper).value_or(ProcessStat{}).start_time;
  tree_detail::attach(tree, started->pid, 0);
  const char go = 1;
  (void)::send(tree->reaper_socket.get(), &go, 1, MSG_NOSIGNAL);
  return pidfd;
}

}  // namespace

Result<Child> spawn(const Command& cmd) {
  auto program = resolve_program(cmd);
  if (!program) return fail(program.error());

  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment may carry a secret (an access token): its flattened copy
  // is zeroed once the child has its own.
  struct WipedStrings {
    std::vector<std::string> items;
    ~WipedStrings() {
      for (auto& s : items) crypto::secure_zero(s);
    }
  } env_wiped;
  std::vector<std::string>& env_store = env_wiped.items;
  env_store.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) {
    std::string entry;
    entry.reserve(k.size() + 1 + v.size());
    entry.append(k).append("=").append(v);
    env_store.push_back(std::move(entry));
  }
  std::shared_ptr<TrackedTree> tree;
  if (cmd.track_descendants) tree = tree_detail::prepare(cmd.ends_with_program);
  // Without a cgroup folder, a descendant that lost its parent is known as
  // the tree's by the mark its environment inherited, and the reaper started
  // in the child's place keeps the whole tree below it.
  if (tree && !tree->folder) env_store.push_back(std::string(kTreeMarkVariable).append("=").append(tree->mark));
  const std::optional<std::filesystem::path> reaper =
      tree && !tree->folder ? tree_detail::reaper_program() : std::nullopt;
  std::vector<std::string> reaper_args;
  std::vector<char*> reaper_argv;
  UniqueFd report;
  if (reaper) {
    std::string options = "-";
    if (cmd.own_process_group) options += reaper_protocol::kChildLeadsGroup;
    if (cmd.ends_with_program) options += reaper_protocol::kEndsWithProgram;
    reaper_args = {reaper->string(), options, *program};
    for (auto& a : reaper_args) reaper_argv.push_back(a.data());
    reaper_argv.insert(reaper_argv.end(), argv.begin(), argv.end());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail(last_os_error());
    report.reset(pair[0]);
    tree->reaper_socket.reset(pair[1]);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> bool {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  };
  auto plan = [&](Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end, bool input,
                  int given) -> Result<StreamStep> {
    StreamStep step{mode, target, -1};
    switch (mode) {
      case Stdio::Inherit:
      case Stdio::Null: return step;
      case Stdio::Fd:
        if (given < 0) return fail(os_error(EBADF));
        step.fd = given;
        return step;
      case Stdio::Pipe: {
        bool ok = input ? make_pipe(child_end, parent_end) : make_pipe(parent_end, child_end);
        if (!ok) return fail(last_os_error());
        step.fd = child_end.get();
        return step;
      }
    }
    return step;
  };
  StreamStep streams[3];
  {
    auto in = plan(cmd.in, STDIN_FILENO, parent_in, child_in, true, cmd.in_fd);
    if (!in) return fail(in.error());
    auto out = plan(cmd.out, STDOUT_FILENO, parent_out, child_out, false, cmd.out_fd);
    if (!out) return fail(out.error());
    auto err = plan(cmd.err, STDERR_FILENO, parent_err, child_err, false, cmd.err_fd);
    if (!err) return fail(err.error());
    streams[0] = *in;
    streams[1] = *out;
    streams[2] = *err;
  }

  pid_t pid = -1, reaper_pid = -1;
  UniqueFd root_pidfd;
  auto spawning = tree_detail::hold_spawns();
  if (tree || cmd.ends_with_program) {
    CloneChild child;
    child.program = reaper ? reaper_args[0].c_str() : program->c_str();
    child.argv = reaper ? reaper_argv.data() : argv.data();
    child.envp = envp.data();
    std::copy(std::begin(streams), std::end(streams), child.streams);
    child.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
    child.own_group = cmd.own_process_group || reaper;
    child.own_session = cmd.own_session;
    child.join_fd = tree && tree->folder ? tree->join.get() : -1;
    child.reaps_orphans = tree && !tree->folder && !reaper;
    if (!tree) child.ended_with_parent = ::getpid();
    // Placed at 3 after the standard streams: one below it would be taken
    // by them.
    if (report && report.get() < 3) {
      report.reset(::fcntl(report.get(), F_DUPFD_CLOEXEC, 3));
      if (!report) return fail(last_os_error());
    }
    child.report_fd = report.get();
    auto cloned = clone_into_tree(child);
    if (!cloned) return fail(cloned.error());
    pid = *cloned;
    if (reaper) {
      report.reset();
      auto started = start_behind_reaper(tree, pid);
      if (!started) return fail(started.error());
      root_pidfd = std::move(*started);
      reaper_pid = pid;
      pid = tree->root;
    } else if (tree) {
      tree_detail::attach(tree, pid, child.join_error);
    }
  } else {
    SpawnActions sa;
    for (const StreamStep& step : streams) {
      if (step.mode == Stdio::Null)
        posix_spawn_file_actions_addopen(&sa.fa, step.target, "/dev/null",
                                         step.target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      else if (step.mode != Stdio::Inherit)
        posix_spawn_file_actions_adddup2(&sa.fa, step.fd, step.target);
    }
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&sa.fa, cmd.cwd->c_str());
    // Nothing of ours beyond the three standard streams reaches the child, even
    // a descriptor that a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    if (cmd.own_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (cmd.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    int rc = ::posix_spawn(&pid, program->c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return fail(os_error(rc));
    if (tree) tree_detail::attach(tree, pid, 0);
  }
  tree_detail::note_spawned(reaper_pid > 0 ? reaper_pid : pid);
  spawning.unlock();

  Child child;
  child.pid_ = pid;
  child.reaper_ = reaper_pid;
  child.root_pidfd_ = std::move(root_pidfd);
  child.leads_group_ = cmd.own_process_group || cmd.own_session;
  child.in_ = std::move(parent_in);
  child.out_ = std::move(parent_out);
  child.err_ = std::move(parent_err);
  child.tree_ = std::move(tree);
  return child;
}

}  // namespace proc
