/*
 * Finds the reaper program, rewrites commands to run under it, and reads the records it sends back
 * over its socket. Both public wrappers go through under_reaper, which changes a command only once
 * reaper_program has found something runnable. On the socket, read_reaper_start blocks for the
 * first record, and take_handed later drains whatever has arrived.
 */
#include "core/tree_reaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"

namespace proc::tree_detail {

namespace fs = std::filesystem;

namespace {

struct ReaperPath {
  std::mutex mutex;
  std::optional<fs::path> for_tests;
};
ReaperPath& reaper_path() {
  static auto* path = new ReaperPath;  // outlives exit-time callers
  return *path;
}

bool runnable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<fs::path> reaper_program() {
  {
    ReaperPath& p = reaper_path();
    std::lock_guard lock(p.mutex);
    // A path set for tests decides alone: if it cannot be run the answer is none, with no fallback
    // to the one beside the executable.
    if (p.for_tests) return runnable(*p.for_tests) ? p.for_tests : std::nullopt;
  }
  // Looked up once per process, and a failed lookup is remembered too.
  static const std::optional<fs::path> beside = []() -> std::optional<fs::path> {
    auto self = files::real_path("/proc/self/exe");
    if (!self) return std::nullopt;
    fs::path path = self->parent_path() / reaper_protocol::kProgramName;
    return runnable(path) ? std::optional(path) : std::nullopt;
  }();
  return beside;
}

void set_reaper_for_tests(std::optional<fs::path> path) {
  ReaperPath& p = reaper_path();
  std::lock_guard lock(p.mutex);
  p.for_tests = std::move(path);
}

Result<reaper_protocol::Started> read_reaper_start(int socket, pid_t reaper) {
  reaper_protocol::Started started;
  while (true) {
    pollfd ready{socket, POLLIN, 0};
    // The 100 ms timeout wakes the loop to look at the reaper's state, since a stopped reaper
    // would leave the socket silent. An interrupted poll takes the same path.
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) return fail("read the reaper's start: " + core::last_os_error());
    if (polled <= 0) {
      // Our own child, unreaped: its number names it.
      const auto st = read_process_stat(reaper);
      if (st && (st->state == 'T' || st->state == 't')) (void)::kill(reaper, SIGCONT);
      continue;
    }
    ssize_t got = ::recv(socket, &started, sizeof started, 0);
    // A sequenced-packet socket keeps record boundaries, so Started arrives whole; end of file or
    // another length falls through to the last error.
    if (got == static_cast<ssize_t>(sizeof started)) return started;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("read the reaper's start: " + core::last_os_error());
    return fail("the reaper ended before its child started");
  }
}

void take_handed(int socket, std::set<std::pair<pid_t, uint64_t>>& into) {
  reaper_protocol::Handed handed[64];
  while (true) {
    ssize_t got = ::recv(socket, handed, sizeof handed, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // An empty queue, a closed socket and an error all end the drain; records already inserted
    // stay.
    if (got <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof handed[0]; ++i)
      if (handed[i].pid > 0) into.insert({handed[i].pid, handed[i].start_time});
  }
}

}  // namespace proc::tree_detail

namespace proc {

namespace {

// The command run by the reaper with these options (its first argument).
bool under_reaper(Command& cmd, std::string options) {
  auto reaper = tree_detail::reaper_program();
  if (!reaper) return false;
  // The program appears twice, as the file to run and as its argv[0]: "git gc" with a bound of 30
  // seconds becomes "-t30 git git gc".
  std::vector<std::string> args = {std::move(options), cmd.program, cmd.program};
  args.insert(args.end(), std::make_move_iterator(cmd.args.begin()), std::make_move_iterator(cmd.args.end()));
  cmd.args = std::move(args);
  cmd.program = reaper->string();
  return true;
}

}  // namespace

bool bound_by_reaper(Command& cmd, uint64_t seconds) {
  if (!under_reaper(cmd, std::string("-") + reaper_protocol::kTimeBound + std::to_string(seconds))) return false;
  // Set only after the rewrite succeeded, so that a refused command stays unchanged.
  cmd.own_session = true;
  return true;
}

bool ended_with_program_by_reaper(Command& cmd) {
  return under_reaper(cmd, std::string("-") + reaper_protocol::kEndsWithProgram);
}

}  // namespace proc
