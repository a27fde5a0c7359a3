// The private homes of a Grok process and their generated files.
#include "local_harness/isolation/grok_isolation.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::test_home;
using worktree_tests::ScopedEnv;

fs::path worktree() {
  auto wt = test_home() / "checkouts" / "task-1";
  fs::create_directories(wt);
  return wt;
}

// The pieces are copied into strings of their own, so text may be a temporary. Text that ends with
// a line feed yields a last, empty element, which the index checks below count on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : text::split(text, '\n')) out.emplace_back(l);
  return out;
}

// Parses a TOML file with Python's tomllib and answers it as JSON.
std::optional<json::Value> toml_as_json(const fs::path& file) {
  // tomllib wants the file opened as bytes. The path is pasted between single quotes and so must
  // hold none. Standard error joins the output so that a failure shows Python's message.
  auto r = testing_support::sh("python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], "
                               "\"rb\"))))' '" + file.string() + "' 2>&1");
  if (r.code != 0) {
    ADD_FAILURE() << r.out;
    return std::nullopt;
  }
  auto v = json::parse(r.out);
  if (!v) return std::nullopt;
  return *v;
}

bool have_tomllib() { return testing_support::sh("python3 -c 'import tomllib' 2>/dev/null").code == 0; }

TEST(GrokIsolation, TomlStrings) {
  EXPECT_EQ(local_harness::toml_string("/home/u/.ssh"), "\"/home/u/.ssh\"");
  // The letters after the hex escapes are g and h because neither is a hex digit; an f there would
  // be read into the escape. The two UTF-8 bytes at the end pass unchanged, while 0x01 and 0x7f
  // become four-digit escapes with capital digits.
  EXPECT_EQ(local_harness::toml_string("a\"b\\c\nd\re\tf\x01g\x7fh\xc3\xa9"),
            "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u007Fh\xc3\xa9\"");
}

