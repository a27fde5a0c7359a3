#include "reaper/reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/os.hpp"
#include "core/tree_reaper.hpp"

extern char** environ;

namespace reaper {

namespace {

namespace protocol = proc::reaper_protocol;

// A small file of /proc, read whole; empty when it cannot be read.
std::string read_proc(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = text.find_first_not_of(" \n", at);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(" \n", begin);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return out;
}

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct Stat {
  bool ok = false;
  pid_t ppid = 0;
  uint64_t start_time = 0;
};

// The parent and start time of a process, from /proc/<pid>/stat: counted
// from the last ')', as the name may hold spaces and parentheses.
Stat stat_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string text = read_proc(path);
  Stat st;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  const auto fields = words(std::string_view(text).substr(close + 1));
  st.ok = fields.size() >= 20 && number(fields[1], st.ppid) && number(fields[19], st.start_time);
  return st;
}

// Every process by its parent.
std::multimap<pid_t, pid_t> table_by_parent() {
  std::multimap<pid_t, pid_t> by_parent;
  DIR* dir = ::opendir("/proc");
  if (!dir) return by_parent;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (!number(std::string_view(e->d_name), pid) || pid <= 0) continue;
    if (Stat st = stat_of(pid); st.ok) by_parent.emplace(st.ppid, pid);
  }
  ::closedir(dir);
  return by_parent;
}

std::vector<pid_t> own_children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  std::vector<pid_t> out;
  if (::access(path, R_OK) == 0) {
    const std::string text = read_proc(path);
    for (std::string_view word : words(text)) {
      pid_t pid = 0;
      if (number(word, pid) && pid > 0) out.push_back(pid);
    }
    return out;
  }
  auto by_parent = table_by_parent();
  auto [first, last] = by_parent.equal_range(::getpid());
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

// Everything below this process, by the parents the table shows now.
std::set<pid_t> descendants() {
  const auto by_parent = table_by_parent();
  std::set<pid_t> below;
  std::vector<pid_t> next{::getpid()};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    auto [first, last] = by_parent.equal_range(parent);
    for (auto it = first; it != last; ++it)
      if (below.insert(it->second).second) next.push_back(it->second);
  }
  return below;
}

struct Root {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
};

