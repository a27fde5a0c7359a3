#pragma once
// A controlled world for command resolution and Node discovery: the test's
// HOME, PATH "/usr/bin:/bin" unless the test sets its own, the toolchain prefixes replaced by two folders
// outside HOME ("brew" and "usrlocal"), no remembered checkouts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../worktrees/git_fixture.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace discovery_tests {

namespace fs = std::filesystem;
using worktree_tests::ScopedEnv;

// Writes an executable script.
inline fs::path make_exec(const fs::path& path, const std::string& body = "exit 0\n",
                          const std::string& shebang = "#!/bin/sh") {
  testing_support::write_text(path, shebang + "\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline void make_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

class DiscoveryWorld : public testing::Test {
 protected:
  void SetUp() override {
    local_harness::clear_known_checkout_roots_for_tests();
    local_harness::install_node_toolchain_discovery();
    char pattern[] = "/tmp/tessivar-prefixes-XXXXXX";
    outside = fs::path(::mkdtemp(pattern));
    brew = outside / "brew";
    usrlocal = outside / "usrlocal";
    fs::create_directories(brew / "bin");
    fs::create_directories(usrlocal / "bin");
    toolchain::set_toolchain_prefixes(std::vector<fs::path>{brew, usrlocal});
    home = testing_support::test_home();
    nvm = std::make_unique<ScopedEnv>("NVM_DIR", std::nullopt);
    // git is found through the search list: remembered checkouts need it.
    path = std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin");
  }
  void TearDown() override {
    toolchain::set_toolchain_prefixes(std::nullopt);
    local_harness::clear_known_checkout_roots_for_tests();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  // The original PATH comes back at the end of the test.
  void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

  fs::path outside, brew, usrlocal, home;
  std::unique_ptr<ScopedEnv> nvm, path;
};

}  // namespace discovery_tests
