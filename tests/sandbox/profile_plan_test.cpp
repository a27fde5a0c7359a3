// The launcher's reading of a profile and the bubblewrap mounts it makes
// of it.
#include <gtest/gtest.h>

#include <set>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "sandbox/bwrap_plan.hpp"
#include "sandbox/profile.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using sandbox::PathKind;
using sandbox::Rule;
using sandbox::RuleKind;

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A Devin profile as the harness writes it, with a home under `base`.
std::string devin_profile_text(const fs::path& base) {
  auto proxy = opencode_egress::start_devin_egress_proxy();
  EXPECT_TRUE(proxy);
  local_harness::DevinRuntimeIsolation iso;
  iso.private_home = base / "data/provider-homes/devin/t1";
  iso.temp_root = base / "tmp/t1";
  iso.egress_proxy = *proxy;
  fs::create_directories(iso.private_home);
  worktree_tests::ScopedEnv home("HOME", (base / "home").string());
  worktree_tests::ScopedEnv config("XDG_CONFIG_HOME", (base / "home/.config").string());
  auto path = local_harness::write_devin_sandbox_profile(iso, base / "wt", false);
  EXPECT_TRUE(path) << (path ? "" : path.error());
  std::string text = testing_support::read_text(*path);
  // A fixed port keeps the expectations below plain.
  size_t at = text.find("localhost:");
  text.replace(at + 10, text.find('"', at) - at - 10, "4312");
  return text;
}

TEST(SandboxProfile, ReadsWhatTheHarnessWrites) {
  fs::path base = fs::canonical(testing_support::make_temp_dir("p"));
  auto profile = sandbox::parse_profile(devin_profile_text(base));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->proxy_port, 4312);
  // The credential rules and Devin's, their 5 Linux places, OpenCode's
  // credential store (where the data home puts it, and in the home), then
  // the desktop's own data (this private home lies outside it) and its 5
  // other folders.
  EXPECT_EQ(profile->deny_read.size(), 51u);
  EXPECT_EQ(profile->deny_read[0], (Rule{RuleKind::Subpath, (base / "home/.ssh").string()}));
  EXPECT_EQ(profile->deny_read[37], (Rule{RuleKind::Literal, (base / "home/.local/share/devin/credentials.toml").string()}));
  EXPECT_EQ(profile->deny_read[38], (Rule{RuleKind::Subpath, (base / "home/.mozilla").string()}));
  EXPECT_EQ(profile->deny_read[44],
            (Rule{RuleKind::Literal, (base / "home/.local/share/opencode/auth.json").string()}));
  EXPECT_EQ(profile->deny_read[45], (Rule{RuleKind::Subpath, fs::weakly_canonical(*files::app_data_dir()).string()}));
  // Worktree, private home, 16 extra entries, 5 devices.
  ASSERT_EQ(profile->write.size(), 23u);
  EXPECT_EQ(profile->write[0].path, (base / "wt").string());
  EXPECT_EQ(profile->write[1].path, (base / "data/provider-homes/devin/t1").string());
  EXPECT_EQ(profile->write[17].path, (base / "tmp/t1").string());
  EXPECT_EQ(profile->write[22].path, "/dev/ptmx");
  EXPECT_EQ(profile->deny_write.size(), 7u);
  EXPECT_EQ(sandbox::app_data_from_profile(*profile), (base / "data").string());
}

