#include "support/desktop_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace testing_support {

DesktopProgram::DesktopProgram() = default;

DesktopProgram::~DesktopProgram() {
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

Status DesktopProgram::start(const std::filesystem::path& program) {
  log_ = make_temp_dir("desktop") / "stderr";
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + log_.string());
  proc::Command cmd(program.string());
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "PATH"});
  cmd.set_env("DISPLAY", server_.display());
  cmd.err = proc::Stdio::Fd;
  cmd.err_fd = fd;
  auto child = proc::spawn(cmd);
  ::close(fd);
  if (!child) return fail(child.error());
  child_ = std::move(*child);
  return {};
}

std::string DesktopProgram::xdotool(const std::string& args) const {
  auto run = sh("DISPLAY='" + server_.display() + "' timeout 60 xdotool " + args + " 2>&1");
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return run.code == 0 ? out : "failed (" + std::to_string(run.code) + "): " + out;
}

std::string DesktopProgram::stderr_text() const { return log_.empty() ? "" : read_text(log_); }

bool DesktopProgram::running() {
  auto state = child_.try_wait();
  return state && !*state;
}

}  // namespace testing_support
