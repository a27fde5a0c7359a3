// The launcher's reading of a profile and the bubblewrap mounts it makes
// of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// A made-up file system: which paths are folders, files and links (with
// their targets) is all the plan reads from disk.
struct FakeTree {
  std::set<std::string> dirs, files;
  std::map<std::string, std::string> links;

  void install(sandbox::PlanInputs& in) const {
    in.kind_of = [this](const std::string& p) {
      return dirs.contains(p) ? PathKind::Directory : files.contains(p) ? PathKind::Other : PathKind::Missing;
    };
    in.entries_of = [this](const std::string& folder) {
      std::map<std::string, sandbox::FolderEntry> found;
      auto note = [&](const std::string& path, sandbox::FolderEntry::Type type, const std::string& target = "") {
        if (fs::path(path).parent_path() != folder) return;
        std::string name = fs::path(path).filename();
        found[name] = {name, type, target};
      };
      for (const auto& d : dirs) note(d, sandbox::FolderEntry::Type::Directory);
      for (const auto& f : files) note(f, sandbox::FolderEntry::Type::Other);
      for (const auto& [link, target] : links) note(link, sandbox::FolderEntry::Type::Link, target);
      std::vector<sandbox::FolderEntry> entries;
      for (auto& [name, entry] : found) entries.push_back(entry);
      return std::optional(entries);
    };
    in.is_link = [this](const std::string& p) { return links.contains(p); };
  }
};

std::vector<std::string> described(const std::vector<sandbox::MountStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(sandbox::describe(step));
  return out;
}