TEST(GrokIsolation, HomesFilesAndModes) {
  auto wt = worktree();
  auto guards = wt.parent_path() / ".tessivar-guards" / "task-1";
  auto isolation = local_harness::prepare_grok_runtime_isolation(wt, std::nullopt);
  ASSERT_TRUE(isolation) << isolation.error();
  EXPECT_EQ(isolation->grok_home, guards / "grok-runtime");
  EXPECT_EQ(isolation->home, guards / "home");
  EXPECT_EQ(isolation->grok_auth_path, test_home() / ".grok" / "auth.json");
  EXPECT_FALSE(fs::exists(isolation->grok_auth_path)) << "only named";
  for (const auto& dir : {guards, isolation->grok_home, isolation->home, isolation->home / ".config",
                          isolation->home / ".cache", isolation->home / ".local/share", isolation->home / ".local/state"})
    EXPECT_EQ(file_mode(dir), 0700u) << dir;
  for (const char* file : {"config.toml", "sandbox.toml"}) EXPECT_EQ(file_mode(isolation->grok_home / file), 0600u);

  std::string config = read_text(isolation->grok_home / "config.toml");
  // Pins the exact length, so an edit to the generated text has to be followed here as well.
  EXPECT_EQ(config.size(), 1123u);
  EXPECT_EQ(config, local_harness::grok_cli_config_toml());
  EXPECT_TRUE(config.starts_with("[cli]\nauto_update = false\nrequired_minimum_version = \"1.0.4\"\n\n[features]\n"));
  EXPECT_TRUE(config.ends_with("\"NODE_ENV\", \"CI\", \"NO_COLOR\", \"FORCE_COLOR\"]\n"));

  // Denied paths: the two homes, then the 25 locations.
  ASSERT_EQ(isolation->denied_paths.size(), 27u);
  EXPECT_EQ(isolation->denied_paths[2], test_home() / ".grok");
  EXPECT_EQ(isolation->denied_paths[3], test_home() / ".claude");
  EXPECT_EQ(isolation->denied_paths[26], test_home() / ".npmrc");

  auto sandbox = lines_of(read_text(isolation->grok_home / "sandbox.toml"));
  // That is 85 elements: the comment on top, two profiles of 41 lines, the blank between them and
  // the empty piece after the last line feed. A profile has four opening lines, 36 denied entries
  // and a closing bracket. In the first, 12 patterns stand at 5 to 16 and 24 paths at 17 to 40, so
  // it closes at 41 and the second opens at 43.
  ASSERT_EQ(sandbox.size(), 1 + 2 * (4 + 36 + 1) + 1 + 1);  // ends with a line feed
  EXPECT_EQ(sandbox[0], "# Generated per task by Tessivar. Do not weaken without security review.");
  EXPECT_EQ(sandbox[1], "[profiles.tessivar-artifact]");
  EXPECT_EQ(sandbox[3], "restrict_network = true") << "no read_write line";
  EXPECT_EQ(sandbox[5], "  \"**/.env\",");
  EXPECT_EQ(sandbox[16], "  \"**/*.pfx\",");
  EXPECT_EQ(sandbox[17], "  \"" + (test_home() / ".claude").string() + "\",");
  EXPECT_EQ(sandbox[40], "  \"" + (test_home() / ".npmrc").string() + "\",");
  EXPECT_EQ(sandbox[41], "]");
  EXPECT_EQ(sandbox[42], "");
  EXPECT_EQ(sandbox[43], "[profiles.tessivar-verify]");
  EXPECT_EQ(sandbox[44], "extends = \"read-only\"");
  EXPECT_EQ(sandbox.back(), "");
  // The .grok folder is one of the 25 locations in denied_paths but is left out of the sandbox
  // file, which is why 24 paths and not 25 follow the patterns. It is also the folder
  // grok_auth_path points into.
  for (const auto& l : sandbox) EXPECT_NE(l, "  \"" + (test_home() / ".grok").string() + "\",");

  // The launch specification's view: seven environment pairs.
  auto overlay = local_harness::grok_isolation_overlay(*isolation);
  EXPECT_EQ(overlay.grokHome, isolation->grok_home.string());
  EXPECT_EQ(overlay.deniedPaths.size(), 27u);
  auto env = overlay.host_credential_env();
  ASSERT_EQ(env.size(), 7u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"HOME", isolation->home.string()}));

  // Preparing again rewrites both files and keeps what is there.
  testing_support::write_text(isolation->grok_home / "sandbox.toml", "tampered");
  testing_support::write_text(isolation->home / "kept", "x");
  ASSERT_TRUE(local_harness::prepare_grok_runtime_isolation(wt, std::nullopt));
  EXPECT_NE(read_text(isolation->grok_home / "sandbox.toml"), "tampered");
  EXPECT_TRUE(fs::exists(isolation->home / "kept"));

  ASSERT_TRUE(local_harness::cleanup_grok_runtime_isolation(*isolation));
  EXPECT_FALSE(fs::exists(isolation->grok_home));
  EXPECT_FALSE(fs::exists(isolation->home));
  EXPECT_TRUE(fs::exists(guards));
  EXPECT_TRUE(local_harness::cleanup_grok_runtime_isolation(*isolation)) << "gone homes are no error";
}

