// The private home of a sealed OpenCode process, and the combined clean-up.
#include "local_harness/isolation/opencode_isolation.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/grok_isolation.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::test_home;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

fs::path auth_store() { return test_home() / ".local" / "share" / "opencode" / "auth.json"; }
fs::path app_data() { return test_home() / ".local" / "share" / "com.tessivar.desktop"; }

Result<local_harness::OpenCodeRuntimeIsolation> prepare(std::optional<std::string> model,
                                                        std::string task = "task-1") {
  return local_harness::prepare_opencode_runtime_isolation(app_data(), task, model);
}

// Puts the device-managed locations inside the test's home.
class ManagedLocations {
 public:
  ManagedLocations() {
    local_harness::set_opencode_managed_locations_for_tests(
        std::vector<fs::path>{test_home() / "Managed" / "ai.opencode.managed.plist", test_home() / "Support" / "opencode"});
  }
  ~ManagedLocations() { local_harness::set_opencode_managed_locations_for_tests(std::nullopt); }
};

TEST(OpenCodeIsolation, ManagedConfigurationRefusesTheSealedRoute) {
  ManagedLocations locations;
  write_text(auth_store(), "{}");
  EXPECT_TRUE(local_harness::opencode_managed_configuration_findings().empty());
  fs::create_directories(test_home() / "Support" / "opencode");
  auto one = prepare("anthropic/claude");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "OpenCode managed (MDM) configuration is present on this Mac (" +
                             (test_home() / "Support" / "opencode").string() +
                             "); the sealed local route cannot run under device-managed overrides.");
  fs::create_directories(test_home() / "Managed");
  fs::create_symlink("/nonexistent", test_home() / "Managed" / "ai.opencode.managed.plist");  // dangling counts
  EXPECT_EQ(local_harness::opencode_managed_configuration_findings(),
            (std::vector<std::string>{(test_home() / "Managed" / "ai.opencode.managed.plist").string(),
                                      (test_home() / "Support" / "opencode").string()}));
  EXPECT_FALSE(fs::exists(app_data() / "provider-homes"));
}

TEST(OpenCodeIsolation, ModelAndTaskChecks) {
  ManagedLocations locations;
  write_text(auth_store(), "{}");
  const std::string malformed = "sealed OpenCode model id is malformed";
  struct Case {
    std::optional<std::string> model;
    std::string answer;  // "provider|model" or the error
  };
  std::vector<Case> cases = {
      {" \tanthropic/claude-sonnet-5 \n", "anthropic|anthropic/claude-sonnet-5"},
      {"a/b/c", "a|a/b/c"},
      {"noslash", "noslash|noslash"},
      {std::nullopt, "OpenCode local execution requires the sealed upstream model for this attempt"},
      {"   ", "OpenCode local execution requires the sealed upstream model for this attempt"},
      {"a/" + std::string(126, 'm'), "a|a/" + std::string(126, 'm')},
      {"a/" + std::string(127, 'm'), malformed},
      {"anthropic/claude sonnet", malformed},
      {"anthropic:claude", malformed},
      {"/claude", "sealed OpenCode model must be provider-qualified"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.model);
    EXPECT_EQ(r ? r->sealed_provider + "|" + r->sealed_model : r.error(), c.answer) << c.model.value_or("<none>");
  }
  EXPECT_EQ(prepare("anthropic/x", "a.b").error(), "task id must contain only ASCII letters, numbers, '-' or '_'");
  fs::remove(auth_store());
  EXPECT_EQ(prepare("anthropic/x").error(),
            "OpenCode's provider credential store is missing; connect an upstream provider with `opencode auth login`.");
}

