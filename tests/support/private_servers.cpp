/*
 * Starts private servers as child processes of a test and reports whether they are usable. A
 * constructor looks for the program, spawns it with a reduced environment and, except for the
 * compositor, polls for a sign that it serves. Failures to find, spawn or reach a server leave
 * ready_ false and a reason in why_not_. The window manager and the compositor need an XServer
 * that is already up, and take over its reason when it is not.
 */
#include "support/private_servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "capture/perf.hpp"
#include "support/test_support.hpp"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// The name goes into the shell line unquoted, so it must be a plain program name.
bool on_path(const std::string& tool) { return sh("command -v " + tool + " >/dev/null 2>&1").code == 0; }

// The server's command, ended by the system when the test process goes (a
// crash, a timeout or the test program's _exit, which skips destructors of
// servers kept in statics): setpriv sets the parent-death signal and execs
// the server in its place.
proc::Command server_command(const std::string& program, std::vector<std::string> args) {
  // Without setpriv the server still runs, but then only end() stops it.
  if (!on_path("setpriv")) return proc::Command(program, std::move(args));
  // For example, "dbus-daemon" with "--session" becomes setpriv --pdeathsig TERM dbus-daemon
  // --session. As setpriv execs the server, the child's pid stays the server's own, which the lock
  // check in XServer depends on.
  args.insert(args.begin(), {"--pdeathsig", "TERM", program});
  return proc::Command("setpriv", std::move(args));
}

// Ends the server's whole group and reaps it.
void end(proc::Child& child) {
  // Reached twice when a constructor gave up and the base destructor follows. A pid of zero or
  // less must never be signalled, since kill gives such values a wider meaning, and a reaped pid
  // may already belong to another process.
  if (child.pid() <= 0 || child.reaped()) return;
  (void)proc::signal_group_checked(child.pid(), SIGTERM);
  // 50 rounds of 100 ms give the server about 5 s to leave after SIGTERM before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    auto done = child.try_wait();
    if (!done || *done) return;
    std::this_thread::sleep_for(100ms);
  }
  (void)proc::signal_group_checked(child.pid(), SIGKILL);
  (void)child.wait();
}

// Waits until `ok` or the child ended or 20 s passed.
template <class F>
bool wait_ready(proc::Child& child, F ok) {
  // 200 sleeps of 100 ms make the 20 s; the time spent inside `ok` comes on top.
  for (int i = 0; i < 200; ++i) {
    if (ok()) return true;
    auto done = child.try_wait();
    // Stops early on a failed wait as well as on an exit, since neither leaves a child worth
    // polling.
    if (!done || *done) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The pid an X server's lock file names (ten digits, a line feed), or -1.
pid_t lock_pid(const std::string& lock) {
  std::ifstream in(lock);
  long pid = -1;
  // Extraction skips the blanks that pad the number. A missing or empty file ends here, and -1
  // equals no running child's pid.
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

}  // namespace

PrivateServer::~PrivateServer() { end(child_); }

SoundServer::SoundServer() {
  if (!on_path("pulseaudio") || !on_path("pactl")) {
    why_not_ = "pulseaudio or pactl is not installed";
    return;
  }
  auto dir = make_temp_dir("sound-server");
  auto runtime = dir / "run";
  // The runtime folder is made private to this user (0700), as XDG_RUNTIME_DIR is required to be.
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  auto socket = dir / "native";
  address_ = "unix:" + socket.string();
  // "-n" skips the default start-up script, so only the modules named here are loaded at start.
  // The idle time of -1 keeps the server up without clients, and auth-anonymous lets clients in
  // without a shared cookie.
  proc::Command cmd = server_command("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                   "--use-pid-file=no", "--system=no", "--log-target=stderr",
                                   "-L", "module-null-sink sink_name=capture_test",
                                   "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"});
  cmd.env = proc::inherit_env({"PATH"});
  // Home, runtime and configuration folders all lie in the temporary folder, which keeps the
  // user's own PulseAudio settings out of the test.
  cmd.set_env("HOME", dir.string());
  cmd.set_env("XDG_RUNTIME_DIR", runtime.string());
  cmd.set_env("XDG_CONFIG_HOME", (dir / "config").string());
  cmd.err = proc::Stdio::Null;
  auto child = proc::spawn(cmd);
  if (!child) {
    why_not_ = "pulseaudio did not start: " + child.error();
    return;
  }
  child_ = std::move(*child);
  // Asks for a real answer over the socket, as the socket's file alone would not show that the
  // server responds.
  ready_ = wait_ready(child_, [&] { return sh("pactl -s " + address_ + " info >/dev/null 2>&1").code == 0; });
  if (!ready_) {
    why_not_ = "pulseaudio did not come up on its private socket";
    end(child_);
  }
}

XServer::XServer(const std::string& screen) {
  if (!on_path("Xvfb")) {
    why_not_ = "Xvfb is not installed";
    return;
  }
  // A display number of our own: the first whose socket and lock are free.
  for (int n = 90 + static_cast<int>(::getpid() % 400), tries = 0; tries < 20; ++n, ++tries) {
    // Pid 1234 starts at 90 + 34 = 124 and the search goes no further than 143. A number skipped
    // as taken uses up one of the 20 tries too.
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
    proc::Command cmd = server_command("Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", screen});
    cmd.env = proc::inherit_env({"PATH"});
    auto child = proc::spawn(cmd);
    if (!child) {
      why_not_ = "Xvfb did not start: " + child.error();
      return;
    }
    child_ = std::move(*child);
    address_ = ":" + std::to_string(n);
    // Two tests may pick the same free number at once: the server is ours
    // when the lock names its pid (the other one ends, and we try on).
    ready_ = wait_ready(child_, [&] { return std::filesystem::exists(socket) && lock_pid(lock) == child_.pid(); });
    if (ready_) return;
    // The child of this try has to be gone before the next round assigns child_ again.
    end(child_);
  }
  why_not_ = "Xvfb did not come up on a free display";
}

