// Sandbox profiles of sealed OpenCode and Devin processes: the exact text,
// how paths are resolved and refused, and which tools get one.
#include "local_harness/isolation/sandbox_profiles.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <thread>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
using worktree_tests::ScopedEnv;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// {H} the home, {W} the worktree, {P} the private home, {T} the temporary
// root, {N} the proxy port.
constexpr std::string_view kHeadTemplate =
    "(version 1)\n"
    "(deny default)\n"
    "(allow process*)\n"
    "(allow signal)\n"
    "(allow sysctl-read)\n"
    "(allow mach*)\n"
    "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.secd\"))\n"
    "(allow pseudo-tty)\n"
    "(allow ipc*)\n"
    "(allow file-read*)\n";

constexpr std::string_view kCredentialRules =
    " (subpath \"{H}/.ssh\") (subpath \"{H}/.aws\") (subpath \"{H}/.azure\") (subpath \"{H}/.gnupg\")"
    " (subpath \"{H}/.codex\") (subpath \"{H}/.claude\") (subpath \"{H}/.grok\") (subpath \"{H}/cursor-store\")"
    " (subpath \"{H}/.config/gh\") (subpath \"{H}/.config/hub\") (subpath \"{H}/.config/gcloud\")"
    " (subpath \"{H}/.config/opencode\") (subpath \"{H}/.config/claude\") (subpath \"{H}/.docker\")"
    " (subpath \"{H}/.kube\") (subpath \"{H}/.local/share/keyrings\") (subpath \"{H}/Library/Keychains\")"
    " (subpath \"{H}/Library/Cookies\") (subpath \"{H}/Library/Application Support/Google/Chrome\")"
    " (subpath \"{H}/Library/Application Support/Firefox\") (literal \"{H}/.netrc\") (literal \"{H}/.npmrc\")"
    " (literal \"{H}/.yarnrc\") (literal \"{H}/.pypirc\") (literal \"{H}/.git-credentials\")"
    " (literal \"{H}/.claude.json\") (literal \"{H}/.env\") (literal \"{H}/.cargo/credentials\")"
    " (literal \"{H}/.cargo/credentials.toml\") (literal \"{H}/.gem/credentials\") (literal \"{H}/.m2/settings.xml\")"
    " (literal \"{H}/.gradle/gradle.properties\")";

// Their Linux places, after them.
constexpr std::string_view kLinuxCredentialRules =
    " (subpath \"{H}/.mozilla\") (subpath \"{H}/.config/google-chrome\") (subpath \"{H}/.config/chromium\")"
    " (literal \"{H}/.config/git/credentials\") (literal \"{H}/.config/containers/auth.json\")";

// The same under $XDG_CONFIG_HOME ({X}) when it lies elsewhere.
constexpr std::string_view kXdgCredentialRules =
    " (subpath \"{X}/google-chrome\") (subpath \"{X}/chromium\") (literal \"{X}/git/credentials\")"
    " (literal \"{X}/containers/auth.json\")";

// The credential list's places in ~/.config, and Devin's, under a moved
// $XDG_CONFIG_HOME ({X}).
constexpr std::string_view kMovedConfigRules =
    " (subpath \"{X}/gh\") (subpath \"{X}/hub\") (subpath \"{X}/gcloud\") (subpath \"{X}/opencode\")"
    " (subpath \"{X}/claude\") (subpath \"{X}/devin\")";

// The other sealed tool's sign-in.
constexpr std::string_view kDevinStores =
    " (subpath \"{H}/.config/devin\") (literal \"{H}/.local/share/devin/credentials.toml\")";
constexpr std::string_view kOpenCodeStore = " (literal \"{H}/.local/share/opencode/auth.json\")";

// The desktop's own data, denied to a private home outside it.
constexpr std::string_view kOwnData = " (subpath \"{D}\")";
// Its configuration, state and cache folders, and its web view's data and
// cache, denied always.
constexpr std::string_view kOwnFolders =
    " (subpath \"{C}/com.tessivar.desktop\") (subpath \"{S}/com.tessivar.desktop\")"
    " (subpath \"{K}/com.tessivar.desktop\") (subpath \"{L}/tessivar-desktop\") (subpath \"{K}/tessivar-desktop\")";

