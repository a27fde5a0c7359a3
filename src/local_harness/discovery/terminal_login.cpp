/*
 * Builds the login line of an agent tool and hands it to a terminal emulator, or to a detached
 * tmux session when there is no display or no emulator is found. The line travels as an argument
 * of a fixed shell script, with a search path stripped of checkout directories. The process that
 * opens the terminal is watched by a detached thread, which shares its exit status and error text
 * with the caller under a mutex. The caller waits only for a short grace period and takes a runner
 * that is still alive as accepted.
 */
#include "local_harness/discovery/terminal_login.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/devin_program.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/search_dirs.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexFileStore = "cli_auth_credentials_store=\"file\"";
std::atomic<int64_t> runner_grace_ms{1000};
constexpr size_t kStderrCap = 64 * 1024;

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The user's search directories that a login shell may use: absolute, outside
// every remembered checkout, each once.
std::string login_path() {
  const auto pairs = checkout_root_pairs(known_checkout_roots());
  std::vector<fs::path> kept;
  for (const auto& dir : command_search_dirs()) {
    if (!path_dir_is_outside_checkouts(dir, pairs)) continue;
    bool seen = false;
    for (const auto& k : kept)
      if (text::path_equal(k, dir)) seen = true;
    // Only unseen directories are appended, so the first occurrence keeps its place and the search
    // order survives: a, b, a becomes a, b.
    if (!seen) kept.push_back(dir);
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ':';
    out += k.native();
  }
  return text::utf8_lossy(out);
}

std::optional<fs::path> find_program(const std::string& name) {
  // A name with a slash is taken as a path and not searched for, so TERMINAL may hold either form.
  if (name.find('/') != std::string::npos) {
    if (files::is_regular_following_links(name)) return fs::path(name);
    return std::nullopt;
  }
  return command_invocation_resolution(name).path;
}

std::optional<fs::path> find_terminal_emulator() {
  std::vector<std::string> names;
  if (auto chosen = env_nonempty("TERMINAL")) names.push_back(*chosen);
  for (const char* n : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) names.emplace_back(n);
  for (const auto& n : names)
    if (auto found = find_program(n)) return found;
  return std::nullopt;
}

// What the runner did within its grace period. Its standard error is drained
// by a thread of its own for as long as anything holds it open, so a runner
// that goes on (a terminal window) never meets a closed pipe; the thread also
// reaps it.
struct RunnerWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<proc::ExitStatus> status;
  std::string err;
};

void watch_runner(proc::Child child, std::shared_ptr<RunnerWatch> watch) {
  core::UniqueFd err = std::move(child.stderr_pipe());
  // drain reads until the pipe is empty; with a blocking descriptor it would hang there and the
  // runner's exit would go unnoticed.
  if (err) ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    char buf[4096];
    while (err) {
      ssize_t got = ::read(err.get(), buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lock(watch->mutex);
        // The cap is tested before the append, so the text can pass it by less than one read:
        // 65535 bytes kept plus 4096 gives 69631. Later bytes are still read and dropped, which
        // keeps the writer from stalling on a full pipe.
        if (watch->err.size() < kStderrCap) watch->err.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || errno != EAGAIN) err.reset();
      return;
    }
  };
  bool reaped = false;
  // The pipe and the process end independently: a runner may exit while something it started still
  // holds its standard error, so the loop goes on until both are finished.
  while (err || !reaped) {
    if (err) {
      // The 20 ms limit makes a silent runner's exit status get checked regularly as well.
      pollfd p{err.get(), POLLIN, 0};
      (void)::poll(&p, 1, 20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain();
    if (!reaped) {
      auto polled = child.try_wait();
      if (!polled || *polled) {
        drain();  // everything the runner wrote before it ended
        std::lock_guard lock(watch->mutex);
        // A failed status query is recorded as wait status 256, which is exit code 1, so the
        // waiting caller sees a failure.
        watch->status = polled ? **polled : proc::ExitStatus{1 << 8};
        reaped = true;
        watch->changed.notify_all();
      }
    }
  }
}

Status run_login_runner(proc::Command cmd) {
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) return fail("open official CLI login in Terminal: " + child.error());
  auto watch = std::make_shared<RunnerWatch>();
  std::thread(watch_runner, std::move(*child), watch).detach();
  std::unique_lock lock(watch->mutex);
  const std::chrono::milliseconds grace(runner_grace_ms.load());
  // Waiting releases the mutex, which lets the watcher store output and status. No status by the
  // end of the grace period means the runner is still up, as an emulator showing its window is.
  if (!watch->changed.wait_for(lock, grace, [&] { return watch->status.has_value(); })) return {};
  if (watch->status->success()) return {};
  return fail("Terminal could not open the official CLI login: " + text::lossy_trimmed(watch->err));
}

}  // namespace

