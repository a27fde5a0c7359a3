#include "shell/exit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/diag.hpp"
#include "core/exit_kill.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/process_tree.hpp"

namespace shell {

namespace {

int wake_write_end = -1;

void on_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!::write(wake_write_end, &number, 1);
  errno = saved;
}

std::mutex actions_mutex;
ExitSignalActions& actions_slot() {
  static auto* slot = new ExitSignalActions;  // read by the watcher until the end
  return *slot;
}

ExitSignalActions current_actions() {
  std::lock_guard lock(actions_mutex);
  return actions_slot();
}

// The next signal's number, or 0 when none came within `limit` (negative:
// no limit).
int next_signal(int fd, int limit_ms) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, limit_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    unsigned char number = 0;
    ssize_t got = ::read(fd, &number, 1);
    if (got == 1) return number;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

void watch(int fd) {
  while (true) {
    int sig = next_signal(fd, -1);
    if (sig == 0) continue;
    ExitSignalActions actions = current_actions();
    if (actions.orderly) actions.orderly(sig);
    int again = next_signal(fd, static_cast<int>(actions.deadline.count()));
    if (again == 0)
      diag::raw_line("[Desktop] the exit after signal " + std::to_string(sig) + " did not finish within " +
                     std::to_string(actions.deadline.count()) + "ms; ending now");
    if (actions.force) actions.force(sig);
  }
}

}  // namespace

void route_exit_signals(ExitSignalActions actions) {
  {
    std::lock_guard lock(actions_mutex);
    actions_slot() = std::move(actions);
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      diag::line("Desktop", "SIGTERM, SIGINT and SIGHUP end the program without its exit hooks", core::last_os_error());
      return;
    }
    // A signal never waits for room in the pipe.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wake_write_end = fds[1];
    core::spawn_thread("exit-signals", [fd = fds[0]] { watch(fd); }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

void route_exit_signals(const framework::AppHandle& app) {
  ExitSignalActions actions;
  actions.orderly = [app](int sig) { app.exit_by_signal(sig); };
  // What must not outlive the program is ended even when its exit hooks are
  // stuck.
  actions.force = end_now;
  route_exit_signals(std::move(actions));
}

void let_go_before_ending() {
  // Agents run on for the next start, and none may be left paused: this
  // goes first, bounded, before the kills, which wait for their registry.
  proc::thaw_all_trees_within(kForcedThawWait);
  proc::kill_all_noted();
}

void end_now(int sig) {
  let_go_before_ending();
  std::fflush(nullptr);
  core::end_by_signal(sig);
}

}  // namespace shell