constexpr std::string_view kDevices =
    "  (literal \"/dev/null\")\n"
    "  (literal \"/dev/tty\")\n"
    "  (literal \"/dev/stdout\")\n"
    "  (literal \"/dev/stderr\")\n"
    "  (literal \"/dev/ptmx\"))\n";

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) text = replace_all(std::move(text), key, value);
  return text;
}

struct ProfileFixture : ::testing::Test {
  fs::path home = fs::canonical(make_temp_dir("home"));
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
  fs::path worktree = fs::canonical(make_temp_dir("worktree"));
  fs::path private_home = fs::canonical(make_temp_dir("private-home"));
  fs::path temp_root = fs::canonical(make_temp_dir("temp-root"));
  std::shared_ptr<opencode_egress::ProxyInner> proxy = *opencode_egress::start_devin_egress_proxy();

  local_harness::OpenCodeRuntimeIsolation opencode() const {
    local_harness::OpenCodeRuntimeIsolation iso;
    iso.private_home = private_home;
    iso.egress_proxy = proxy;
    return iso;
  }
  local_harness::DevinRuntimeIsolation devin() const {
    local_harness::DevinRuntimeIsolation iso;
    iso.private_home = private_home;
    iso.temp_root = temp_root;
    iso.egress_proxy = proxy;
    return iso;
  }
  std::string expected(std::string_view text) const {
    return fill(std::string(text), {{"{H}", home.string()},
                                    {"{W}", worktree.string()},
                                    {"{P}", private_home.string()},
                                    {"{T}", temp_root.string()},
                                    {"{N}", std::to_string(proxy->port)},
                                    {"{D}", fs::weakly_canonical(*files::app_data_dir()).string()},
                                    {"{C}", fs::weakly_canonical(*files::config_home()).string()},
                                    {"{S}", fs::weakly_canonical(*files::state_home()).string()},
                                    {"{K}", fs::weakly_canonical(*files::cache_home()).string()},
                                    {"{L}", fs::weakly_canonical(*files::data_home()).string()}});
  }
};

TEST_F(ProfileFixture, OpenCodeProfileText) {
  auto path = local_harness::write_opencode_sandbox_profile(opencode(), worktree);
  ASSERT_TRUE(path) << path.error();
  // Beside the private home, which the program may write, not inside it.
  EXPECT_EQ(*path, private_home.parent_path() / (private_home.filename().string() + ".tessivar-sandbox.sb"));
  EXPECT_EQ(*path, local_harness::sandbox_profile_path(private_home / ""));
  EXPECT_FALSE(fs::exists(private_home / "tessivar-sandbox.sb"));
  std::string want = std::string(kHeadTemplate) + "(deny file-read*" + std::string(kCredentialRules) +
                     std::string(kLinuxCredentialRules) + std::string(kDevinStores) + std::string(kOwnData) +
                     std::string(kOwnFolders) + ")\n" +
                     "(allow file-write*\n  (subpath \"{W}\")\n  (subpath \"{P}\")\n" + std::string(kDevices) +
                     "(allow file-ioctl)\n(allow network-outbound (remote tcp \"localhost:{N}\"))\n";
  EXPECT_EQ(read_text(*path), expected(want));

  // A configuration home elsewhere is denied as well as ~/.config; Devin's
  // credential file under a data home elsewhere as well as in the home.
  {
    const fs::path xdg = make_temp_dir("xdg-config");
    const fs::path data = make_temp_dir("xdg-data");
    ScopedEnv moved("XDG_CONFIG_HOME", xdg.string());
    ScopedEnv moved_data("XDG_DATA_HOME", data.string());
    ASSERT_TRUE(local_harness::write_opencode_sandbox_profile(opencode(), worktree));
    const std::string linux_rules = std::string(kLinuxCredentialRules) + std::string(kXdgCredentialRules) +
                                    std::string(kMovedConfigRules) +
                                    " (subpath \"{H}/.config/devin\") (literal \"{Y}/devin/credentials.toml\")"
                                    " (literal \"{H}/.local/share/devin/credentials.toml\")";
    EXPECT_NE(read_text(*path).find(fill(expected(linux_rules), {{"{X}", fs::canonical(xdg).string()},
                                                                 {"{Y}", fs::canonical(data).string()}}) +
                                    expected(std::string(kOwnData))),
              std::string::npos)
        << read_text(*path);
  }

  // Without any home the credential rules go, the profile stays.
  ScopedEnv no_home("HOME", std::nullopt);
  if (!local_harness::user_home()) {
    ASSERT_TRUE(local_harness::write_opencode_sandbox_profile(opencode(), worktree));
    EXPECT_NE(read_text(*path).find(
                  expected("\n(deny file-read*" + std::string(kOwnData) + std::string(kOwnFolders) + ")\n")),
              std::string::npos);
  }

  // A private home inside the desktop's data leaves its hiding to the
  // launcher, which keeps what worktrees borrow from it.
  auto inside = opencode();
  inside.private_home = *files::app_data_dir() / "provider-homes/opencode/t1";
  fs::create_directories(inside.private_home);
  auto in_data = local_harness::write_opencode_sandbox_profile(inside, worktree);
  ASSERT_TRUE(in_data) << in_data.error();
  EXPECT_EQ(read_text(*in_data).find(expected(std::string(kOwnData))), std::string::npos);
}

