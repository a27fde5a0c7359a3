// The environment of an agent process: the host list, the approved caller
// keys and their values from ".env" files and our own environment.
#include "local_harness/isolation/spawn_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brokers/opencode_egress.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using local_harness::EnvList;
using testing_support::make_temp_dir;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

// Clears every safe parent variable, then sets the given ones.
class ParentEnv {
 public:
  // Walks the safe keys, not the given pairs, so a pair whose key is not in kSafeParentKeys is
  // silently ignored. A variable outside that list needs its own ScopedEnv. If a key is given
  // twice, the last value wins, because the inner loop does not stop at the first match.
  explicit ParentEnv(std::vector<std::pair<std::string, std::string>> set) {
    for (std::string_view key : local_harness::kSafeParentKeys) {
      std::optional<std::string> value;
      for (const auto& [k, v] : set)
        if (k == key) value = v;
      scoped_.push_back(std::make_unique<ScopedEnv>(std::string(key), value));
    }
  }

 private:
  // The guards live as long as this object, so a test must keep its ParentEnv in a named variable
  // until the last call that reads the environment. Growing the vector moves only the pointers,
  // not the guards.
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// Keeps order and repeats, since an EnvList is a list of pairs that may hold the same key twice.
// The tests below rely on this when they count a key or look at the first and last one.
std::vector<std::string> keys_of(const EnvList& env) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : env) keys.push_back(k);
  return keys;
}

// The smallest request the tests start from, with no overlay, Codex home or proxy port. Each test
// adds only the field whose effect it checks.
local_harness::HostSpawnEnvRequest request() {
  local_harness::HostSpawnEnvRequest r;
  r.path = "/shims:/usr/bin";
  r.task_id = "task-7";
  r.task_port = 4021;
  r.worktree_path = "/srv/wt/task-7";
  return r;
}