void set_login_runner_grace_for_tests(std::chrono::milliseconds grace) { runner_grace_ms = grace.count(); }

Result<std::string> login_command_line(LocalHarnessKind kind, const std::optional<std::string>& account_profile_id) {
  switch (kind) {
    case LocalHarnessKind::Codex: {
      // The setting makes Codex keep its credentials in a file under CODEX_HOME, so the login
      // belongs to this profile. Its inner quotes are part of the value, hence the shell quoting.
      auto home = codex_profile_home(account_profile_id.value_or("default"));
      if (!home) return fail(home.error());
      return "CODEX_HOME=" + text::shell_quote(text::lossy_path(*home)) + " codex -c " +
             text::shell_quote(kCodexFileStore) + " login";
    }
    case LocalHarnessKind::Claude: return std::string("claude auth login");
    case LocalHarnessKind::OpenCode: return std::string("opencode");
    case LocalHarnessKind::Grok: return std::string("grok login");
    case LocalHarnessKind::Cursor: return std::string("cursor-agent login");
    case LocalHarnessKind::Devin: {
      auto resolved = command_invocation_resolution("devin");
      if (!resolved.path) return fail("devin CLI not found on PATH or a managed toolchain");
      auto verified = verify_devin_program_path(*resolved.path);
      if (!verified) return fail(verified.error());
      return text::shell_quote(text::lossy_path(*verified)) + " auth login";
    }
  }
  return fail("unknown harness kind");
}

Status open_local_harness_login(LocalHarnessKind kind, const std::optional<std::string>& account_profile_id) {
  auto line = login_command_line(kind, account_profile_id);
  if (!line) return fail(line.error());
  // After -c and the script, sh takes the next word as $0 and the login line as $1, which the
  // wrapper runs.
  const std::vector<std::string> script = {"/bin/sh", "-c", std::string(kLoginWrapper), "tessivar-login", *line};
  const std::string path = login_path();
  auto home = files::home_dir();

  const bool display = env_nonempty("DISPLAY") || env_nonempty("WAYLAND_DISPLAY");
  if (auto emulator = display ? find_terminal_emulator() : std::nullopt) {
    proc::Command cmd(emulator->native());
    // gnome-terminal takes the command after a double dash; the other emulators are given -e.
    cmd.arg(emulator->filename() == "gnome-terminal" ? "--" : "-e");
    for (const auto& a : script) cmd.arg(a);
    cmd.env = proc::current_env();
    cmd.set_env("PATH", path);
    if (home) cmd.cwd = *home;
    return run_login_runner(std::move(cmd));
  }

  auto tmux = command_invocation_resolution("tmux").path;
  if (!tmux) return fail("open official CLI login in Terminal: no terminal emulator or tmux found");
  // The random suffix keeps a second login for the same kind from colliding with a session that is
  // still open.
  const std::string session = "tessivar-login-" + std::string(harness_kind_name(kind)) + "-" + random_hex(4);
  proc::Command cmd(tmux->native(), {"new-session", "-d", "-s", session});
  if (home) {
    cmd.arg("-c");
    cmd.arg(home->native());
  }
  // PATH is put into the session itself, because a tmux server that is already running keeps the
  // environment it was started with.
  cmd.arg("-e");
  cmd.arg("PATH=" + path);
  for (const auto& a : script) cmd.arg(a);
  cmd.env = proc::current_env();
  cmd.set_env("PATH", path);
  if (home) cmd.cwd = *home;
  TRY_STATUS(run_login_runner(std::move(cmd)));
  diag::raw_line("[local-harness] official CLI login opened in a tmux session; attach with `tmux attach -t " + session +
                 "`");
  return {};
}

}  // namespace local_harness
