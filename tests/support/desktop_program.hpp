#pragma once
// The real program with its windows (no --headless) on a private X server,
// looked at with xdotool: its standard output and error go to files, and it
// is ended by its process group when the object goes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "support/private_servers.hpp"

namespace testing_support {

// Whether `done` came true within `limit` (looked at every 100 ms).
bool within(std::chrono::seconds limit, const std::function<bool()>& done);
// Whether xdotool answered a window id.
bool is_window_id(const std::string& s);

class DesktopProgram {
 public:
  // Starts the X server only (`screen` as XServer takes it); start() starts
  // the program on it.
  explicit DesktopProgram(const std::string& screen = "640x480x24");
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Why the program cannot run here (no X server, no xdotool); empty when it can.
  std::string why_not() const;
  // The program of this build.
  static std::filesystem::path built_program();
  // `env`: more "NAME=value" entries for the program.
  Status start(const std::filesystem::path& program = built_program(), const std::vector<std::string>& env = {});

  // xdotool's answer on the display, without the trailing line feed, or
  // "failed (<status>): <output>".
  std::string xdotool(const std::string& args) const;
  std::string stderr_text() const;
  // The program's visible window other than `main` (the capture window and
  // the popover have no title), or "".
  std::string other_visible_window(const std::string& main) const;
  // Presses ctrl+shift+j until a window other than `main` shows or hides as
  // wanted; answers how many presses that took, 0 when it never came. A
  // press can go elsewhere before the program grabbed the key; after that,
  // each press toggles once.
  int toggle_capture_to(bool shown, const std::string& main) const;
  std::string stdout_text() const;
  // Whether the program is still running.
  bool running();

  const XServer& server() const { return server_; }
  proc::Child& child() { return child_; }

 private:
  XServer server_;
  std::filesystem::path log_, out_;
  proc::Child child_;
};

}  // namespace testing_support