WindowManager::WindowManager(const XServer& server) {
  if (!on_path("openbox")) {
    why_not_ = "openbox is not installed";
    return;
  }
  if (!server.ready()) {
    why_not_ = server.why_not();
    return;
  }
  auto dir = make_temp_dir("window-manager");
  write_text(dir / "rc.xml",
             "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
             "<theme><keepBorder>no</keepBorder></theme>\n<desktops><number>1</number></desktops>\n"
             "</openbox_config>\n");
  // Openbox runs its start-up command once it manages the screen.
  auto started = dir / "started";
  proc::Command cmd =
      server_command("openbox", {"--config-file", (dir / "rc.xml").string(), "--startup", "touch " + started.string()});
  cmd.env = proc::inherit_env({"PATH"});
  cmd.set_env("DISPLAY", server.display());
  cmd.set_env("HOME", dir.string());
  cmd.err = proc::Stdio::Null;
  auto child = proc::spawn(cmd);
  if (!child) {
    why_not_ = "openbox did not start: " + child.error();
    return;
  }
  child_ = std::move(*child);
  // The file made by the start-up command is the sign of readiness, so clients find the screen
  // already managed.
  ready_ = wait_ready(child_, [&] { return std::filesystem::exists(started); });
  if (!ready_) {
    why_not_ = "openbox did not come up on " + server.display();
    end(child_);
  }
}

Compositor::Compositor(const XServer& server) {
  if (!on_path("xcompmgr")) {
    why_not_ = "xcompmgr is not installed";
    return;
  }
  if (!server.ready()) {
    why_not_ = server.why_not();
    return;
  }
  log_ = make_temp_dir("compositor") / "stderr";
  // Has to stay open until the spawn below; this process's copy closes when the constructor
  // returns.
  core::UniqueFd err(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  proc::Command cmd = server_command("xcompmgr", {});
  cmd.env = proc::inherit_env({"PATH"});
  cmd.set_env("DISPLAY", server.display());
  // If the log cannot be opened, the compositor still starts and its standard error is dropped.
  cmd.err = err ? proc::Stdio::Fd : proc::Stdio::Null;
  cmd.err_fd = err.get();
  auto child = proc::spawn(cmd);
  if (!child) {
    why_not_ = "xcompmgr did not start: " + child.error();
    return;
  }
  child_ = std::move(*child);
  // Set without polling: here ready() says only that the process was spawned, and running() tells
  // whether it is still there.
  ready_ = true;
}

bool Compositor::running() {
  auto done = child_.try_wait();
  // True only when the wait call worked and brought no exit status.
  return done && !*done;
}

// The path stays empty when the constructor returned before choosing it, and then there is nothing
// to read.
std::string Compositor::output() const { return log_.empty() ? "" : read_text(log_); }

MessageBus::MessageBus() {
  if (!on_path("dbus-daemon")) {
    why_not_ = "dbus-daemon is not installed";
    return;
  }
  auto dir = make_temp_dir("message-bus");
  auto socket = dir / "bus";
  address_ = "unix:path=" + socket.string();
  // "--nofork" keeps the daemon in the spawned process, so that child_ and end() refer to the
  // daemon itself.
  proc::Command cmd = server_command("dbus-daemon", {"--session", "--nofork", "--nosyslog", "--address=" + address_});
  cmd.env = proc::inherit_env({"PATH"});
  cmd.err = proc::Stdio::Null;
  auto child = proc::spawn(cmd);
  if (!child) {
    why_not_ = "dbus-daemon did not start: " + child.error();
    return;
  }
  child_ = std::move(*child);
  ready_ = wait_ready(child_, [&] { return std::filesystem::exists(socket); });
  if (!ready_) {
    why_not_ = "dbus-daemon did not come up on its private socket";
    end(child_);
  }
}

size_t confined_web_processes(int parent) {
  size_t found = 0;
  for (uint32_t child : perf::child_pids(static_cast<uint32_t>(parent))) {
    auto cmdline = read_text("/proc/" + std::to_string(child) + "/cmdline");
    // Arguments in cmdline are separated by zero bytes. The length 15 is the 14 characters of the
    // path plus that zero, so a longer program name with the same beginning does not match. The
    // search for the web process then covers all the arguments.
    if (cmdline.starts_with(std::string_view("/usr/bin/bwrap\0", 15)) &&
        cmdline.find("WebKitWebProcess") != std::string::npos)
      ++found;
  }
  return found;
}

}  // namespace testing_support
