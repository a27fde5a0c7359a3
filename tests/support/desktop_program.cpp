/*
 * Launches the desktop program on the fixture's own X display and drives it from outside through
 * xdotool run in a shell. start() sends the two output streams to files that can be read while the
 * program runs, and the window helpers build on the text xdotool prints, polling until the wanted
 * state shows. The process group is killed and the child reaped on destruction, if that has not
 * happened yet.
 */
#include "support/desktop_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it gets at least one look even with a limit of
// zero. A slow `done` can make the wait longer than `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Digits only, which also turns away the "failed (...)" text and the empty answer of xdotool().
bool is_window_id(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

DesktopProgram::DesktopProgram(const std::string& screen) : server_(screen) {}

DesktopProgram::~DesktopProgram() {
  // The pid test covers an object whose start() was not called or failed.
  if (child_.pid() > 0 && !child_.reaped()) {
    (void)proc::signal_group_checked(child_.pid(), SIGKILL);
    (void)child_.wait();
  }
}

std::string DesktopProgram::why_not() const {
  if (!server_.ready()) return server_.why_not();
  if (sh("command -v xdotool").code != 0) return "xdotool is not installed";
  return "";
}

std::filesystem::path DesktopProgram::built_program() {
  return std::filesystem::path(TESSIVAR_BINARY_DIR) / "tessivar-desktop";
}

Status DesktopProgram::start(const std::filesystem::path& program, const std::vector<std::string>& env) {
  auto dir = make_temp_dir("desktop");
  log_ = dir / "stderr";
  out_ = dir / "stdout";
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + log_.string());
  int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    ::close(fd);
    return fail("cannot create " + out_.string());
  }
  proc::Command cmd(program.string());
  // Only these variables come from the test's own environment. DISPLAY is set next and the
  // caller's entries last, so an entry can replace any of them.
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "PATH"});
  testing_support::add_sanitizer_options(cmd.env);
  cmd.set_env("DISPLAY", server_.display());
  for (const auto& entry : env) {
    // Splits at the first equals sign: "A=b=c" sets A to "b=c". An entry without one is skipped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) cmd.set_env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  cmd.out = proc::Stdio::Fd;
  cmd.out_fd = out_fd;
  cmd.err = proc::Stdio::Fd;
  cmd.err_fd = fd;
  auto child = proc::spawn(cmd);
  ::close(fd);
  ::close(out_fd);
  if (!child) return fail(child.error());
  child_ = std::move(*child);
  return {};
}

// `args` goes to the shell as it stands, so the caller does its quoting. When the 60 seconds run
// out, timeout ends xdotool and the answer starts with "failed (124)".
std::string DesktopProgram::xdotool(const std::string& args) const {
  auto run = sh("DISPLAY='" + server_.display() + "' timeout 60 xdotool " + args + " 2>&1");
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return run.code == 0 ? out : "failed (" + std::to_string(run.code) + "): " + out;
}

std::string DesktopProgram::other_visible_window(const std::string& main) const {
  std::istringstream ids(xdotool("search --onlyvisible --pid " + std::to_string(child_.pid())));
  // A search that fails gives a "failed" line, which is no window id, so it ends in the same empty
  // answer as finding no other window.
  for (std::string id; std::getline(ids, id);)
    if (is_window_id(id) && id != main) return id;
  return "";
}

int DesktopProgram::toggle_capture_to(bool shown, const std::string& main) const {
  for (int presses = 1; presses <= 4; ++presses) {
    // The window ignores a show that comes right after a hide.
    if (shown) std::this_thread::sleep_for(500ms);
    // A key press that works prints nothing, so any text here is a failure and ends the attempt
    // with 0.
    if (xdotool("key ctrl+shift+j") != "") return 0;
    // To show, the other window's id must be non-empty (false != true); to hide, it must be empty
    // (true != false). Four presses of 20 seconds each bound the wait to about 80 seconds plus the
    // pauses.
    if (within(20s, [&] { return other_visible_window(main).empty() != shown; })) return presses;
  }
  return 0;
}

// The paths are empty until start() sets them, so before that the answer is empty text.
std::string DesktopProgram::stderr_text() const { return log_.empty() ? "" : read_text(log_); }
std::string DesktopProgram::stdout_text() const { return out_.empty() ? "" : read_text(out_); }

bool DesktopProgram::running() {
  auto state = child_.try_wait();
  // A state that cannot be read counts as not running.
  return state && !*state;
}

}  // namespace testing_support