TEST(SpawnEnv, HostListOfAPlainSpawnEndsWithTheHarnessVariables) {
  ParentEnv parent({{"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"TERM", "xterm"}, {"COLORTERM", "truecolor"},
                    {"LANG", "C.UTF-8"}});
  // The value differs from the "1" expected below, which shows that the fixed pair is used and not
  // the parent's.
  ScopedEnv ci("CI", "true");
  auto env = local_harness::collect_host_spawn_env(request());
  ASSERT_TRUE(env) << env.error();
  // The comparison covers order as well as content. HOME and LANG come from the parent, PATH is
  // the request's and not the parent's "/usr/bin", TERM turns from "xterm" into "dumb", and
  // COLORTERM is dropped.
  EXPECT_EQ(*env, (EnvList{{"HOME", "/home/u"},
                           {"LANG", "C.UTF-8"},
                           {"PATH", "/shims:/usr/bin"},
                           {"TERM", "dumb"},
                           {"NO_COLOR", "1"},
                           {"CI", "1"},
                           {"TESSIVAR_TASK_ID", "task-7"},
                           {"TESSIVAR_LOCAL_PORT", "4021"},
                           {"TESSIVAR_WORKTREE_PATH", "/srv/wt/task-7"}}));

  // A Codex home that is not UTF-8 is left out; a valid one follows.
  auto r = request();
  // The byte 0xff cannot occur in UTF-8. The call still succeeds and the list ends where it did
  // before, so such a path costs only its own pair and not the spawn.
  r.codex_home = fs::path("/home/u/.codex-\xff");
  EXPECT_EQ(keys_of(*local_harness::collect_host_spawn_env(r)).back(), "TESSIVAR_WORKTREE_PATH");
  r.codex_home = fs::path("/home/u/.codex");
  EXPECT_EQ(local_harness::collect_host_spawn_env(r)->back(), (std::pair<std::string, std::string>{"CODEX_HOME", "/home/u/.codex"}));

  // The verification broker's pairs come last.
  r.verification_proxy_port = 5111;
  auto with_proxy = local_harness::collect_host_spawn_env(r);
  ASSERT_TRUE(with_proxy);
  const std::string url = "http://127.0.0.1:5111/";
  // The eight pairs are the harness's own variable, two upper-case and two lower-case HTTP names,
  // ALL_PROXY, and the two empty no-proxy names. The request still carries its Codex home, so
  // these pairs must also come after CODEX_HOME.
  EXPECT_EQ(EnvList(with_proxy->end() - 8, with_proxy->end()),
            (EnvList{{"TESSIVAR_VERIFICATION_PROXY", url}, {"HTTP_PROXY", url}, {"HTTPS_PROXY", url},
                     {"http_proxy", url}, {"https_proxy", url}, {"ALL_PROXY", url}, {"NO_PROXY", ""},
                     {"no_proxy", ""}}));
}

TEST(SpawnEnv, GrokOverlayAddsItsHomeAfterTheParentsAndTheFixedVariables) {
  ParentEnv parent({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/home/u/.config"}});
  execution_spec::GrokIsolationOverlay grok{"/g/grok-home", "/g/home", "/g/grok-home/auth.json", {}};
  auto r = request();
  r.grok = &grok;
  auto env = local_harness::collect_host_spawn_env(r);
  ASSERT_TRUE(env);
  auto keys = keys_of(*env);
  // The parent's HOME stays in the list and the overlay adds a second one. The order therefore
  // matters: "/g/home" has to be the later pair.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "HOME"), 2);
  // The overlay contributes exactly 20 pairs, so a new one means changing this number, the names
  // below and the index in the last check together.
  std::vector<std::string> tail(keys.end() - 20, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "HOME", "GROK_HOME", "GROK_AUTH_PATH", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                      "XDG_STATE_HOME", "GROK_MEMORY", "GROK_SUBAGENTS", "GROK_WEB_FETCH", "GROK_WORKFLOWS",
                      "GROK_RESPECT_GITIGNORE", "GROK_TELEMETRY_ENABLED", "GROK_TELEMETRY_TRACE_UPLOAD",
                      "GROK_TELEMETRY_MIXPANEL_ENABLED", "GROK_EXTERNAL_OTEL", "GROK_FEEDBACK_ENABLED",
                      "GROK_CRASH_HANDLER", "GROK_DISABLE_AUTOUPDATER", "GROK_REQUIRED_MINIMUM_VERSION"}));
  EXPECT_EQ(env->back().second, "1.0.4");
  EXPECT_EQ((*env)[env->size() - 20].second, "/g/home");
}

TEST(SpawnEnv, OpenCodeAndDevinReplaceTheParentsHomeAndFailWithTheirOverlay) {
  ParentEnv parent({{"HOME", "/home/u"}, {"TMPDIR", "/tmp/u"}, {"XDG_DATA_HOME", "/home/u/.local/share"},
                    {"XDG_STATE_HOME", "/x"}, {"USER", "u"}});
  // One running proxy serves both halves of the test; each overlay is given the same handle.
  auto proxy = opencode_egress::start_devin_egress_proxy();
  ASSERT_TRUE(proxy) << proxy.error();

  local_harness::OpenCodeRuntimeIsolation opencode;
  opencode.private_home = "/p/opencode/task-7";
  opencode.provider_auth_path = "/home/u/.local/share/opencode/auth.json";
  opencode.sealed_provider = "anthropic";
  opencode.sealed_model = "anthropic/claude-sonnet-5";
  auto r = request();
  r.opencode = &opencode;
  // Checked before the proxy is assigned. The request holds a pointer to the overlay, so the
  // assignment that follows is seen by the next call without building a new request.
  EXPECT_EQ(local_harness::collect_host_spawn_env(r).error(), "sealed OpenCode spawn requires its loopback egress proxy");
  opencode.egress_proxy = *proxy;
  auto env = local_harness::collect_host_spawn_env(r);
  ASSERT_TRUE(env) << env.error();
  auto keys = keys_of(*env);
  EXPECT_EQ(keys.front(), "TMPDIR");  // the parent's HOME and XDG pairs are gone
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "HOME"), 1);
  // The parent's value was "/x". A count of one means that it was replaced, unlike the Grok
  // overlay, which leaves the parent's pair beside its own.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "XDG_STATE_HOME"), 1);
  EXPECT_EQ(keys.back(), "no_proxy");

  local_harness::DevinRuntimeIsolation devin;
  devin.private_home = "/p/devin/task-7";
  devin.temp_root = "/t/tessivar-devin/task-7";
  // The OpenCode overlay must be taken out first, so that the refusal and the list below come from
  // the Devin overlay alone.
  r.opencode = nullptr;
  r.devin = &devin;
  EXPECT_EQ(local_harness::collect_host_spawn_env(r).error(), "sealed Devin spawn requires its loopback egress proxy");
  devin.egress_proxy = *proxy;
  env = local_harness::collect_host_spawn_env(r);
  ASSERT_TRUE(env) << env.error();
  keys = keys_of(*env);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "HOME"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "TMPDIR"), 1);
  // HOME and TMPDIR are both replaced for Devin, so the first parent pair left is USER. With
  // OpenCode the parent's TMPDIR stayed and came first.
  EXPECT_EQ(keys.front(), "USER");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "XDG_DATA_HOME"), 1);  // Devin keeps the parent's XDG pairs
}