TEST(SandboxProfile, RefusesAnyOtherShape) {
  fs::path base = fs::canonical(testing_support::make_temp_dir("p"));
  const std::string good = devin_profile_text(base);
  ASSERT_TRUE(sandbox::parse_profile(good));
  struct Case {
    std::string what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"an extra line", good + "(allow network*)\n"},
      {"a changed fixed line", replace_first(good, "(deny default)", "(allow default)")},
      {"a relative path", replace_first(good, "(subpath \"/", "(subpath \"")},
      {"an unknown rule kind", replace_first(good, "(literal \"", "(regex \"")},
      {"a backslash", replace_first(good, "/.ssh\"", "/.s\\sh\"")},
      {"a rule with two spaces", replace_first(good, "(deny file-read* (", "(deny file-read*  (")},
      {"another network target", replace_first(good, "\"localhost:4312\"", "\"*:4312\"")},
      {"port 0", replace_first(good, "localhost:4312", "localhost:0")},
      {"port 65536", replace_first(good, "localhost:4312", "localhost:65536")},
      {"a leading zero", replace_first(good, "localhost:4312", "localhost:04312")},
      {"a wider write rule", replace_first(good, "  (literal \"/dev/null\")", "  (subpath \"/\")")},
      {"a missing device line", replace_first(good, "  (literal \"/dev/tty\")\n", "")},
      {"a write rule with the wrong indent", replace_first(good, "\n           (", "\n          (")},
  };
  for (const Case& c : cases) EXPECT_FALSE(sandbox::parse_profile(c.text)) << c.what;
}

// The mounts, with a made-up file system: which paths exist and are
// folders is the plan's only input from disk.
TEST(SandboxPlan, MountOrderAndWhatStaysHidden) {
  sandbox::Profile profile;
  profile.deny_read = {{RuleKind::Subpath, "/h/.ssh"},
                       {RuleKind::Subpath, "/h/.aws"},  // missing: skipped
                       {RuleKind::Literal, "/h/.netrc"},
                       {RuleKind::Subpath, "/h/.cache/devin"},
                       {RuleKind::Subpath, "/h/.config/devin"},
                       {RuleKind::Literal, "/wt/inner/.env"}};  // inside a write entry
  profile.write = {{RuleKind::Subpath, "/wt"},
                   {RuleKind::Subpath, "/data/provider-homes/devin/t1"},
                   {RuleKind::Subpath, "/h/.cache/devin/cli"},
                   {RuleKind::Literal, "/h/missing.db"},
                   {RuleKind::Literal, "/dev/null"}};
  profile.deny_write = {{RuleKind::Subpath, "/h/.config/devin"},  // also hidden: stays hidden
                        {RuleKind::Literal, "/h/.local/share/devin/lock.json"}};
  profile.proxy_port = 4312;

  sandbox::PlanInputs in;
  in.uid = 1000;
  in.app_data = "/data";
  const std::set<std::string> dirs = {"/run/user/1000", "/data", "/data/managed-repositories", "/h/.ssh",
                                      "/h/.cache/devin", "/h/.config/devin", "/wt", "/data/provider-homes/devin/t1",
                                      "/h/.cache/devin/cli"};
  const std::set<std::string> files = {"/h/.netrc", "/wt/inner/.env", "/h/.local/share/devin/lock.json", "/dev/null",
                                       "/proc/keys"};
  in.kind_of = [&](const std::string& p) {
    return dirs.contains(p) ? PathKind::Directory : files.contains(p) ? PathKind::Other : PathKind::Missing;
  };

  const std::vector<std::string> want = {
      "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--ro-bind", "/dev/null", "/proc/keys",                        // where the kernel has one
      "--tmpfs", "/run/user/1000",                                   // no /tmp here
      "--tmpfs", "/data", "--ro-bind", "/data/managed-repositories", "/data/managed-repositories",
      "--tmpfs", "/h/.ssh", "--ro-bind", "/dev/null", "/h/.netrc", "--tmpfs", "/h/.cache/devin",
      "--tmpfs", "/h/.config/devin", "--ro-bind", "/dev/null", "/wt/inner/.env",
      "--bind", "/wt", "/wt", "--bind", "/data/provider-homes/devin/t1", "/data/provider-homes/devin/t1",
      "--bind", "/h/.cache/devin/cli", "/h/.cache/devin/cli",
      "--ro-bind", "/dev/null", "/wt/inner/.env",                    // hidden again over the worktree bind
      "--ro-bind", "/h/.local/share/devin/lock.json", "/h/.local/share/devin/lock.json",
      "--remount-ro", "/h/.ssh", "--remount-ro", "/h/.cache/devin", "--remount-ro", "/h/.config/devin"};
  EXPECT_EQ(sandbox::bwrap_arguments(profile, in), want);
}