TEST_F(ProfileFixture, DevinProfileText) {
  constexpr std::string_view kDevinReads =
      " (subpath \"{H}/.config/devin\") (subpath \"{H}/.cache/devin\") (subpath \"{H}/.local/share/devin/mcp\")"
      " (subpath \"{H}/.local/share/devin/cli/plugins/discovered\")"
      " (subpath \"{H}/.local/share/devin/cli/plugins/cache\")";
  constexpr std::string_view kCredentialsRule = " (literal \"{H}/.local/share/devin/credentials.toml\")";
  constexpr std::string_view kExtraWrites =
      "\n           (subpath \"{H}/.local/share/devin/cli/logs\")"
      "\n           (subpath \"{H}/.local/share/devin/cli/session_locks\")"
      "\n           (subpath \"{H}/.local/share/devin/cli/transcripts\")"
      "\n           (subpath \"{H}/.local/share/devin/cli/summaries\")"
      "\n           (subpath \"{H}/.local/share/devin/summaries\")"
      "\n           (literal \"{H}/.local/share/devin/cli/sessions.db\")"
      "\n           (literal \"{H}/.local/share/devin/cli/sessions.db-shm\")"
      "\n           (literal \"{H}/.local/share/devin/cli/sessions.db-wal\")"
      "\n           (literal \"{H}/.local/share/devin/cli/sessions.db-journal\")"
      "\n           (literal \"{H}/.local/share/devin/cli/skill_events_spool.lock\")"
      "\n           (literal \"{H}/.local/share/devin/cli/app_state.json\")"
      "\n           (literal \"{H}/.local/share/devin/cli/installation_id\")"
      "\n           (literal \"{H}/.local/share/devin/cli/trusted_workspaces.json\")"
      "\n           (subpath \"{H}/.cache/devin/cli\")"
      "\n           (literal \"{H}/.cache/devin/telemetry_state.json\")"
      "\n           (subpath \"{T}\")";
  constexpr std::string_view kDenyWrite =
      "(deny file-write* (literal \"{H}/.local/share/devin/credentials.toml\") (subpath \"{H}/.local/share/devin/mcp\")"
      " (subpath \"{H}/.local/share/devin/cli/plugins/discovered\") (subpath "
      "\"{H}/.local/share/devin/cli/plugins/cache\")"
      " (literal \"{H}/.local/share/devin/cli/plugins/discovered.json\")"
      " (literal \"{H}/.local/share/devin/cli/plugins/lock.json\") (subpath \"{H}/.config/devin\"))\n";
  auto text_with = [&](bool credentials_denied) {
    return std::string(kHeadTemplate) + "(deny file-read*" + std::string(kCredentialRules) + std::string(kDevinReads) +
           (credentials_denied ? std::string(kCredentialsRule) : "") + std::string(kLinuxCredentialRules) +
           std::string(kOpenCodeStore) + std::string(kOwnData) + std::string(kOwnFolders) + ")\n" +
           "(allow file-write*\n  (subpath \"{W}\")\n  (subpath \"{P}\")" + std::string(kExtraWrites) + "\n" +
           std::string(kDevices) + std::string(kDenyWrite) +
           "(allow file-ioctl)\n(allow network-outbound (remote tcp \"localhost:{N}\"))\n";
  };

  auto path = local_harness::write_devin_sandbox_profile(devin(), worktree, false);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(*path), expected(text_with(true)));
  ASSERT_TRUE(local_harness::write_devin_sandbox_profile(devin(), worktree, true));
  EXPECT_EQ(read_text(*path), expected(text_with(false)));

  // The spawn picks the profile by tool.
  auto iso = devin();
  auto chosen = local_harness::sandbox_profile_for_spawn(local_harness::LocalHarnessKind::Devin, worktree, nullptr, &iso);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(read_text(**chosen), expected(text_with(true)));
}