TEST(OpenCodeIsolation, CredentialStoreFollowsAnAbsoluteDataHomeOnly) {
  {
    ScopedEnv rel("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(local_harness::opencode_provider_auth_path(), test_home() / ".local/share/opencode/auth.json");
  }
  ScopedEnv abs("XDG_DATA_HOME", (test_home() / "data").string());
  EXPECT_EQ(local_harness::opencode_provider_auth_path(), test_home() / "data/opencode/auth.json");
}

TEST(OpenCodeIsolation, PrivateHomeLinkAndEnvironment) {
  ManagedLocations locations;
  write_text(auth_store(), "{\"anthropic\":{\"key\":\"user's\"}}");
  auto home = app_data() / "provider-homes" / "opencode" / "task-1";
  // A leftover file where the link goes is replaced.
  write_text(home / ".local" / "share" / "opencode" / "auth.json", "stale");
  auto isolation = prepare("anthropic/claude-sonnet-5");
  ASSERT_TRUE(isolation) << isolation.error();
  EXPECT_EQ(isolation->private_home, home);
  for (const char* dir : {"", ".config", ".cache", ".local/share/opencode", ".local/state", ".managed", "tmp"})
    EXPECT_EQ(file_mode(home / dir), 0700u) << dir;
  EXPECT_EQ(file_mode(home / ".local"), 0755u);
  EXPECT_EQ(fs::read_symlink(home / ".local/share/opencode/auth.json"), auth_store());

  EXPECT_EQ(local_harness::opencode_host_spawn_env(*isolation).error(),
            "sealed OpenCode spawn requires its loopback egress proxy");
  auto allow = opencode_egress::opencode_egress_allowlist(isolation->sealed_provider);
  ASSERT_TRUE(allow);
  auto proxy = opencode_egress::start_opencode_egress_proxy(*allow);
  ASSERT_TRUE(proxy);
  isolation->egress_proxy = *proxy;
  auto env = local_harness::opencode_host_spawn_env(*isolation);
  ASSERT_TRUE(env) << env.error();
  ASSERT_EQ(env->size(), 21u);
  std::vector<std::string> names;
  for (const auto& [k, v] : *env) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "HOME", "OPENCODE_TEST_HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                       "XDG_STATE_HOME", "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_PURE", "OPENCODE_PERMISSION",
                       "OPENCODE_CONFIG_CONTENT", "OPENCODE_DB", "OPENCODE_TEST_MANAGED_CONFIG_DIR", "HTTP_PROXY",
                       "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}));
  EXPECT_EQ((*env)[0].second, home.string());
  EXPECT_EQ((*env)[5].second, (home / ".local/share").string());
  EXPECT_EQ((*env)[11].second, (home / "opencode.db").string());
  EXPECT_TRUE(json::parse((*env)[9].second)) << (*env)[9].second;
  EXPECT_TRUE(json::parse((*env)[10].second)) << (*env)[10].second;
  EXPECT_EQ((*env)[13].second, "http://127.0.0.1:" + std::to_string((*proxy)->port) + "/");
  EXPECT_EQ(env->back(), (std::pair<std::string, std::string>{"no_proxy", ""}));

  // A model without a provider prefix passes preparation and fails here.
  auto bare = prepare("noslash", "task-2");
  ASSERT_TRUE(bare);
  bare->egress_proxy = *proxy;
  EXPECT_EQ(local_harness::opencode_host_spawn_env(*bare).error(), "sealed OpenCode model does not match its provider");

  // Clean-up removes the link, never the user's store.
  ASSERT_TRUE(local_harness::cleanup_opencode_runtime_isolation(*isolation));
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(read_text(auth_store()), "{\"anthropic\":{\"key\":\"user's\"}}");
  EXPECT_TRUE(local_harness::cleanup_opencode_runtime_isolation(*isolation));
}

TEST(OpenCodeIsolation, FailedPreparationRemovesTheHome) {
  ManagedLocations locations;
  write_text(auth_store(), "{}");
  auto home = app_data() / "provider-homes" / "opencode" / "task-1";
  local_harness::fail_next_opencode_auth_link_for_tests();
  auto linked = prepare("anthropic/x");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("link OpenCode provider auth store: ")) << linked.error();
  EXPECT_FALSE(fs::exists(home));
  // Something that cannot be removed as a file where the link goes.
  write_text(home / ".local/share/opencode/auth.json/inner", "x");
  auto replaced = prepare("anthropic/x");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().starts_with("replace OpenCode auth link: ")) << replaced.error();
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(read_text(auth_store()), "{}");
}

TEST(OpenCodeIsolation, CleanupRuntimeIsolationsRunsEveryCleanUp) {
  auto make = [](const fs::path& p) {
    write_text(p / "file", "x");
    return p;
  };
  local_harness::GrokRuntimeIsolation grok{make(test_home() / "g/grok-runtime"), make(test_home() / "g/home"), {}, {}};
  local_harness::OpenCodeRuntimeIsolation opencode;
  opencode.private_home = make(test_home() / "o");
  local_harness::DevinRuntimeIsolation devin{make(test_home() / "d/home"), make(test_home() / "d/tmp"), nullptr};
  local_harness::cleanup_runtime_isolations(&grok, &opencode, &devin);
  for (const auto& p : {grok.grok_home, grok.home, opencode.private_home, devin.private_home, devin.temp_root})
    EXPECT_FALSE(fs::exists(p)) << p;
  local_harness::cleanup_runtime_isolations(nullptr, &opencode, nullptr);  // gone: nothing to report
}

}  // namespace