TEST(SpawnEnv, ApprovedKeyCheck) {
  struct Case {
    std::vector<std::string> keys;
    std::string error;  // empty: passes
  };
  // Names are trimmed before the check, Unicode spaces such as U+00A0 and U+2003 included, and
  // blank entries are skipped. Case matters, so "ci" is refused although "CI" passes. The message
  // lists refused names in input order with repeats, in trimmed form, and leaves out approved ones
  // such as NO_COLOR.
  std::vector<Case> cases = {
      {{}, ""},
      {{"CI", " NODE_ENV\t", "", "  ", "TURBO_TELEMETRY_DISABLED", "\u00a0FORCE_COLOR\u2003"}, ""},
      {{"ci", "PATH", "ci"}, "local spawn refused non-approved environment key(s): ci, PATH, ci"},
      {{"NO_COLOR", " HOME "}, "local spawn refused non-approved environment key(s): HOME"},
  };
  for (const auto& c : cases) {
    auto status = local_harness::validate_spawn_env_allowlist(c.keys);
    if (c.error.empty()) EXPECT_TRUE(status) << status.error();
    else EXPECT_EQ(status.error(), c.error);
  }
}

TEST(SpawnEnv, EnvFileLines) {
  // Quotes are removed only when the same quote opens and closes the value: B ends in "note", D is
  // a single quote character and F mixes two kinds, so all three stay as written. "export" is a
  // prefix only when a space follows; in "export=3" it is the key. The split is at the first "=",
  // which gives G the value "=x".
  auto pairs = local_harness::parse_env_file(
      "# comment\r\n"
      "export NODE_ENV='production'\r\n"
      "A = \"quoted value\" \n"
      "B='test' # note\n"
      "C=''\n"
      "D='\n"
      "MY KEY=1\n"
      "no equals\n"
      "=empty key\n"
      "E=x#y\n"
      "E=later\n"
      "F=\"mixed'\n"
      "export=3\n"
      "G==x\n");
  // Lines with a space in the key, no "=" or an empty key are skipped without failing the rest. A
  // repeated key takes its last value, so E is "later".
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"NODE_ENV", "production"},
                                                       {"A", "quoted value"},
                                                       {"B", "'test' # note"},
                                                       {"C", ""},
                                                       {"D", "'"},
                                                       {"E", "later"},
                                                       {"F", "\"mixed'"},
                                                       {"export", "3"},
                                                       {"G", "=x"}}));
}