// A link a program left at one of Devin's write places, leading to the
// user's files (or planted there by anyone else): the next profile names
// the place itself, never where the link led, and the link is gone, with a
// line saying so, so that Devin makes its own file or folder there.
TEST_F(ProfileFixture, DevinRulesNeverFollowALinkAtItsPlaces) {
  const fs::path cli = home / ".local/share/devin/cli";
  fs::create_directories(cli);
  testing_support::write_text(home / ".bashrc", "BASHRC\n");
  testing_support::write_text(home / ".ssh/id_ed25519", "KEY\n");
  testing_support::write_text(home / "projects/notes.txt", "NOTES\n");
  // In the order of Devin's write rules, as the lines come.
  const std::vector<std::pair<fs::path, fs::path>> links = {{cli / "transcripts", home / "projects"},
                                                            {cli / "sessions.db", home / ".bashrc"},
                                                            {cli / "installation_id", home / ".ssh/id_ed25519"},
                                                            {home / ".cache/devin/cli", home / "projects"}};
  fs::create_directories(home / ".cache/devin");
  for (const auto& [place, target] : links) fs::create_symlink(target, place);

  testing::internal::CaptureStderr();
  auto path = local_harness::write_devin_sandbox_profile(devin(), worktree, false);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error();
  const std::string text = read_text(*path);
  std::string expected_lines;
  for (const auto& [place, target] : links) {
    const std::string kind = place.filename() == "transcripts" || place.filename() == "cli" ? "folder" : "file";
    expected_lines += "[Devin] removed the link at " + place.string() + ", which led to \"" + target.string() +
                      "\"; Devin makes its own " + kind + " there\n";
    struct stat st{};
    ASSERT_EQ(::lstat(place.c_str(), &st), kind == "folder" ? 0 : -1) << place;
    if (kind == "folder") {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << place;
    }
  }
  EXPECT_EQ(said, expected_lines);
  for (std::string_view target : {"/.bashrc", "/.ssh/id_ed25519\"", "/projects"})
    EXPECT_EQ(text.find(target), std::string::npos) << target << "\n" << text;
  EXPECT_NE(text.find("(literal \"" + (cli / "sessions.db").string() + "\")"), std::string::npos) << text;
  EXPECT_NE(text.find("(subpath \"" + (cli / "transcripts").string() + "\")"), std::string::npos) << text;
  EXPECT_EQ(read_text(home / ".bashrc"), "BASHRC\n");
  EXPECT_EQ(read_text(home / ".ssh/id_ed25519"), "KEY\n");
  EXPECT_EQ(read_text(home / "projects/notes.txt"), "NOTES\n");

  // With no link left, the next profile says nothing and names the same.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(local_harness::write_devin_sandbox_profile(devin(), worktree, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_text(*path), text);
}