// Reaps whatever has ended below; answers whether a child is left.
bool reap(Root& root) {
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) {
      if (pid == root.pid) {
        root.ended = true;
        root.status = status;
      }
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// The children left when the root ended, for this program to find.
void hand_over(int report) {
  if (report < 0) return;
  std::vector<protocol::Handed> handed;
  for (pid_t pid : own_children())
    if (Stat st = stat_of(pid); st.ok) handed.push_back({pid, 0, st.start_time});
  constexpr size_t kPerMessage = 64;
  for (size_t at = 0; at < handed.size(); at += kPerMessage) {
    const size_t n = std::min(kPerMessage, handed.size() - at);
    (void)::send(report, handed.data() + at, n * sizeof(protocol::Handed), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Sends the signal to everything below, each process through a descriptor
// of it and only while it is still below.
void signal_below(int sig) {
  const std::set<pid_t> below = descendants();
  for (pid_t pid : below) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    const Stat st = stat_of(pid);
    if (st.ok && (st.ppid == ::getpid() || below.contains(st.ppid)))
      (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
  }
}

// Kills everything below until nothing is left: what a member starts before
// its end comes back here as an orphan and goes in the next round.
void end_tree(Root& root) {
  while (reap(root)) {
    signal_below(SIGKILL);
    ::usleep(10'000);
  }
}

// The seconds after the time-bound letter, which ends the options; 0 when
// there is none.
uint64_t time_bound_of(const char* options) {
  const char* t = std::strchr(options, protocol::kTimeBound);
  uint64_t seconds = 0;
  if (t && !number(std::string_view(t + 1), seconds)) seconds = 0;
  return seconds;
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

[[noreturn]] void end_as(const Root& root) {
  if (root.ended && WIFEXITED(root.status)) ::_exit(WEXITSTATUS(root.status));
  if (root.ended && WIFSIGNALED(root.status)) core::end_by_signal(WTERMSIG(root.status));
  ::_exit(127);
}

void send_start(int report, const protocol::Started& started) {
  if (report >= 0) (void)::send(report, &started, sizeof started, MSG_NOSIGNAL);
}

// Takes the signals that are pending (without waiting): whether this program
// has said that a stop of the tree has begun among them.
bool stop_begun(int signals) {
  bool begun = false;
  signalfd_siginfo info;
  while (signals >= 0 && ::read(signals, &info, sizeof info) > 0)
    begun = begun || static_cast<int>(info.ssi_signo) == protocol::kStopBegunSignal;
  return begun;
}

}  // namespace

int reaper_main(int argc, char** argv) {
  if (argc < 4 || argv[1][0] != '-') {
    static const char usage[] = "usage: tessivar-reaper -[g][e][t<seconds>] <program> <argv0> [args...]\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return 127;
  }
  const bool leads_group = std::strchr(argv[1] + 1, protocol::kChildLeadsGroup) != nullptr;
  const bool ends_with_program = std::strchr(argv[1] + 1, protocol::kEndsWithProgram) != nullptr;
  const uint64_t time_bound = time_bound_of(argv[1] + 1);
  int report = protocol::kReportFd;
  if (::fcntl(report, F_SETFD, FD_CLOEXEC) != 0) report = -1;

  // Nothing but the end of a child, or the word that a stop has begun, wakes
  // it, read from a descriptor; a signal meant for the tree never ends it
  // early.
  sigset_t all, none, heeded;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::sigemptyset(&heeded);
  ::sigaddset(&heeded, SIGCHLD);
  ::sigaddset(&heeded, protocol::kStopBegunSignal);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Not traceable by the tree, which could otherwise make it start or let go
  // of processes.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const pid_t parent = ::getppid();
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  bool parent_gone = ::getppid() != parent;
  const int signals = ::signalfd(-1, &heeded, SFD_CLOEXEC | SFD_NONBLOCK);

  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    send_start(report, {0, errno});
    return 127;
  }
  Root root;
  root.pid = ::fork();
  if (root.pid == 0) {
    if (leads_group) (void)::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[2], argv + 3, environ);
    const int error = errno;
    (void)!::write(failed[1], &error, sizeof error);
    ::_exit(127);
  }
  int error = root.pid < 0 ? errno : 0;
  ::close(failed[1]);
  while (root.pid > 0 && ::read(failed[0], &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::close(failed[0]);
  send_start(report, {root.pid > 0 ? root.pid : 0, error});
  if (error != 0) {
    if (root.pid > 0) (void)::waitpid(root.pid, nullptr, 0);
    return 127;
  }
  char ack = 0;
  while (report >= 0 && ::recv(report, &ack, 1, 0) < 0 && errno == EINTR) {
  }
  // The child has the standard streams: readers of its output see their end
  // once the tree is done with them.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
    if (null > 2) ::close(null);
  }

  // Once the child has ended of a stop, what is left below stays below
  // until it has ended too (see core/tree_reaper.hpp).
  bool stopping = false;
  // The time bound: when the tree gets SIGTERM, and then SIGKILL.
  uint64_t term_at = time_bound ? now_ms() + time_bound * 1000 : 0;
  uint64_t kill_at = term_at ? term_at + protocol::kTimeBoundGraceSeconds * 1000 : 0;
  while (true) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {parent_gone ? -1 : parent_fd, POLLIN, 0}};
    // A child that ends with another signal than SIGCHLD, or a parent that
    // cannot be watched through a descriptor, is seen within a second.
    (void)::poll(fds, 2, 1000);
    if (term_at && now_ms() >= term_at) {
      signal_below(SIGTERM);
      term_at = 0;
    }
    if (kill_at && now_ms() >= kill_at) {
      end_tree(root);
      end_as(root);
    }
    stopping = stop_begun(signals) || stopping;
    const bool left = reap(root);
    if (root.ended) {
      // Sent before the signal the child ended of, so pending by now.
      stopping = stop_begun(signals) || stopping;
      if (!stopping) hand_over(report);
      if (!stopping || !left) end_as(root);
    }
    if (!parent_gone && (fds[1].revents != 0 || ::getppid() != parent)) {
      parent_gone = true;
      if (ends_with_program) {
        end_tree(root);
        end_as(root);
      }
    }
  }
}

}  // namespace reaper