TEST(GrokIsolation, ExtraWritableFolderAndAwkwardHomesParse) {
  if (!have_tomllib()) GTEST_SKIP() << "python3 with tomllib is not installed (scripts/install-deps installs it)";
  // A quote, a backslash, a line feed, a tab and two control bytes: written raw, they would break
  // the TOML strings built from HOME. The credential paths below all start with this name.
  std::string awkward = "we\"ird\\ho\nme\tx\x01y\x7fz";
  auto home = test_home() / awkward;
  fs::create_directories(home);
  auto wt = worktree();
  auto extra = test_home() / "queue \"dir\"";
  ScopedEnv env("HOME", home.string());
  auto isolation = local_harness::prepare_grok_runtime_isolation(wt, extra);
  ASSERT_TRUE(isolation) << isolation.error();
  EXPECT_EQ(isolation->denied_paths.back(), extra);
  ASSERT_EQ(isolation->denied_paths.size(), 28u);

  auto text = read_text(isolation->grok_home / "sandbox.toml");
  auto lines = lines_of(text);
  std::string rw = "read_write = [ " + local_harness::toml_string(extra.string()) + " ]";
  // The read_write line makes each profile 42 lines long: the first runs from 1 to 42, the blank
  // is at 43, and the second opens at 44 with its own read_write at 46. The line feed in the home
  // name does not shift the count, as it is written escaped.
  EXPECT_EQ(lines[3], rw);
  EXPECT_EQ(lines[46], rw);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), rw), 2);

  auto parsed = toml_as_json(isolation->grok_home / "sandbox.toml");
  ASSERT_TRUE(parsed);
  for (const char* profile : {"tessivar-artifact", "tessivar-verify"}) {
    const json::Value* p = parsed->find("profiles")->find(profile);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->find("read_write")->as_array().at(0).as_string(), extra.string());
    const auto& deny = p->find("deny")->as_array();
    // The extra folder is writable here and so not among the sandbox's denied entries, although it
    // closes denied_paths.
    ASSERT_EQ(deny.size(), 36u);
    EXPECT_EQ(deny[12].as_string(), (home / ".claude").string());
    // deny starts with 12 patterns, denied_paths with the two private homes and .grok, so the
    // shift is 12 - 3 = 9: entry 12 pairs with 3 and entry 35 with 26. The extra folder at 27 is
    // not reached.
    for (size_t i = 12; i < 36; ++i) EXPECT_EQ(deny[i].as_string(), isolation->denied_paths[i - 9].string());
    // dump gives JSON text, so this tells the boolean from a string, which would come out with its
    // quotes.
    EXPECT_EQ(p->find("restrict_network")->dump(), "true");
  }
  auto config = toml_as_json(isolation->grok_home / "config.toml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->find("cli")->find("required_minimum_version")->as_string(), "1.0.4");
  EXPECT_EQ(config->find("shell_environment_policy")->find("include_only")->as_array().size(), 14u);
}

TEST(GrokIsolation, FailuresLeaveNoHomeBehind) {
  auto wt = worktree();
  auto guards = wt.parent_path() / ".tessivar-guards" / "task-1";
  // A file where a folder of the process home must go fails step 7.
  testing_support::write_text(guards / "home" / ".cache", "in the way");
  // The process home exists before this call, yet the failure removes it with what it holds, along
  // with grok-runtime; only the guards folder stays.
  auto failed = local_harness::prepare_grok_runtime_isolation(wt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("create isolated process directory: ")) << failed.error();
  EXPECT_FALSE(fs::exists(guards / "grok-runtime"));
  EXPECT_FALSE(fs::exists(guards / "home"));
  EXPECT_TRUE(fs::exists(guards));

  auto rootless = local_harness::prepare_grok_runtime_isolation("/", std::nullopt);
  ASSERT_FALSE(rootless);
  EXPECT_TRUE(rootless.error().starts_with("worktree has no")) << rootless.error();
  EXPECT_EQ(local_harness::desktop_user_credential_paths("/h").size(), 25u);
  EXPECT_EQ(local_harness::desktop_user_credential_paths("/h")[19], fs::path("/h/auth.json"));
}

TEST(GrokIsolation, PrivacyVariablesReplaceInheritedOnes) {
  proc::Command cmd("grok");
  cmd.set_env("PATH", "/usr/bin");
  cmd.set_env("GROK_FEEDBACK_ENABLED", "true");
  local_harness::apply_grok_privacy_environment(cmd);
  // The whole environment is compared: PATH stays as it was, and the inherited "true" must be
  // gone, not merely followed by a second entry. The version is the same 1.0.4 that config.toml
  // requires.
  EXPECT_EQ(cmd.env, (proc::Env{{"PATH", "/usr/bin"},
                                {"GROK_FEEDBACK_ENABLED", "false"},
                                {"GROK_TELEMETRY_ENABLED", "false"},
                                {"GROK_TELEMETRY_TRACE_UPLOAD", "false"},
                                {"GROK_TELEMETRY_MIXPANEL_ENABLED", "false"},
                                {"GROK_EXTERNAL_OTEL", "false"},
                                {"GROK_CRASH_HANDLER", "false"},
                                {"GROK_DISABLE_AUTOUPDATER", "1"},
                                {"GROK_REQUIRED_MINIMUM_VERSION", "1.0.4"}}));
}

}  // namespace