// A link at one of Devin's places goes whatever was made ready beside it
// (a file or folder at any name the removal could take it aside to), and
// one that appears while a sealed Devin runs goes when its run is cleaned
// up: the user's own Devin, which runs unconfined, then makes its own file
// there and never writes through the link to the user's files.
TEST_F(ProfileFixture, NoLinkAtDevinsPlacesOutlivesARun) {
  const fs::path cli = home / ".local/share/devin/cli";
  fs::create_directories(cli);
  testing_support::write_text(home / ".bashrc", "BASHRC\n");
  testing_support::write_text(home / ".ssh/id_ed25519", "KEY\n");
  fs::create_symlink(home / ".ssh/id_ed25519", cli / "installation_id");
  // What a program could have made ready to keep the link there: the name
  // the link would be taken aside to, for every process number.
  for (pid_t pid : {::getpid(), pid_t{1}, pid_t{2}, pid_t{100}})
    testing_support::write_text(cli / (".installation_id.tessivar-link-" + std::to_string(pid)), "READY\n");
  const std::string removed = "[Devin] removed the link at " + (cli / "installation_id").string() +
                              ", which led to \"" + (home / ".ssh/id_ed25519").string() +
                              "\"; Devin makes its own file there\n";

  testing::internal::CaptureStderr();
  ASSERT_TRUE(local_harness::write_devin_sandbox_profile(devin(), worktree, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), removed);
  EXPECT_FALSE(fs::is_symlink(cli / "installation_id"));

  // A link made while the run goes on, and the run's end.
  fs::create_symlink(home / ".ssh/id_ed25519", cli / "installation_id");
  fs::create_symlink(home / ".bashrc", cli / "sessions.db");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(devin()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Devin] removed the link at " + (cli / "sessions.db").string() +
                                                        ", which led to \"" + (home / ".bashrc").string() +
                                                        "\"; Devin makes its own file there\n" + removed);
  // The user's own Devin writes its places.
  testing_support::write_text(cli / "installation_id", "DEVIN-ID\n");
  testing_support::write_text(cli / "sessions.db", "DEVIN-DB\n");
  EXPECT_EQ(read_text(home / ".ssh/id_ed25519"), "KEY\n");
  EXPECT_EQ(read_text(home / ".bashrc"), "BASHRC\n");
  EXPECT_EQ(read_text(cli / ".installation_id.tessivar-link-1"), "READY\n");
}

