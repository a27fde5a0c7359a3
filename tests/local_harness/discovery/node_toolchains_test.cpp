/*
 * Checks Node version parsing, the ordering of managed Node binaries, and the discovery that
 * builds on both. The parsing and ordering cases run on literal strings and paths, while the
 * NodeDiscovery cases lay out executables under a fixture home and two prefixes. Those compare
 * whole result vectors, so a wrong order fails just as a missing entry does. Discovery reads HOME
 * and NVM_DIR from the environment, which some cases change through ScopedEnv.
 */
#include "local_harness/discovery/node_toolchains.hpp"

#include <gtest/gtest.h>

#include "discovery_fixture.hpp"
#include "local_harness/parsed_version.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;

// Folds a failed parse into the text "none", so one table can hold accepted and rejected inputs
// side by side.
std::string version_text(std::string_view s) {
  auto v = parsed_version(s);
  return v ? to_string(*v) : "none";
}

TEST(ParsedVersion, ReadsTheFirstWordUpToBuildAndPreRelease) {
  // Missing components count as zero, and anything after the third is dropped unread: "1.2.3.4.x"
  // gives 1.2.3, while "1.x" fails because the bad part is among the first three.
  // 18446744073709551615 is the largest unsigned 64-bit value; one more is refused, not wrapped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"v20.11.1", "20.11.1"},
      {"24", "24.0.0"},
      {"22.1.0-nightly", "22.1.0"},
      {"  vv1.2 trailing", "1.2.0"},
      {"1.2.3.4.x", "1.2.3"},
      {"1.2.3+build.5", "1.2.3"},
      {"node", "none"},
      {"20..1", "none"},
      {"", "none"},
      {"1.", "none"},
      {"V1.0.0", "none"},
      {"18446744073709551615", "18446744073709551615.0.0"},
      {"18446744073709551616", "none"},
      {"1.x", "none"},
      {"\t v3.1\n", "3.1.0"},
      {"-1.0", "none"},
      {"18", "18.0.0"},
      {"18.17", "18.17.0"},
      {"1.2.3.4", "1.2.3"},
      {"v18.0.0-nightly built today", "18.0.0"},
      {"^18.0.0", "none"},
      {"18.x", "none"},
      {"lts/iron", "none"},
      {"1..2", "none"},
      {"99999999999999999999", "none"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(version_text(input), want) << input;
}

TEST(ManagedNodeVersion, TheNearestFolderNameThatParses) {
  EXPECT_EQ(version_text("x"), "none");
  auto v = [](const fs::path& p) {
    auto r = managed_node_path_version(p);
    return r ? to_string(*r) : "none";
  };
  EXPECT_EQ(v("/h/.nvm/versions/node/v20.11.1/bin/node"), "20.11.1");
  EXPECT_EQ(v("/opt/x/opt/node@24/bin/node"), "24.0.0");
  // An empty version after the @ is no version, and no folder higher up parses either.
  EXPECT_EQ(v("/opt/x/opt/node@/bin/node"), "none");
  EXPECT_EQ(v("/opt/x/opt/node@22.1.0-nightly/bin/node"), "22.1.0");
  EXPECT_EQ(v("/usr/local/bin/node"), "none");
  EXPECT_EQ(v("/srv/18.2/tools/opt/node/bin/node"), "18.2.0");  // a higher folder name
}

TEST(ManagedNodeOrder, VersionedFirstThenComponentByComponent) {
  // The higher version wins and equal versions fall back to the path, so /k precedes /m. Component
  // order puts /a/b before /a-b because "a" is a prefix of "a-b"; comparing whole strings would
  // reverse them, since '-' sorts before '/'.
  std::vector<fs::path> paths = {
      "/z/node", "/a-b/node", "/a/b/node", "/n/v18.0.0/bin/node", "/m/v20.1.0/bin/node", "/k/v20.1.0/bin/node"};
  EXPECT_EQ(sort_managed_node_binaries(paths),
            (std::vector<fs::path>{"/k/v20.1.0/bin/node", "/m/v20.1.0/bin/node", "/n/v18.0.0/bin/node", "/a/b/node",
                                   "/a-b/node", "/z/node"}));
}

class NodeDiscovery : public DiscoveryWorld {};

TEST_F(NodeDiscovery, EveryManagerAndPrefixInPreferenceOrder) {
  make_exec(home / ".nvm/versions/node/v18.19.0/bin/node");
  make_exec(home / ".fnm/node-versions/v18.19.0/installation/bin/node");
  make_exec(home / ".local/share/fnm/node-versions/v21.0.0/installation/bin/node");
  make_exec(home / ".asdf/installs/nodejs/16.0.0/bin/node");
  make_exec(home / ".volta/tools/image/node/22.3.1/bin/node");
  fs::create_directories(home / ".volta/tools/image/node/broken");  // no executable below: dropped
  make_exec(brew / "opt/node@20/bin/node");
  make_exec(brew / "opt/node@24/bin/node");  // a fixed candidate and a keg: listed once
  make_exec(usrlocal / "opt/node/bin/node");
  // The same file thus appears twice in the result, with version 20 under the keg and without a
  // version here: duplicates are judged by path, not by link target.
  make_link(brew / "opt/node@20/bin/node", brew / "bin/node");  // listed under its link path
  make_exec(brew / "opt/notnode@30/bin/node");                  // not a node@ keg

  EXPECT_EQ(discover_managed_node_binaries(),
            (std::vector<fs::path>{
                brew / "opt/node@24/bin/node",
                home / ".volta/tools/image/node/22.3.1/bin/node",
                home / ".local/share/fnm/node-versions/v21.0.0/installation/bin/node",
                brew / "opt/node@20/bin/node",
                home / ".fnm/node-versions/v18.19.0/installation/bin/node",  // same version: smaller path first
                home / ".nvm/versions/node/v18.19.0/bin/node",
                home / ".asdf/installs/nodejs/16.0.0/bin/node",
                brew / "bin/node",  // no version of its own: after every versioned one
                usrlocal / "opt/node/bin/node",
            }));
}

TEST_F(NodeDiscovery, NvmDirReplacesTheHomeFolderOfNvm) {
  make_exec(home / ".nvm/versions/node/v18.19.0/bin/node");
  fs::path elsewhere = outside / "nvm";
  make_exec(elsewhere / "versions/node/v20.0.0/bin/node");
  ScopedEnv nvm_dir("NVM_DIR", elsewhere.string());
  EXPECT_EQ(discover_managed_node_binaries(), (std::vector<fs::path>{elsewhere / "versions/node/v20.0.0/bin/node"}));
  // An explicit nullopt wins over the NVM_DIR variable, which is still set at this point.
  EXPECT_EQ(discover_managed_node_binaries_from(home, std::nullopt),
            (std::vector<fs::path>{home / ".nvm/versions/node/v18.19.0/bin/node"}));
}

TEST_F(NodeDiscovery, WithoutAHomeNothingIsSearched) {
  // A keg that discovery would list if there were a home, so the empty result shows that a missing
  // HOME stops the prefix search too.
  make_exec(brew / "opt/node@24/bin/node");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(discover_managed_node_binaries().empty());
  EXPECT_EQ(node_toolchain_fallback_dirs(), (std::vector<fs::path>{brew / "bin", usrlocal / "bin"}));
}

TEST_F(NodeDiscovery, FallbackDirectoriesAreTheNodeFoldersThenThePrefixBins) {
  make_exec(home / ".nvm/versions/node/v20.0.0/bin/node");
  make_exec(usrlocal / "bin/node");
  // The usrlocal bin folder now leads brew's because a node was found in it, and it is not
  // repeated among the prefix bins.
  EXPECT_EQ(node_toolchain_fallback_dirs(),
            (std::vector<fs::path>{home / ".nvm/versions/node/v20.0.0/bin", usrlocal / "bin", brew / "bin"}));
}

TEST_F(NodeDiscovery, PushSkipsMissingFilesAndEqualPaths) {
  std::vector<fs::path> list;
  fs::path node = make_exec(outside / "n/bin/node");
  push_node_if_present(list, node);
  // The "." component makes this path unequal under std::filesystem's own ==, so recognising the
  // duplicate takes more than a plain comparison.
  push_node_if_present(list, outside / "n//bin/./node");
  push_node_if_present(list, outside / "n/bin");         // a folder
  push_node_if_present(list, outside / "missing/node");  // absent
  EXPECT_EQ(list, (std::vector<fs::path>{node}));
}

}  // namespace
