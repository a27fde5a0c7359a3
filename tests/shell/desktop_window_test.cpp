// The program with real windows (GTK and WebKitGTK) on a private X server,
// looked at with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "core/process.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

const std::string kProgram = std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop";

TEST(DesktopWindows, WithoutADisplayTheProgramAsksForHeadless) {
  for (const char* display : {"", "DISPLAY=:4095"}) {
    auto run = testing_support::sh(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + display + " '" + kProgram +
                                   "' 2>&1 </dev/null");
    EXPECT_EQ(run.code, 2) << display;
    EXPECT_EQ(run.out, "tessivar-desktop: no display; start it with --headless\n") << display;
  }
}

// The program on its own X server, ended by its process group.
struct Desktop : testing::Test {
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << server.why_not();
    if (testing_support::sh("command -v xdotool").code != 0) GTEST_SKIP() << "xdotool is not installed";
    log = testing_support::make_temp_dir("desktop") / "stderr";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    proc::Command cmd(program_path);
    cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "PATH"});
    cmd.set_env("DISPLAY", server.display());
    cmd.err = proc::Stdio::Fd;
    cmd.err_fd = fd;
    auto child = proc::spawn(cmd);
    ::close(fd);
    ASSERT_TRUE(child) << child.error();
    program = std::move(*child);
  }
  void TearDown() override {
    if (program.pid() > 0) {
      (void)proc::signal_group_checked(program.pid(), SIGKILL);
      (void)program.wait();
    }
  }
  // xdotool's answer on our display, without the trailing line feed.
  std::string xdotool(const std::string& args) {
    auto run = testing_support::sh("DISPLAY='" + server.display() + "' timeout 60 xdotool " + args + " 2>&1");
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return run.code == 0 ? out : "failed (" + std::to_string(run.code) + "): " + out;
  }
  std::string stderr_text() { return testing_support::read_text(log); }

  testing_support::XServer server;
  std::string program_path = kProgram;
  std::filesystem::path log;
  proc::Child program;
};

TEST_F(Desktop, TheMainWindowOpensTitledTessivarAtItsSize) {
  std::string id = xdotool("search --sync --onlyvisible --name '^Tessivar$'");
  ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << id << "\n" << stderr_text();
  EXPECT_EQ(xdotool("getwindowpid " + id), std::to_string(program.pid()));
  std::string geometry = xdotool("getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 1400x900"), std::string::npos) << geometry;
  // Still running: nothing ended it after the window opened.
  auto state = program.try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state) << stderr_text();
}

// A copy of the program whose sandbox launcher (beside it) finds no usable
// bubblewrap: web content runs without a sandbox, one line says why, and
// the window opens all the same.
struct DesktopWithoutConfinement : Desktop {
  void SetUp() override {
    auto dir = testing_support::make_temp_dir("unconfined");
    std::filesystem::copy_file(kProgram, dir / "tessivar-desktop");
    testing_support::write_text(
        dir / "tessivar-sandbox",
        "#!/bin/sh\n[ \"$1\" = --probe ] && echo '{\"bwrap\":false,\"user_namespaces\":true,\"landlock_abi\":0}'\n");
    std::filesystem::permissions(dir / "tessivar-sandbox", std::filesystem::perms::owner_all);
    program_path = (dir / "tessivar-desktop").string();
    Desktop::SetUp();
  }
};

TEST_F(DesktopWithoutConfinement, WebContentRunsUnconfinedAndSaysWhy) {
  std::string id = xdotool("search --sync --onlyvisible --name '^Tessivar$'");
  ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << id << "\n" << stderr_text();
  const std::string line =
      "[window] web content runs without a sandbox: sandbox launcher unavailable: bubblewrap (/usr/bin/bwrap) "
      "cannot run here\n";
  std::string err = stderr_text();
  size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("without a sandbox", at + line.size()), std::string::npos) << err;
  EXPECT_EQ(testing_support::confined_web_processes(program.pid()), 0u);
}

}  // namespace