// The end of a run whose launcher was ended before it kept Devin's places to
// the user (its mark left): modes a sealed program set wide open are taken
// back everywhere there (links and what they lead to untouched), and a copy
// of its journal that the launcher left beside the database is removed,
// however new, while one a live run holds stays.
TEST_F(ProfileFixture, ARunsEndLeavesNoPlaceOpenToOthers) {
  const fs::path cli = home / ".local/share/devin/cli";
  ASSERT_TRUE(local_harness::write_devin_sandbox_profile(devin(), worktree, false));
  testing_support::write_text(cli / "installation_id", "ID\n");
  testing_support::write_text(cli / "logs/wide/run.log", "LOG\n");
  testing_support::write_text(home / ".bashrc", "BASHRC\n");
  fs::permissions(home / ".bashrc", fs::perms(0666));
  fs::create_symlink(home / ".bashrc", cli / "logs/wide/link");
  fs::permissions(cli / "installation_id", fs::perms(07777));
  fs::permissions(cli / "logs/wide/run.log", fs::perms(06777));
  fs::permissions(cli / "logs/wide", fs::perms(03777));
  const fs::path old_copy = cli / ".sessions.db-journal.tessivar-0123456789abcdef";
  const fs::path new_copy = cli / ".sessions.db-journal.tessivar-fedcba9876543210";
  testing_support::write_text(old_copy, "JOURNAL\n");
  testing_support::write_text(new_copy, "JOURNAL\n");
  core::UniqueFd live(::open(new_copy.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(live && ::flock(live.get(), LOCK_EX) == 0) << core::last_os_error();
  // Default access lists, as the kernel stores them: one that gives every
  // file made in the folder later writing for everyone, and one that keeps
  // writing to the owner, which is the user's own business.
  const auto default_acl = [](uint16_t group, uint16_t other) {
    std::string acl = {2, 0, 0, 0};
    for (auto [tag, perm] : {std::pair<uint16_t, uint16_t>{0x01, 7}, {0x04, group}, {0x20, other}})
      acl += std::string{char(tag), 0, char(perm), 0, '\xff', '\xff', '\xff', '\xff'};
    return acl;
  };
  fs::create_directories(cli / "summaries/kept");
  const std::string opening = default_acl(7, 7), keeping = default_acl(5, 5);
  // A file system without access lists has nothing of them to clear.
  const bool acls =
      ::setxattr((cli / "logs").c_str(), "system.posix_acl_default", opening.data(), opening.size(), 0) == 0;
  if (!acls) {
    EXPECT_EQ(errno, EOPNOTSUPP);
  } else {
    ASSERT_EQ(
        ::setxattr((cli / "summaries/kept").c_str(), "system.posix_acl_default", keeping.data(), keeping.size(), 0), 0);
  }

  // Left by a launcher killed before it kept the places to their owner.
  const fs::path unkept = local_harness::sandbox_unkept_path(devin().private_home);
  testing_support::write_text(unkept, "");

  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(devin()));
  EXPECT_FALSE(fs::exists(unkept));
  auto mode = [](const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(cli / "installation_id"), 0755u);
  EXPECT_EQ(mode(cli / "logs/wide/run.log"), 0755u);
  EXPECT_EQ(mode(cli / "logs/wide"), 0755u);
  EXPECT_EQ(mode(home / ".bashrc"), 0666u);
  if (acls) {
    EXPECT_LT(::getxattr((cli / "logs").c_str(), "system.posix_acl_default", nullptr, 0), 0);
    EXPECT_EQ(::getxattr((cli / "summaries/kept").c_str(), "system.posix_acl_default", nullptr, 0),
              static_cast<ssize_t>(keeping.size()));
  }
  EXPECT_EQ(read_text(cli / "installation_id"), "ID\n");
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_TRUE(fs::exists(new_copy));
}

TEST_F(ProfileFixture, RefusalsComeBeforeAnythingIsWritten) {
  auto no_proxy_devin = devin();
  no_proxy_devin.egress_proxy.reset();
  auto no_proxy_opencode = opencode();
  no_proxy_opencode.egress_proxy.reset();
  EXPECT_EQ(local_harness::write_devin_sandbox_profile(no_proxy_devin, worktree, false).error(),
            "sealed Devin spawn requires its loopback egress proxy before profile generation");
  EXPECT_EQ(local_harness::write_opencode_sandbox_profile(no_proxy_opencode, worktree).error(),
            "sealed OpenCode spawn requires its loopback egress proxy before profile generation");

  for (std::string name : {"a\"b", "a\\b", "a\nb"}) {
    fs::path odd = worktree / name;
    fs::create_directory(odd);
    EXPECT_EQ(local_harness::write_opencode_sandbox_profile(opencode(), odd).error(),
              "sandbox path is not representable in SBPL: " + odd.string());
  }
  EXPECT_FALSE(fs::exists(local_harness::sandbox_profile_path(private_home)));

  // Nor is one written where the program could rewrite it: a worktree or a
  // Devin write entry holding the private home's folder.
  const fs::path holder = private_home.parent_path();
  const std::string inside = "sandbox profile " + local_harness::sandbox_profile_path(private_home).string() +
                             " would lie where the program may write";
  EXPECT_EQ(local_harness::write_opencode_sandbox_profile(opencode(), holder).error(), inside);
  auto wide_temp = devin();
  wide_temp.temp_root = holder;
  EXPECT_EQ(local_harness::write_devin_sandbox_profile(wide_temp, worktree, false).error(), inside);
  EXPECT_FALSE(fs::exists(local_harness::sandbox_profile_path(private_home)));

  using local_harness::LocalHarnessKind;
  EXPECT_EQ(local_harness::sandbox_profile_for_spawn(LocalHarnessKind::OpenCode, worktree, nullptr, nullptr).error(),
            "sealed OpenCode spawn requires its runtime isolation");
  EXPECT_EQ(local_harness::sandbox_profile_for_spawn(LocalHarnessKind::Devin, worktree, nullptr, nullptr).error(),
            "sealed Devin spawn requires its runtime isolation");
  auto oc = opencode();
  auto dv = devin();
  for (auto kind : {LocalHarnessKind::Codex, LocalHarnessKind::Claude, LocalHarnessKind::Grok, LocalHarnessKind::Cursor}) {
    auto none = local_harness::sandbox_profile_for_spawn(kind, worktree, &oc, &dv);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }

  ScopedEnv no_home("HOME", std::nullopt);
  if (!local_harness::user_home()) {
    EXPECT_EQ(local_harness::write_devin_sandbox_profile(devin(), worktree, false).error(),
              "resolve user home for Devin sandbox deny set");
  }
}

// The user's home is written beside the profile for the launcher (a
// profile written without a home leaves none there); the isolations'
// clean-ups take both with them.
TEST_F(ProfileFixture, CleanupRemovesTheProfile) {
  ASSERT_TRUE(local_harness::write_opencode_sandbox_profile(opencode(), worktree));
  const fs::path profile = local_harness::sandbox_profile_path(private_home);
  const fs::path user_home = local_harness::sandbox_home_path(private_home);
  EXPECT_EQ(user_home, private_home.parent_path() / (private_home.filename().string() + ".tessivar-sandbox.home"));
  ASSERT_TRUE(fs::exists(profile));
  EXPECT_EQ(read_text(user_home), home.string() + "\n");
  {
    ScopedEnv no_home("HOME", std::nullopt);
    if (!local_harness::user_home()) {
      ASSERT_TRUE(local_harness::write_opencode_sandbox_profile(opencode(), worktree));
      EXPECT_FALSE(fs::exists(user_home));
    }
  }
  ASSERT_TRUE(local_harness::cleanup_opencode_runtime_isolation(opencode()));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(private_home));

  fs::create_directories(private_home);
  ASSERT_TRUE(local_harness::write_devin_sandbox_profile(devin(), worktree, false));
  ASSERT_TRUE(fs::exists(profile));
  EXPECT_EQ(read_text(user_home), home.string() + "\n");
  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(devin()));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(user_home));
  EXPECT_FALSE(fs::exists(private_home));
  EXPECT_FALSE(fs::exists(temp_root));
  // Already gone is no error.
  EXPECT_TRUE(local_harness::cleanup_devin_runtime_isolation(devin()));
}

