// The program with real windows (GTK and WebKitGTK) on a private X server,
// looked at with xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "framework/desktop_backend.hpp"
#include "support/desktop_program.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

const std::string kProgram = testing_support::DesktopProgram::built_program().string();

TEST(DesktopWindows, WithoutADisplayTheProgramAsksForHeadless) {
  for (const char* display : {"", "DISPLAY=:4095"}) {
    auto run = testing_support::sh(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + display + " '" + kProgram +
                                   "' 2>&1 </dev/null");
    EXPECT_EQ(run.code, 2) << display;
    EXPECT_EQ(run.out, "tessivar-desktop: no display; start it with --headless\n") << display;
  }
}

// The window layer is a module beside the program. A copy of the program
// without it, or with a damaged one, says why in one line and ends with
// status 2; headless, it needs no module and runs as ever.
TEST(DesktopWindows, WithoutItsWindowModuleTheProgramSaysWhy) {
  auto dir = testing_support::make_temp_dir("no-window-module");
  std::filesystem::copy_file(kProgram, dir / "tessivar-desktop");
  const auto module = dir / framework::kDesktopModuleName;
  const std::string start = "env DISPLAY=:4095 '" + (dir / "tessivar-desktop").string() + "'";
  auto run = testing_support::sh(start + " 2>&1 </dev/null");
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "tessivar-desktop: the window module does not load: " + module.string() +
                         ": cannot open shared object file: No such file or directory\n");
  testing_support::write_text(module, "not a library\n");
  run = testing_support::sh(start + " 2>&1 </dev/null");
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.out.starts_with("tessivar-desktop: the window module does not load: " + module.string() + ": "))
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  run = testing_support::sh(start + " --headless 2>&1 </dev/null");
  EXPECT_EQ(run.code, 0) << run.out;
}

// The program on its own X server, ended by its process group.
struct Desktop : testing::Test {
  void SetUp() override {
    if (std::string why = desktop.why_not(); !why.empty()) GTEST_SKIP() << why;
    auto started = desktop.start(program_path);
    ASSERT_TRUE(started) << started.error();
  }
  std::string xdotool(const std::string& args) { return desktop.xdotool(args); }
  std::string stderr_text() { return desktop.stderr_text(); }
  proc::Child& program() { return desktop.child(); }

  testing_support::DesktopProgram desktop;
  std::filesystem::path program_path = testing_support::DesktopProgram::built_program();
};

TEST_F(Desktop, TheMainWindowOpensTitledTessivarAtItsSize) {
  std::string id = xdotool("search --sync --onlyvisible --name '^Tessivar$'");
  ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << id << "\n" << stderr_text();
  EXPECT_EQ(xdotool("getwindowpid " + id), std::to_string(program().pid()));
  std::string geometry = xdotool("getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 1400x900"), std::string::npos) << geometry;
  // Still running: nothing ended it after the window opened.
  EXPECT_TRUE(desktop.running()) << stderr_text();
}

// A copy of the program whose sandbox launcher (beside it) finds no usable
// bubblewrap: web content runs without a sandbox, one line says why, and
// the window opens all the same.
struct DesktopWithoutConfinement : Desktop {
  void SetUp() override {
    auto dir = testing_support::make_temp_dir("unconfined");
    std::filesystem::copy_file(kProgram, dir / "tessivar-desktop");
    // A copy of the program with its window module beside it, as installed.
    std::filesystem::copy_file(std::filesystem::path(kProgram).parent_path() / framework::kDesktopModuleName,
                               dir / framework::kDesktopModuleName);
    testing_support::write_text(
        dir / "tessivar-sandbox",
        "#!/bin/sh\n[ \"$1\" = --probe ] && echo '{\"bwrap\":false,\"user_namespaces\":true,\"landlock_abi\":0}'\n");
    std::filesystem::permissions(dir / "tessivar-sandbox", std::filesystem::perms::owner_all);
    program_path = dir / "tessivar-desktop";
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
  EXPECT_EQ(testing_support::confined_web_processes(program().pid()), 0u);
}

}  // namespace