// The mounts: the folder above each denied path is covered and its other
// entries shown again, so that a denied path the host makes or replaces
// later stays out of view. bubblewrap makes the mounts whose number the
// profile bounds, the launcher the covers after them.
TEST(SandboxPlan, MountOrderAndWhatStaysHidden) {
  const std::string cli = "/h/.local/share/devin/cli", cache = "/h/.cache/devin";
  const std::string app = "/h/.local/share/app", repos = app + "/managed-repositories";
  const std::string t1 = app + "/provider-homes/devin/t1";
  sandbox::Profile profile;
  profile.deny_read = {{RuleKind::Subpath, "/h/.ssh"},
                       {RuleKind::Subpath, "/h/.aws"},  // missing: covered all the same
                       {RuleKind::Literal, "/h/.netrc"},
                       {RuleKind::Literal, "/h/.cargo/credentials"},  // beneath a file
                       {RuleKind::Subpath, cache},                    // holding write entries
                       {RuleKind::Subpath, "/h/.config/devin"},
                       {RuleKind::Subpath, "/h/.config/gh"},              // missing
                       {RuleKind::Subpath, "/h/.local/share/keyrings"},   // missing
                       {RuleKind::Subpath, cli + "/plugins/discovered"},  // in a writable folder
                       {RuleKind::Literal, repos + "/r/secret"},
                       {RuleKind::Literal, "/wt/inner/.env"},  // inside a write entry
                       {RuleKind::Literal, "/etc/tool.key"},   // in a system folder
                       {RuleKind::Literal, "/data/netrc"}};    // in a folder directly under the root
  profile.write = {{RuleKind::Subpath, "/wt"},
                   {RuleKind::Subpath, t1},
                   {RuleKind::Subpath, cli + "/logs"},
                   {RuleKind::Literal, cli + "/sessions.db"},  // made by the launcher in their read-only folder
                   {RuleKind::Literal, cli + "/sessions.db-journal"},
                   {RuleKind::Subpath, cache + "/cli"},
                   {RuleKind::Literal, cache + "/telemetry_state.json"},  // in a denied folder
                   {RuleKind::Literal, "/h/missing.db"},                  // in the covered home: never writable
                   {RuleKind::Literal, "/dev/null"}};
  profile.deny_write = {{RuleKind::Subpath, "/h/.config/devin"},  // also hidden: stays hidden
                        {RuleKind::Literal, "/h/.local/share/devin/lock.json"},
                        {RuleKind::Literal, cli + "/plugins/lock.json"}};
  profile.proxy_port = 4312;

  sandbox::PlanInputs in;
  in.uid = 1000;
  in.home = "/h";
  in.app_data = app;
  FakeTree tree;
  // clang-format off
  tree.dirs = {"/run/user/1000", "/h", "/h/.ssh", "/h/.cache", cache, cache + "/cli", cache + "/versions",
               "/h/.cache/pip", "/h/.config", "/h/.config/devin", "/h/.config/nvim", "/h/.local", "/h/.local/bin",
               "/h/.local/share", app, repos, repos + "/r", app + "/provider-homes", app + "/provider-homes/devin", t1,
               "/h/.local/share/devin", cli, cli + "/logs", cli + "/plugins", "/h/.local/share/fonts", "/wt",
               "/wt/inner", "/etc", "/data"};
  tree.files = {"/h/.bashrc", "/h/.netrc", "/h/.cargo", "/h/.ssh/id_rsa", "/h/.local/share/devin/lock.json",
                cache + "/telemetry_state.json", cli + "/sessions.db", cli + "/config.json", cli + "/plugins/lock.json", repos + "/r/secret",
                repos + "/r/HEAD", "/wt/inner/.env", "/etc/tool.key", "/data/netrc", "/dev/null", "/proc/keys"};
  // clang-format on
  tree.links = {{"/h/.profile", "dotfiles/profile"}};
  tree.install(in);

  const sandbox::LaunchPlan plan = sandbox::plan_launch(profile, in);
  // clang-format off
  const std::vector<std::string> want_bwrap = {
      "--unshare-all", "--die-with-parent", "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--ro-bind", "/dev/null", "/proc/keys",                        // where the kernel has one
      "--tmpfs", "/run/user/1000",                                   // no /tmp here
      "--ro-bind", "/dev/null", "/etc/tool.key",                     // no folder to cover: hidden where it stands
      "--tmpfs", app, "--ro-bind", repos, repos,                     // the application's data
      "--bind", "/wt", "/wt", "--bind", t1, t1, "--bind", cli + "/logs", cli + "/logs",
      "--bind", cache + "/cli", cache + "/cli",
      "--bind", cache + "/telemetry_state.json", cache + "/telemetry_state.json",  // in a denied folder: as it stands
      "--ro-bind", "/dev/null", "/wt/inner/.env",                    // hidden again over the worktree bind
      "--ro-bind", "/h/.local/share/devin/lock.json", "/h/.local/share/devin/lock.json",
      "--ro-bind", cli + "/plugins/lock.json", cli + "/plugins/lock.json"};
  // clang-format on
  EXPECT_EQ(plan.bwrap, want_bwrap);
  EXPECT_EQ(plan.file_folders, (std::vector<std::string>{cli}));
  // Its folders in the home, which the host's tool shares, take no link.
  EXPECT_EQ(plan.link_free, (std::vector<std::string>{cli + "/logs", cache + "/cli"}));
  // clang-format off
  const std::vector<std::string> want_mounts = {
      // The cover inside the folder of literal write entries shows its
      // entries read-only.
      "cover read-only " + cli + "/plugins", "file lock.json", "seal",
      // A cover in what the application's data shows again.
      "cover " + repos + "/r", "file HEAD", "seal",
      "cover /data", "seal",
      // The home, with all but the denied entries shown again; folders
      // holding a denied path are entered, links made anew, the places
      // bubblewrap mounted shown as they stand (a denied one only for the
      // write entries it holds).
      "cover /h", "file .bashrc",
      "enter .cache", "enter devin", "folder cli", "file telemetry_state.json", "leave", "folder pip", "leave",
      "enter .config", "folder nvim", "leave",
      "enter .local", "folder bin",
      "enter share", "folder app", "enter devin", "folder cli", "file lock.json", "leave", "folder fonts", "leave",
      "leave",
      "link .profile -> dotfiles/profile",
      "seal"};
  // clang-format on
  EXPECT_EQ(described(plan.mounts), want_mounts);
  // The cover inside that folder is watched should the host replace the
  // folder it covers, with the rules that bear on it for a new cover.
  const sandbox::CoverRules plugin_rules = {
      {{RuleKind::Subpath, cli + "/plugins/discovered"}}, {cli + "/plugins/discovered"}, {}};
  EXPECT_EQ(
      plan.renewals,
      (std::vector<sandbox::CoverRenewal>{{cli + "/plugins", sandbox::MountStep::Kind::CoverReadOnly, plugin_rules}}));
  EXPECT_EQ(sandbox::plan_cover(cli + "/plugins", sandbox::MountStep::Kind::CoverReadOnly, plugin_rules, in.entries_of),
            std::vector<sandbox::MountStep>(plan.mounts.begin(), plan.mounts.begin() + 3));

  // Where the launcher cannot mount, bubblewrap makes every mount: each
  // cover before the mounts whose places it shows again, the covers made
  // read-only last.
  const std::vector<std::string> alone = sandbox::bwrap_options_making_every_mount(plan);
  const std::string d = "/h/.local/share/devin";
  // clang-format off
  const std::vector<std::string> want_alone = {
      "--unshare-all", "--die-with-parent", "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--ro-bind", "/dev/null", "/proc/keys",
      "--tmpfs", "/run/user/1000",
      "--tmpfs", "/data",
      "--tmpfs", "/h", "--ro-bind-try", "/h/.bashrc", "/h/.bashrc",
      "--dir", "/h/.cache", "--dir", cache, "--ro-bind-try", cache + "/cli", cache + "/cli",
      "--ro-bind-try", cache + "/telemetry_state.json", cache + "/telemetry_state.json",
      "--ro-bind-try", "/h/.cache/pip", "/h/.cache/pip",
      "--dir", "/h/.config", "--ro-bind-try", "/h/.config/nvim", "/h/.config/nvim",
      "--dir", "/h/.local", "--ro-bind-try", "/h/.local/bin", "/h/.local/bin",
      "--dir", "/h/.local/share", "--ro-bind-try", app, app,
      "--dir", d, "--ro-bind-try", cli, cli, "--ro-bind-try", d + "/lock.json", d + "/lock.json",
      "--ro-bind-try", "/h/.local/share/fonts", "/h/.local/share/fonts",
      "--symlink", "dotfiles/profile", "/h/.profile",
      "--ro-bind", "/dev/null", "/etc/tool.key",
      "--tmpfs", app, "--ro-bind", repos, repos,
      "--tmpfs", repos + "/r", "--ro-bind-try", repos + "/r/HEAD", repos + "/r/HEAD",
      "--bind", "/wt", "/wt", "--bind", t1, t1, "--bind", cli + "/logs", cli + "/logs",
      "--bind", cache + "/cli", cache + "/cli",
      "--bind", cache + "/telemetry_state.json", cache + "/telemetry_state.json",
      "--ro-bind", "/dev/null", "/wt/inner/.env",
      "--ro-bind", d + "/lock.json", d + "/lock.json",
      "--ro-bind", cli + "/plugins/lock.json", cli + "/plugins/lock.json",
      "--tmpfs", cli + "/plugins", "--ro-bind-try", cli + "/plugins/lock.json", cli + "/plugins/lock.json",
      "--remount-ro", "/data", "--remount-ro", "/h", "--remount-ro", repos + "/r", "--remount-ro", cli + "/plugins"};
  // clang-format on
  EXPECT_EQ(alone, want_alone);

  // The steps and the renewals reach the inner side as bytes; nothing else
  // decodes.
  auto decoded = sandbox::decode_own_mounts(sandbox::encode_own_mounts({plan.mounts, plan.renewals}));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->steps, plan.mounts);
  EXPECT_EQ(decoded->renewals, plan.renewals);
  using namespace std::string_view_literals;
  for (std::string_view bad :
       {"Dname"sv, "Dna/me\0\0"sv, "Crelative\0\0"sv, "X/a\0\0"sv, "L..\0t\0"sv, "R/h/a\0\0"sv, "W/h/p\0c\0Cx\0\0"sv,
        "W/h/p\0R\0"sv, "Wrel\0c\0"sv, "W/h/p\0c\0X/h/p/d\0glob\0"sv, "X/h/p/d\0subpath\0"sv})
    EXPECT_FALSE(sandbox::decode_own_mounts(bad)) << bad;
}