TEST_F(ProfileFixture, PathsResolveThroughLinksAndMissingParts) {
  using local_harness::resolve_path_for_sbpl;
  fs::path base = fs::canonical(make_temp_dir("resolve"));
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_symlink("nowhere/deeper", base / "dangling");
  // An existing path through a link is its real path; a missing one keeps
  // its missing components below the deepest existing ancestor.
  EXPECT_EQ(*resolve_path_for_sbpl(base / "link"), base / "real");
  EXPECT_EQ(*resolve_path_for_sbpl(base / "link/.aws/x"), base / "real/.aws/x");
  // A dangling link is followed to where it points, relative to its folder.
  EXPECT_EQ(*resolve_path_for_sbpl(base / "dangling/file"), base / "nowhere/deeper/file");

  // A chain of 17 dangling links gives up; 16 resolve.
  fs::path chain = base / "chain";
  fs::create_directory(chain);
  for (int i = 0; i < 17; ++i) fs::create_symlink(chain / ("l" + std::to_string(i + 1)) / "x", chain / ("l" + std::to_string(i)));
  auto deep = resolve_path_for_sbpl(chain / "l0");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("sandbox path resolves through too many symlinks: ")) << deep.error();
  auto ok = resolve_path_for_sbpl(chain / "l1");
  ASSERT_TRUE(ok) << ok.error();
  // A loop ends the same way.
  fs::create_symlink(base / "loop-b/x", base / "loop-a");
  fs::create_symlink(base / "loop-a/x", base / "loop-b");
  EXPECT_TRUE(resolve_path_for_sbpl(base / "loop-a").error().starts_with("sandbox path resolves through too many"));

  // A home reached through a link is named by its real path in every rule.
  fs::create_directory_symlink(home, base / "home-link");
  ScopedEnv linked_home("HOME", (base / "home-link").string());
  ASSERT_TRUE(local_harness::write_opencode_sandbox_profile(opencode(), worktree));
  std::string text = read_text(local_harness::sandbox_profile_path(private_home));
  EXPECT_EQ(text.find("home-link"), std::string::npos);
  EXPECT_NE(text.find("(subpath \"" + home.string() + "/.aws\")"), std::string::npos);
}

// The check started early at start-up and the first caller share one probe:
// a caller that comes while the early probe (of the fixture launcher, slow on
// purpose) runs waits for its answer rather than running its own.
TEST(SandboxLauncherCheck, StartedEarlyTheCheckRunsOnce) {
  fs::path dir = make_temp_dir("launcher");
  fs::path launcher = dir / "launcher";
  testing_support::write_text(launcher,
                              "#!/bin/sh\necho probe >> \"$0.runs\"\n/bin/sleep 0.3\n"
                              "echo '{\"bwrap\":true,\"user_namespaces\":true,\"landlock_abi\":0}'\n");
  fs::permissions(launcher, fs::perms::owner_all);
  local_harness::set_sandbox_launcher_for_tests(launcher);
  local_harness::check_sandbox_launcher_early();
  // Until the early probe has begun (bounded), so that the callers below
  // come while it runs.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir / "launcher.runs") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(dir / "launcher.runs")) << "the early check never began";
  for (int i = 0; i < 2; ++i) {
    auto found = local_harness::sandbox_launcher();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, launcher);
  }
  EXPECT_EQ(read_text(dir / "launcher.runs"), "probe\n");
  local_harness::set_sandbox_launcher_for_tests(std::nullopt);
}

}  // namespace
