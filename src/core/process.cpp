#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"

extern char** environ;

namespace proc {

using core::last_os_error;
using core::os_error;
using core::UniqueFd;

Command& Command::set_env(std::string key, std::string value) {
  for (auto& kv : env)
    if (kv.first == key) {
      kv.second = std::move(value);
      return *this;
    }
  env.emplace_back(std::move(key), std::move(value));
  return *this;
}

Env inherit_env(std::initializer_list<const char*> keys) {
  Env out;
  for (const char* k : keys)
    if (const char* v = std::getenv(k)) out.emplace_back(k, v);
  return out;
}

Env current_env() {
  Env out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> env_value(const Env& env, std::string_view key) {
  for (const auto& kv : env)
    if (kv.first == key) return kv.second;
  return std::nullopt;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    if (const char* abbrev = sigabbrev_np(*s)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status: " + std::to_string(raw);
}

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
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions sa;
  UniqueFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> bool {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  };
  auto setup = [&](Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end, bool input,
                   int given) -> Status {
    switch (mode) {
      case Stdio::Inherit: return {};
      case Stdio::Fd:
        if (given < 0) return fail(os_error(EBADF));
        posix_spawn_file_actions_adddup2(&sa.fa, given, target);
        return {};
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Pipe: {
        bool ok = input ? make_pipe(child_end, parent_end) : make_pipe(parent_end, child_end);
        if (!ok) return fail(last_os_error());
        posix_spawn_file_actions_adddup2(&sa.fa, child_end.get(), target);
        return {};
      }
    }
    return {};
  };
  TRY_STATUS(setup(cmd.in, STDIN_FILENO, parent_in, child_in, true, cmd.in_fd));
  TRY_STATUS(setup(cmd.out, STDOUT_FILENO, parent_out, child_out, false, cmd.out_fd));
  TRY_STATUS(setup(cmd.err, STDERR_FILENO, parent_err, child_err, false, cmd.err_fd));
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
  if (cmd.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error(rc));

  Child child;
  child.pid_ = pid;
  child.leads_group_ = cmd.own_process_group;
  child.in_ = std::move(parent_in);
  child.out_ = std::move(parent_out);
  child.err_ = std::move(parent_err);
  return child;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus{st};
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  in_.reset();
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = ExitStatus{st};
      return *status_;
    }
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
}

Status Child::kill() {
  if (status_) return {};
  if (pid_ <= 0) return fail(os_error(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return fail(last_os_error());
  return {};
}

void reap_in_background(Child&& child) {
  if (child.pid() <= 0 || child.reaped()) return;
  child.stdin_pipe().reset();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
}

bool is_signallable_pid(int64_t pid) { return pid > 1 && pid <= INT32_MAX && pid != ::getpid(); }

int signal_group_checked(int64_t pgid, int sig) {
  if (!is_signallable_pid(pgid) || pgid == ::getpgrp()) return EINVAL;
  if (::kill(-static_cast<pid_t>(pgid), sig) == 0) return 0;
  return errno;
}

std::expected<Output, CollectError> collect_output(Child& child, std::chrono::milliseconds limit, size_t cap,
                                                   std::chrono::milliseconds tick, bool end_at_stdout_cap) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  Output result;
  struct Stream {
    UniqueFd* fd;
    std::string* buf;
    CollectFailure failure;
  };
  Stream streams[2] = {{&child.stdout_pipe(), &result.out, CollectFailure::ReadStdout},
                       {&child.stderr_pipe(), &result.err, CollectFailure::ReadStderr}};
  for (auto& s : streams)
    if (*s.fd) ::fcntl(s.fd->get(), F_SETFL, ::fcntl(s.fd->get(), F_GETFL) | O_NONBLOCK);

  auto give_up = [&](CollectFailure kind, std::string detail) -> std::expected<Output, CollectError> {
    if (child.leads_group()) (void)signal_group_checked(child.pid(), SIGKILL);
    (void)child.kill();
    reap_in_background(std::move(child));
    return std::unexpected(CollectError{kind, std::move(detail)});
  };

  std::optional<ExitStatus> exited;
  // Both pipes at their end mostly means the child is exiting: look again
  // soon, then back off to the tick, rather than sleeping a whole tick.
  std::chrono::microseconds nap(50);
  char buf[65536];
  while (true) {
    if (!exited) {
      auto polled = child.try_wait();
      if (!polled) return give_up(CollectFailure::Inspect, polled.error());
      exited = *polled;
    }
    bool open = *streams[0].fd || *streams[1].fd;
    if (exited && !open) break;
    auto now = clock::now();
    if (now >= deadline) {
      if (!exited) return give_up(CollectFailure::TimedOut, {});
      // The child is gone but its descendants hold the pipes: end them.
      if (child.leads_group()) (void)signal_group_checked(child.pid(), SIGKILL);
      break;
    }
    auto wait = std::min<clock::duration>(tick, deadline - now);
    int timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (!open) {
      std::this_thread::sleep_for(std::min<clock::duration>(nap, wait));
      nap = std::min<std::chrono::microseconds>(nap * 2, tick);
      continue;
    }
    pollfd pfds[2];
    int n = 0;
    int map[2];
    for (int k = 0; k < 2; ++k)
      if (*streams[k].fd) {
        pfds[n] = pollfd{streams[k].fd->get(), POLLIN, 0};
        map[n++] = k;
      }
    int rc = ::poll(pfds, static_cast<nfds_t>(n), std::max(timeout_ms, 1));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return give_up(CollectFailure::Inspect, last_os_error());
    }
    for (int j = 0; j < n; ++j) {
      if (!(pfds[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = streams[map[j]];
      while (true) {
        ssize_t got = ::read(s.fd->get(), buf, sizeof buf);
        if (got > 0) {
          size_t room = cap > s.buf->size() ? cap - s.buf->size() : 0;
          size_t take = std::min(room, static_cast<size_t>(got));
          s.buf->append(buf, take);
          if (take < static_cast<size_t>(got)) {
            if (end_at_stdout_cap && s.buf == &result.out) return give_up(CollectFailure::StdoutCapped, {});
            result.truncated = true;
          }
          continue;
        }
        if (got == 0) {
          s.fd->reset();
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return give_up(s.failure, last_os_error());
      }
    }
  }
  result.status = *exited;
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  child.stdin_pipe().reset();
  return result;
}

std::expected<Output, CollectError> run(Command cmd, std::chrono::milliseconds limit, size_t cap) {
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  auto child = spawn(cmd);
  if (!child) return std::unexpected(CollectError{CollectFailure::Inspect, child.error()});
  return collect_output(*child, limit, cap);
}

}  // namespace proc