// /tmp is the program's own and empty: only its write entries there and
// the folder holding the program come back; the rest of the host's /tmp
// (the user's agent sockets among it) is neither hidden again nor shown.
TEST(SandboxPlan, PrivateTmpShowsOnlyWriteEntriesAndTheProgram) {
  sandbox::Profile profile;
  profile.deny_read = {{RuleKind::Subpath, "/tmp/h/.ssh"},           // out of view already
                       {RuleKind::Literal, "/tmp/wt/.env"},          // inside a write entry
                       {RuleKind::Subpath, "/tmp/tools/bin/.ssh"},   // in the program's folder
                       {RuleKind::Subpath, "/tmp/held"}};            // holding a write entry
  profile.write = {{RuleKind::Subpath, "/tmp/wt"},
                   {RuleKind::Subpath, "/p/t1"},
                   {RuleKind::Subpath, "/tmp/held/w"},
                   {RuleKind::Literal, "/dev/null"}};
  profile.deny_write = {{RuleKind::Literal, "/tmp/h/lock.json"}};  // out of view: not shown again
  profile.proxy_port = 4312;

  sandbox::PlanInputs in;
  in.uid = 1000;
  // Named through a link in one folder, real in another; a second program
  // straight in /tmp shows only itself.
  in.program = {"/tmp/tools/bin/agent", "/tmp/tools/lib/agent.js", "/tmp/agent"};
  const std::set<std::string> dirs = {
      "/tmp",           "/tmp/h/.ssh",         "/tmp/wt",   "/p/t1",      "/tmp/tools/bin",
      "/tmp/tools/lib", "/tmp/tools/bin/.ssh", "/tmp/held", "/tmp/held/w"};
  const std::set<std::string> files = {"/tmp/wt/.env", "/tmp/h/lock.json", "/tmp/agent", "/dev/null"};
  in.kind_of = [&](const std::string& p) {
    return dirs.contains(p) ? PathKind::Directory : files.contains(p) ? PathKind::Other : PathKind::Missing;
  };

  const std::vector<std::string> want = {
      "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--tmpfs", "/tmp",
      "--ro-bind", "/tmp/tools/bin", "/tmp/tools/bin", "--ro-bind", "/tmp/tools/lib", "/tmp/tools/lib",
      "--ro-bind", "/tmp/agent", "/tmp/agent",
      "--ro-bind", "/dev/null", "/tmp/wt/.env", "--tmpfs", "/tmp/tools/bin/.ssh", "--tmpfs", "/tmp/held",
      "--bind", "/tmp/wt", "/tmp/wt", "--bind", "/p/t1", "/p/t1", "--bind", "/tmp/held/w", "/tmp/held/w",
      "--ro-bind", "/dev/null", "/tmp/wt/.env",
      "--remount-ro", "/tmp", "--remount-ro", "/tmp/tools/bin/.ssh", "--remount-ro", "/tmp/held"};
  EXPECT_EQ(sandbox::bwrap_arguments(profile, in), want);
}

TEST(SandboxPlan, PathWithinComparesComponents) {
  EXPECT_TRUE(sandbox::path_within("/a/b", "/a"));
  EXPECT_TRUE(sandbox::path_within("/a", "/a"));
  EXPECT_TRUE(sandbox::path_within("/a", "/"));
  EXPECT_FALSE(sandbox::path_within("/ab", "/a"));
  EXPECT_FALSE(sandbox::path_within("/a", "/a/b"));
}

}  // namespace
