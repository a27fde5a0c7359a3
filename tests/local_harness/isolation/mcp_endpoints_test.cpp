// The loopback MCP endpoints handed to an agent.
#include "local_harness/isolation/mcp_endpoints.hpp"

#include <gtest/gtest.h>

namespace {

using local_harness::LocalMcpEndpoint;

const std::string kCap(64, 'a');
const std::string kCap2 = std::string(63, 'a') + "b";

std::string url(std::string_view id, std::string_view cap = kCap, std::string_view authority = "127.0.0.1:4100") {
  return "http://" + std::string(authority) + "/mcp/" + std::string(cap) + "/" + std::string(id);
}

std::string validate(std::vector<LocalMcpEndpoint> endpoints) {
  auto result = local_harness::validate_local_mcp_endpoints(endpoints);
  return result ? "" : result.error();
}

TEST(McpEndpoints, AcceptedEntriesAreNormalisedAndSorted) {
  auto result = local_harness::validate_local_mcp_endpoints(std::vector<LocalMcpEndpoint>{
      {"zeta", "  " + url("zeta") + "\n"},
      {"alpha", "HTTP://127.1:4100/mcp/" + kCap + "/x/../alpha"},
      {"tessivar_mission", url("tessivar_mission", kCap, "0x7f.0.0.1:4100")},
      {"mid-1", url("mid-1", kCap, "2130706433:4100")}});
  ASSERT_TRUE(result) << result.error();
  std::vector<LocalMcpEndpoint> expected = {{"alpha", url("alpha")},
                                            {"mid-1", url("mid-1")},
                                            {"tessivar_mission", url("tessivar_mission")},
                                            {"zeta", url("zeta")}};
  EXPECT_EQ(*result, expected);
  auto refs = local_harness::mcp_server_refs(*result);
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0], (execution_spec::McpServerRef{"alpha", url("alpha")}));
  EXPECT_EQ(refs[3].id, "zeta");
  EXPECT_TRUE(local_harness::validate_local_mcp_endpoints({})->empty());
}

TEST(McpEndpoints, Limits) {
  std::vector<LocalMcpEndpoint> many;
  for (int i = 0; i < 32; ++i) many.push_back({"s" + std::to_string(i), url("s" + std::to_string(i))});
  EXPECT_EQ(validate(many), "");
  many.push_back({"s32", url("s32")});
  EXPECT_EQ(validate(many), "too many local MCP endpoints");
  std::string id80(80, 'x'), id81(81, 'x');
  EXPECT_EQ(validate({{id80, url(id80)}}), "");
  EXPECT_EQ(validate({{id81, url(id81)}}), "local MCP endpoint identity is invalid or duplicated");
}

TEST(McpEndpoints, Refusals) {
  const std::string kIdentity = "local MCP endpoint identity is invalid or duplicated";
  const std::string kInvalid = "local MCP endpoint URL is invalid";
  const std::string kBroker = "harness MCP endpoints must target the attempt loopback broker";
  struct Case {
    std::vector<LocalMcpEndpoint> endpoints;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"github", url("github")}, {"Github", url("Github")}}, kIdentity},
      {{{"github", url("github")}, {"github", url("github")}}, kIdentity},
      {{{"", url("")}}, kIdentity},
      {{{" gh", url("gh")}}, kIdentity},
      {{{"a.b", url("a.b")}}, kIdentity},
      {{{"gh", "not a url"}}, kInvalid},
      {{{"gh", "http://127.0.0.1:99999/mcp/" + kCap + "/gh"}}, kInvalid},
      {{{"gh", "http://127.0.0.256:4100/mcp/" + kCap + "/gh"}}, kInvalid},
      {{{"gh", url("gh", kCap, "localhost:4100")}}, kBroker},
      {{{"gh", url("gh", kCap, "127.0.0.2:4100")}}, kBroker},
      {{{"gh", url("gh", kCap, "[::1]:4100")}}, kBroker},
      {{{"gh", url("gh", kCap, "127.0.0.1")}}, kBroker},
      {{{"gh", url("gh", kCap, "127.0.0.1:80")}}, kBroker},
      {{{"gh", url("gh", kCap, "user@127.0.0.1:4100")}}, kBroker},
      {{{"gh", url("gh", kCap, ":pw@127.0.0.1:4100")}}, kBroker},
      {{{"gh", url("gh") + "?"}}, kBroker},
      {{{"gh", url("gh") + "?a=1"}}, kBroker},
      {{{"gh", url("gh") + "#"}}, kBroker},
      {{{"gh", url("gh") + "/"}}, kBroker},
      {{{"gh", "https://127.0.0.1:4100/mcp/" + kCap + "/gh"}}, kBroker},
      {{{"gh", url("gh", std::string(64, 'A'))}}, kBroker},
      {{{"gh", url("gh", std::string(63, 'a'))}}, kBroker},
      {{{"gh", url("other")}}, kBroker},
      {{{"gh", "http://127.0.0.1:4100/x/mcp/" + kCap + "/gh"}}, kBroker},
      {{{"a", url("a")}, {"b", url("b", kCap2)}}, kBroker},
      {{{"a", url("a")}, {"b", url("b", kCap, "127.0.0.1:4101")}}, kBroker},
      // The first failing entry decides.
      {{{"a", "nope"}, {"A", url("A")}}, kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.endpoints), c.error) << c.endpoints.back().url;
}

}  // namespace
