// Every test case runs with its own temporary HOME and XDG folders, so no
// test reads or writes the real user's files or another test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process_tree.hpp"
#include "core/tree_reaper.hpp"
#include "core/time.hpp"

namespace {

class TemporaryHome : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    char pattern[] = "/tmp/tessivar-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) std::abort();
    home_ = dir;
    set("HOME", home_);
    set("XDG_DATA_HOME", home_ / ".local" / "share");
    set("XDG_CONFIG_HOME", home_ / ".config");
    set("XDG_STATE_HOME", home_ / ".local" / "state");
    set("XDG_CACHE_HOME", home_ / ".cache");
    // A runtime folder of its own, so private temporaries of tests running
    // side by side never meet.
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    set("XDG_RUNTIME_DIR", home_ / "run");
    std::filesystem::create_directories(home_ / ".local" / "share");
  }
  void OnTestEnd(const testing::TestInfo&) override {
    // A test that stopped early may have left its own clock installed, one
    // that no longer exists: the next test starts on the system clocks.
    timeutil::set_clock(nullptr);
    std::error_code ec;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(home_, ec);
  }

 private:
  static void set(const char* key, const std::filesystem::path& value) { ::setenv(key, value.c_str(), 1); }
  std::filesystem::path home_;
};

}  // namespace

int main(int argc, char** argv) {
  // The program ignores SIGPIPE; tests run under the same condition.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new TemporaryHome);
  // Test executables do not lie beside the reaper, as the program does.
  proc::tree_detail::set_reaper_for_tests(std::filesystem::path(TESSIVAR_BINARY_DIR) / "tessivar-reaper");
  int result = RUN_ALL_TESTS();
  // Detached supervisors, readers and pool threads may still be running, as
  // they are when the program itself exits; end the process the way the
  // program does, without tearing shared objects down under them (its empty
  // cgroup folders go, as at the program's exit).
  proc::release_tree_folders();
  std::fflush(nullptr);
  ::_exit(result);
}