// A folder of literal write entries stays as bubblewrap shows it: what it
// holds (any number of files, folders, links) costs a launch nothing, with
// its own mounts or bubblewrap's, and the launcher is told its places. A
// write entry a link stands at is left out: bubblewrap would bind where it
// leads.
TEST(SandboxPlan, AFolderOfFilePlacesCostsNothingPerEntry) {
  const std::string d = "/h/.local/share/devin", cli = d + "/cli", cache = "/h/.cache/devin";
  sandbox::Profile profile;
  profile.deny_read = {{RuleKind::Subpath, "/h/.ssh"},
                       {RuleKind::Subpath, cache},
                       {RuleKind::Subpath, cli + "/plugins/discovered"},
                       {RuleKind::Subpath, cli + "/plugins/cache"}};
  profile.write = {{RuleKind::Subpath, "/wt"},
                   {RuleKind::Subpath, cli + "/logs"},
                   {RuleKind::Subpath, cli + "/transcripts"},
                   {RuleKind::Literal, cli + "/sessions.db"},
                   {RuleKind::Literal, cli + "/installation_id"},
                   {RuleKind::Subpath, d + "/summaries"},
                   {RuleKind::Literal, cache + "/telemetry_state.json"}};
  profile.deny_write = {{RuleKind::Literal, cli + "/plugins/lock.json"}};
  profile.proxy_port = 4312;

  FakeTree clean;
  clean.dirs = {"/h",
                "/h/.ssh",
                "/h/.cache",
                cache,
                "/h/.local",
                "/h/.local/share",
                d,
                cli,
                cli + "/logs",
                cli + "/transcripts",
                cli + "/plugins",
                cli + "/plugins/discovered",
                d + "/summaries",
                "/wt",
                "/elsewhere"};
  clean.files = {cli + "/sessions.db", cli + "/plugins/lock.json", cache + "/telemetry_state.json", "/h/.bashrc"};
  auto plan_for = [&](const FakeTree& tree) {
    sandbox::PlanInputs in;
    in.uid = 1000;
    in.home = "/h";
    tree.install(in);
    return sandbox::plan_launch(profile, in);
  };
  const sandbox::LaunchPlan base = plan_for(clean);

  FakeTree full = clean;
  for (int i = 0; i < 20000; ++i) full.files.insert(cli + "/left-" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) full.dirs.insert(cli + "/folder-" + std::to_string(i));
  full.links[cli + "/link"] = "/h/.bashrc";
  const sandbox::LaunchPlan crowded = plan_for(full);
  EXPECT_EQ(crowded.bwrap, base.bwrap);
  EXPECT_EQ(described(crowded.mounts), described(base.mounts));
  EXPECT_EQ(sandbox::bwrap_options_making_every_mount(crowded), sandbox::bwrap_options_making_every_mount(base));
  EXPECT_LT(base.mounts.size(), 50u);
  EXPECT_EQ(base.file_folders, (std::vector<std::string>{cli}));
  EXPECT_EQ(sandbox::file_place_names(profile, cli), (std::vector<std::string>{"sessions.db", "installation_id"}));
  EXPECT_EQ(std::count(base.bwrap.begin(), base.bwrap.end(), cli), 0) << "bound as it stands";

  // Links where write entries stand, to places outside Devin's (made so
  // after the profile was written): none is bound, nor taken for a place
  // shown as it stands.
  FakeTree linked = clean;
  for (const std::string& place : {cli + "/transcripts", d + "/summaries", cache + "/telemetry_state.json"}) {
    linked.dirs.erase(place);
    linked.files.erase(place);
    linked.links[place] = "/elsewhere";
  }
  linked.links[cli + "/sessions.db"] = "/h/.bashrc";
  linked.files.erase(cli + "/sessions.db");
  const sandbox::LaunchPlan planted = plan_for(linked);
  // As the system sees them: a link followed leads to a folder.
  for (const std::string& place : {cli + "/transcripts", d + "/summaries", cache + "/telemetry_state.json"})
    linked.dirs.insert(place);
  const sandbox::LaunchPlan followed = plan_for(linked);
  for (const std::string& place :
       std::vector<std::string>{cli + "/transcripts", d + "/summaries", cache + "/telemetry_state.json",
                                cli + "/sessions.db", "/elsewhere"}) {
    EXPECT_EQ(std::find(planted.bwrap.begin(), planted.bwrap.end(), place), planted.bwrap.end()) << place;
    EXPECT_EQ(std::find(followed.bwrap.begin(), followed.bwrap.end(), place), followed.bwrap.end()) << place;
  }
  EXPECT_NE(std::find(followed.bwrap.begin(), followed.bwrap.end(), cli + "/logs"), followed.bwrap.end());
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
  FakeTree tree;
  tree.dirs = {"/tmp",           "/tmp/h/.ssh",         "/tmp/wt",   "/p/t1",      "/tmp/tools/bin",
               "/tmp/tools/lib", "/tmp/tools/bin/.ssh", "/tmp/held", "/tmp/held/w"};
  tree.files = {"/tmp/wt/.env", "/tmp/h/lock.json", "/tmp/agent", "/tmp/tools/lib/agent.js", "/dev/null"};
  tree.links = {{"/tmp/tools/bin/agent", "../lib/agent.js"}};
  tree.install(in);

  // clang-format off
  const std::vector<std::string> want = {
      "--unshare-all", "--die-with-parent", "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--tmpfs", "/tmp",
      "--ro-bind", "/tmp/tools/bin", "/tmp/tools/bin", "--ro-bind", "/tmp/tools/lib", "/tmp/tools/lib",
      "--ro-bind", "/tmp/agent", "/tmp/agent",
      "--bind", "/tmp/wt", "/tmp/wt", "--bind", "/p/t1", "/p/t1", "--bind", "/tmp/held/w", "/tmp/held/w",
      "--ro-bind", "/dev/null", "/tmp/wt/.env",
      "--remount-ro", "/tmp"};
  // clang-format on
  const sandbox::LaunchPlan plan = sandbox::plan_launch(profile, in);
  EXPECT_EQ(plan.bwrap, want);
  EXPECT_EQ(described(plan.mounts),
            (std::vector<std::string>{"cover /tmp/tools/bin", "link agent -> ../lib/agent.js", "seal"}));
}

TEST(SandboxPlan, PathWithinComparesComponents) {
  EXPECT_TRUE(sandbox::path_within("/a/b", "/a"));
  EXPECT_TRUE(sandbox::path_within("/a", "/a"));
  EXPECT_TRUE(sandbox::path_within("/a", "/"));
  EXPECT_FALSE(sandbox::path_within("/ab", "/a"));
  EXPECT_FALSE(sandbox::path_within("/a", "/a/b"));
}

}  // namespace