TEST(SpawnEnv, ValuesFromEnvFilesThenTheProcess) {
  fs::path repo = make_temp_dir("repo");
  write_text(repo / ".env", "NODE_ENV=development\nCI=from-env\n");
  write_text(repo / ".env.local", "export NODE_ENV='production'\n");
  // Files ending in example, sample or template are not read, whatever the case of the ending. If
  // one were, FORCE_COLOR would not fall through to the process value.
  write_text(repo / ".env.example", "FORCE_COLOR=example\n");
  write_text(repo / ".env.local.sample", "FORCE_COLOR=sample\n");
  write_text(repo / ".env.Template", "FORCE_COLOR=template\n");
  // Neither ".envrc" nor the upper-case ".ENV" counts as an environment file.
  write_text(repo / ".envrc", "FORCE_COLOR=envrc\n");
  write_text(repo / ".ENV", "FORCE_COLOR=upper\n");
  // Only the exact ending "example" is left out, so this file is read and supplies NO_COLOR.
  write_text(repo / ".env.examples", "NO_COLOR=examples\n");
  // Subfolders are not searched, so this value must not appear.
  write_text(repo / "sub" / ".env", "NEXT_TELEMETRY_DISABLED=nested\n");
  write_text(repo / "target", "TURBO_TELEMETRY_DISABLED=linked\n");
  // A link to a regular file is followed, while the folder made on the next line is passed over
  // despite its name.
  fs::create_symlink(repo / "target", repo / ".env.shared");
  fs::create_directories(repo / ".env.dir");
  ScopedEnv process_ci("CI", "process");
  ScopedEnv process_force("FORCE_COLOR", "process-force");
  ScopedEnv process_next("NEXT_TELEMETRY_DISABLED", "");

  std::vector<std::string> wanted = {"NODE_ENV", " CI ", "FORCE_COLOR", "NO_COLOR", "NEXT_TELEMETRY_DISABLED",
                                     "TURBO_TELEMETRY_DISABLED", "NODE_ENV", ""};
  auto values = local_harness::resolve_allowlisted_env(repo, wanted);
  // A file value beats the process, as CI shows. A process variable that is set but empty still
  // counts as a value, so NEXT_TELEMETRY_DISABLED is present and empty. The repeated and blank
  // wanted names add nothing.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"NODE_ENV", "production"},
                                                        {"CI", "from-env"},
                                                        {"FORCE_COLOR", "process-force"},
                                                        {"NO_COLOR", "examples"},
                                                        {"NEXT_TELEMETRY_DISABLED", ""},
                                                        {"TURBO_TELEMETRY_DISABLED", "linked"}}));

  // No wanted key: the folder is not read; a missing folder still resolves
  // from the process.
  EXPECT_TRUE(local_harness::resolve_allowlisted_env(repo, std::vector<std::string>{" ", ""}).empty());
  EXPECT_EQ(local_harness::resolve_allowlisted_env(repo / "missing", std::vector<std::string>{"CI", "NODE_ENV"}),
            (std::map<std::string, std::string>{{"CI", "process"}}));
}

TEST(SpawnEnv, HostileEnvFilesNeitherHangNorLoad) {
  fs::path repo = make_temp_dir("repo");
  write_text(repo / ".env", "CI=1\n");
  // The file is 13 + 1,048,576 + 10 = 1,048,599 bytes. Its first line is valid, yet NODE_ENV must
  // stay absent: a file that is too large is dropped whole, not cut short.
  write_text(repo / ".env.big", "NODE_ENV=big\n" + std::string((1 << 20) + 10, '#'));
  write_text(repo / ".env.bad", "NO_COLOR=\xff\n");
  std::vector<std::string> wanted = {"CI", "NODE_ENV", "NO_COLOR"};
  // Both names are unset in the process, so a missing result can only mean that the file was
  // rejected.
  ScopedEnv no_node("NODE_ENV", std::nullopt);
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  std::map<std::string, std::string> values;
  // A FIFO named like an environment file, swapped in where a regular file
  // was looked at, must not hold the spawn.
  bool finished = testing_support::finishes_beside_fifo(repo / ".env.local", [&] {
    values = local_harness::resolve_allowlisted_env(repo, wanted);
  });
  EXPECT_TRUE(finished);
  // One unusable file does not stop the others from being read; ".env" still supplies CI.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"CI", "1"}}));
}

}  // namespace
