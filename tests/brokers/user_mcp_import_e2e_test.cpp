// Listing, importing and testing a user MCP server through the headless
// bridge, with the reference server from npm as the imported server.
#include <gtest/gtest.h>

#include <regex>

#include "local_server_fixture.hpp"
#include "support/headless_session.hpp"

namespace user_mcp_import_e2e_test {
namespace {

namespace fs = std::filesystem;
using testing_support::write_text;

// Returns a pointer into `list`, so the answer that holds the list must outlive it. Null means
// that there is no such entry or that the value is not an array.
const json::Value* entry_named(const json::Value& list, std::string_view name) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list.as_array())
    if (e.find("name") && e.find("name")->as_string() == name) return &e;
  return nullptr;
}

// An answer without an error becomes a text that contains the whole answer, so a failed comparison
// shows what came back.
std::string error_of(const json::Value& answer) {
  const json::Value* e = answer.find("error");
  return e && e->is_string() ? e->as_string() : "<not an error: " + answer.dump() + ">";
}

TEST(UserMcpImportEndToEnd, ListImportAndTestAServer) {
  if (auto why = brokers_test::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  fs::path script =
      brokers_test::kPeers / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  // Rewrites the whole catalog, with `value` as the only difference. Two calls therefore change
  // the fingerprint of "everything" through its MODE variable alone.
  auto claude = [&](std::string_view value) {
    write_text(testing_support::test_home() / ".claude.json",
               R"({"mcpServers":{"everything":{"command":"node","args":[")" + script.string() +
                   R"("],"env":{"MODE":")" + std::string(value) +
                   R"("}},"relative":{"command":"./bin/x"},"web":{"url":"https://example.invalid/mcp"}}})");
  };
  claude("one");

  // One session serves the whole test. Fingerprints hold only within a run, so listing and import
  // must go through the same process.
  testing_support::HeadlessSession app;
  auto listed = app.call("discover_user_mcp_catalog");
  const json::Value* list = listed.find("ok");
  ASSERT_TRUE(list) << listed.dump();
  const json::Value* everything = entry_named(*list, "everything");
  ASSERT_TRUE(everything) << list->dump();
  EXPECT_EQ(everything->find("transport")->as_string(), "stdio");
  EXPECT_TRUE(everything->find("available")->as_bool());
  std::string fp = everything->find("fingerprint")->as_string();
  auto import = [&](std::string name, std::string fingerprint) {
    return app.call("import_user_mcp_server",
                    json::obj({{"provider", "claude"}, {"name", name}, {"expectedFingerprint", fingerprint}}));
  };

  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(import("everything", upper)), "User MCP catalog changed; review its servers again");
  // The fingerprint is current, so the refusal is about the command's relative path.
  EXPECT_EQ(error_of(import("relative", entry_named(*list, "relative")->find("fingerprint")->as_string())),
            "Relative user MCP executable paths are unsupported");
  claude("two");  // edited after the review
  EXPECT_EQ(error_of(import("everything", fp)), "User MCP catalog changed; review its servers again");

  // The listing is read anew from the edited file, and only its fingerprint makes the import
  // succeed.
  auto relisted = app.call("discover_user_mcp_catalog");
  std::string fresh = entry_named(*relisted.find("ok"), "everything")->find("fingerprint")->as_string();
  EXPECT_NE(fresh, fp);
  auto imported = import("everything", fresh);
  const json::Value* key = imported.find("ok");
  ASSERT_TRUE(key && key->is_string()) << imported.dump();
  EXPECT_TRUE(std::regex_match(key->as_string(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << key->as_string();

  // Uses nothing but the returned key, so the server is started from the stored record and not
  // from the catalog.
  auto tested = app.call("test_device_local_mcp", json::obj({{"bindingKey", *key}}));
  const json::Value* tools = tested.find("ok");
  ASSERT_TRUE(tools) << tested.dump() << "\n" << app.stderr_text();
  // Looks for one known tool and leaves the rest open, so the test does not depend on the server's
  // full list.
  bool echo = false;
  for (const auto& n : tools->find("tool_names")->as_array()) echo = echo || n.as_string() == "echo";
  EXPECT_TRUE(echo) << tools->dump();
  EXPECT_EQ(app.finish(), 0);
}

TEST(UserMcpImportEndToEnd, FingerprintsDifferBetweenRuns) {
  write_text(testing_support::test_home() / ".claude.json", R"({"mcpServers":{"s":{"command":"/bin/true"}}})");
  // Each call starts and ends its own session on the same unchanged file, so a difference can only
  // come from the run.
  auto fingerprint = [] {
    testing_support::HeadlessSession app;
    auto listed = app.call("discover_user_mcp_catalog");
    app.finish();
    const json::Value* entry = listed.find("ok") ? entry_named(*listed.find("ok"), "s") : nullptr;
    // A failed listing gives a text in place of a fingerprint, and the check for 64 characters
    // then prints it.
    return entry ? entry->find("fingerprint")->as_string() : "<none: " + listed.dump() + ">";
  };
  std::string first = fingerprint();
  std::string second = fingerprint();
  EXPECT_EQ(first.size(), 64u) << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace user_mcp_import_e2e_test
