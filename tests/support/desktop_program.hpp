#pragma once
// The real program with its windows (no --headless) on a private X server,
// looked at with xdotool: its standard error goes to a file, and it is ended
// by its process group when the object goes.
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"
#include "support/private_servers.hpp"

namespace testing_support {

class DesktopProgram {
 public:
  // Starts the X server only; start() starts the program on it.
  DesktopProgram();
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Why the program cannot run here (no X server, no xdotool); empty when it can.
  std::string why_not() const;
  // The program of this build.
  static std::filesystem::path built_program();
  Status start(const std::filesystem::path& program = built_program());

  // xdotool's answer on the display, without the trailing line feed, or
  // "failed (<status>): <output>".
  std::string xdotool(const std::string& args) const;
  std::string stderr_text() const;
  // Whether the program is still running.
  bool running();

  const XServer& server() const { return server_; }
  proc::Child& child() { return child_; }

 private:
  XServer server_;
  std::filesystem::path log_;
  proc::Child child_;
};

}  // namespace testing_support
