#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/files.hpp"
#include "core/process_tree.hpp"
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
std::chrono::nanoseconds cpu_of(const rusage& used) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  return seconds(used.ru_utime.tv_sec) + microseconds(used.ru_utime.tv_usec) + seconds(used.ru_stime.tv_sec) +
         microseconds(used.ru_stime.tv_usec);
}
}  // namespace

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  while (true) {
    int st = 0;
    rusage used{};
    pid_t r = ::wait4(waited_pid(), &st, WNOHANG, &used);
    if (r == waited_pid()) {
      status_ = ExitStatus{st};
      cpu_time_ = cpu_of(used);
      tree_detail::note_reaped(waited_pid());
      return status_;
    }
    if (r == 0) {
      continue_held_reaper();
      return std::optional<ExitStatus>();
    }
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
}

// A member of a walked tree may stop its reaper (SIGSTOP to its parent, say);
// once the child has ended, a reaper held so would never reap it and end.
// Whether the child has ended costs a look at its descriptor; the reaper's
// state is read only once it has.
void Child::continue_held_reaper() {
  if (reaper_ <= 0) return;
  if (!root_ended_ && root_pidfd_) {
    pollfd p{root_pidfd_.get(), POLLIN, 0};
    root_ended_ = ::poll(&p, 1, 0) > 0;
  } else if (!root_ended_) {
    // The reaper is alive, so the child is its child until it is reaped.
    const auto root = read_process_stat(pid_);
    root_ended_ = !root || root->ppid != reaper_ || root->state == 'Z' || root->state == 'X';
  }
  if (!root_ended_) return;
  const auto reaper = read_process_stat(reaper_);
  // Our own child, which the wait has just found unreaped and which only
  // this handle reaps: its number names it.
  if (reaper && (reaper->state == 'T' || reaper->state == 't')) (void)::kill(reaper_, SIGCONT);
}

int Child::root_exit_fd() const { return reaper_ > 0 && !root_ended_ && !status_ ? root_pidfd_.get() : -1; }

// Not in a blocking waitpid: a reaper held stopped ends only once a wait
// that has seen the child end lets it go on, and a member may stop it again,
// so from then on it is looked at every 100 ms.
Result<ExitStatus> Child::wait_behind_reaper() {
  const UniqueFd exit = open_exit_pidfd();
  while (true) {
    auto polled = try_wait();
    if (!polled) return fail(polled.error());
    if (*polled) return **polled;
    pollfd fds[2] = {{exit.get(), POLLIN, 0}, {root_exit_fd(), POLLIN, 0}};
    (void)::poll(fds, 2, exit && fds[1].fd >= 0 ? -1 : static_cast<int>(kHeldReaperSpacing.count()));
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  in_.reset();
  if (reaper_ > 0) return wait_behind_reaper();
  while (true) {
    int st = 0;
    rusage used{};
    pid_t r = ::wait4(waited_pid(), &st, 0, &used);
    if (r == waited_pid()) {
      status_ = ExitStatus{st};
      cpu_time_ = cpu_of(used);
      tree_detail::note_reaped(waited_pid());
      return *status_;
    }
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
}

UniqueFd Child::open_exit_pidfd() const {
  if (pid_ <= 0 || reaped()) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, waited_pid(), 0)));
}

Status Child::kill() {
  if (status_) return {};
  if (pid_ <= 0) return fail(os_error(ESRCH));
  if (reaper_ > 0) {
    // Gone already: its reaper ends with it.
    if (::syscall(SYS_pidfd_send_signal, root_pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return fail(last_os_error());
    return {};
  }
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

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = files::read_regular("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // pid (comm) state ppid pgrp session …: comm may hold spaces and
  // parentheses, so the fields are counted from the last ')'; the number of
  // threads is field 20, the start time field 22.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = text::split_whitespace(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  auto number = [](std::string_view f, auto& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size();
  };
  ProcessStat out;
  out.state = fields[0][0];
  // Fields 14 to 17: user and system time, its own and its waited-for
  // children's.
  uint64_t times[4] = {};
  if (!number(fields[1], out.ppid) || !number(fields[2], out.pgrp) || !number(fields[3], out.session) ||
      !number(fields[17], out.threads) || !number(fields[19], out.start_time) || !number(fields[11], times[0]) ||
      !number(fields[12], times[1]) || !number(fields[13], times[2]) || !number(fields[14], times[3]))
    return std::nullopt;
  out.cpu_ticks = times[0] + times[1];
  out.reaped_cpu_ticks = times[2] + times[3];
  return out;
}

bool is_signallable_pid(int64_t pid) { return pid > 1 && pid <= INT32_MAX && pid != ::getpid(); }

int signal_group_checked(int64_t pgid, int sig) {
  if (!is_signallable_pid(pgid) || pgid == ::getpgrp()) return EINVAL;
  if (::kill(-static_cast<pid_t>(pgid), sig) == 0) return 0;
  return errno;
}

std::vector<pid_t> term_groups_within(std::vector<pid_t> roots, std::chrono::milliseconds grace) {
  for (pid_t root : roots) (void)signal_group_checked(root, SIGTERM);
  // A root gone, or a zombie (which keeps its number, so its group is still
  // its own to signal): what it held it has let go.
  auto has_ended = [](pid_t root) {
    const auto stat = read_process_stat(root);
    return !stat || stat->state == 'Z' || stat->state == 'X';
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::erase_if(roots, has_ended);
    if (roots.empty() || std::chrono::steady_clock::now() >= deadline) return roots;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<Output, CollectError> collect_output(Child& child, std::chrono::milliseconds limit, size_t cap,
                                                   std::chrono::milliseconds tick, bool end_at_stdout_cap,
                                                   std::chrono::milliseconds term_grace,
                                                   const std::function<bool()>& ends_early) {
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
    // Unreaped, the child keeps its number, so its group's id names no other.
    if (term_grace.count() > 0 && child.leads_group() && !child.reaped())
      (void)term_groups_within({child.pid()}, term_grace);
    if (child.leads_group()) (void)signal_group_checked(child.pid(), SIGKILL);
    (void)child.kill();
    reap_in_background(std::move(child));
    return std::unexpected(CollectError{kind, std::move(detail)});
  };

  std::optional<ExitStatus> exited;
  const auto ending_early = [&] { return ends_early && ends_early(); };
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
    if (now >= deadline || ending_early()) {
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
  result.cpu_time = child.cpu_time();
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
