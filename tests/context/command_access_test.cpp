/*
 * Checks the plugin command table and the application's fixed configuration against exact expected
 * values. The table tests build a fresh table, examine its shape, then hand it to a TableAuthority
 * that answers whether a command key is admitted for a window. The configuration tests pin
 * lengths, serialized plugin settings and version order, so a deliberate change to those values
 * has to be made here too.
 */
#include "context/command_access.hpp"

#include <gtest/gtest.h>

#include "context/app_config.hpp"
#include "core/text.hpp"
#include "framework/plugins.hpp"

namespace {

using command_access::TableAuthority;

TEST(CommandAccess, TableShapeComesFromTheTable) {
  auto t = command_access::build_table();
  EXPECT_EQ(t.allowed.size(), 154u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_EQ(t.global_scopes.size(), 1u);
  EXPECT_FALSE(t.app_commands_checked);
  for (const auto& [key, grants] : t.allowed) {
    // Stops the test on a different count, because the next check reads grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].window_patterns, (std::vector<std::string>{"capture", "main", "menubar", "notch"}));
    // rfind limited to position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u);
  }
  for (const char* ns : {"global-shortcut"})
    for (const auto& [key, grants] : t.allowed) EXPECT_EQ(key.find(ns), std::string::npos);
}

TEST(CommandAccess, Admission) {
  TableAuthority acl(command_access::build_table());
  // Rows change one thing from an admitted row. "Main" for "main" and a trailing space in the key
  // are both refused, so names match exactly, and a listed key is refused when local is false.
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool admitted;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|start_dragging", "Main", true, false},
      {"plugin:window|start_dragging", "settings", true, false},
      {"plugin:window|start_dragging", "main", false, false},
      {"plugin:window|title", "notch", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "capture", true, true},
      {"plugin:window|hide", "menubar", true, true},
      {"plugin:Window|hide", "main", true, false},
      {"plugin:window|hide ", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:os|hostname", "main", true, true},
      {"notch_get_state", "capture", true, false},  // own commands are not in the table
  };
  // The window name fills both name arguments, so no row covers the two differing.
  for (const auto& c : cases) EXPECT_EQ(acl.admits(c.key, c.window, c.window, c.local), c.admitted) << c.key;
  EXPECT_EQ(acl.global_scope("opener").allow.size(), 4u);
  EXPECT_TRUE(acl.global_scope("store").allow.empty());
}

TEST(AppConfig, FixedValues) {
  EXPECT_EQ(std::string_view(app_config::kContentSecurityPolicy).size(), 591u);
  auto c = app_config::configuration();
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_FALSE(c.windows[0].visible);
  EXPECT_EQ(c.windows[0].inner_size, (framework::LogicalSize{1400, 900}));
  EXPECT_EQ(*c.windows[0].min_inner_size, (framework::LogicalSize{1024, 700}));
  EXPECT_FALSE(c.windows[0].x);
  // Compares serialized text, so member order and spacing count as well as the values.
  EXPECT_EQ(c.plugins.dump(),
            std::string(R"({"deep-link":{"desktop":{"schemes":["tessivar"]},"mobile":[]},"updater":{"endpoints":[")") +
                app_config::kUpdaterEndpoint + R"("],"pubkey":")" + app_config::kUpdaterPublicKey +
                R"(","windows":{"installMode":"passive"}}})");
  EXPECT_EQ(std::string_view(app_config::kUpdaterPublicKey).size(), 152u);
  auto decoded = text::base64_decode(app_config::kUpdaterPublicKey);
  ASSERT_TRUE(decoded);
  // 152 base64 characters are 38 groups of four, and 38 times 3 bytes is 114, so there is no
  // padding.
  EXPECT_EQ(decoded->size(), 114u);
  EXPECT_EQ(app_config::release_name(), "tessivar-desktop@1.0.0-rc.73");
  auto icon = app_config::app_icon();
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(AppConfig, VersionOrdersAsASemanticVersion) {
  auto v = app_config::package_info().version;
  EXPECT_EQ(v.to_string(), "1.0.0-rc.73");
  // A pre-release orders before the release with the same three numbers.
  EXPECT_LT(framework::SemVer::compare(v, *framework::SemVer::parse("1.0.0")), 0);
  EXPECT_GT(framework::SemVer::compare(v, *framework::SemVer::parse("1.0.0-rc.72")), 0);
  EXPECT_LT(framework::SemVer::compare(*framework::SemVer::parse("1.0.0-rc.9"), v), 0);  // numeric, not text
  // A missing third number or a leading zero makes parse answer nothing.
  EXPECT_FALSE(framework::SemVer::parse("1.0"));
  EXPECT_FALSE(framework::SemVer::parse("01.0.0"));
}

}  // namespace
