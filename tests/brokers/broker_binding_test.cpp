// Capabilities and endpoint URLs of the loopback MCP gateway.
#include <gtest/gtest.h>

#include "brokers/broker_binding.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace {

using namespace mcp_broker;

TEST(BrokerBinding, CapabilitiesAreFreshLowerCaseHex) {
  std::string a = random_capability();
  std::string b = random_capability();
  EXPECT_NE(a, b);
  // Each capability is 64 characters long, with no upper-case letter or separator among them.
  for (const auto& c : {a, b}) {
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
  }
}

TEST(BrokerBinding, EndpointsHaveExactlyThreePathSegments) {
  std::string capability = random_capability();
  std::string first = endpoint_url(40123, capability, "github");
  std::string second = endpoint_url(40123, capability, "local_files-2");
  EXPECT_EQ(first, "http://127.0.0.1:40123/mcp/" + capability + "/github");
  for (const auto& u : {first, second}) {
    auto parsed = url::parse(u);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, "127.0.0.1");
    // Dropping the leading slash first matters: splitting "/mcp/x/github" whole would give an
    // empty fourth segment at the front.
    auto segments = text::split(std::string_view(parsed->path).substr(1), '/');
    ASSERT_EQ(segments.size(), 3u) << parsed->path;
    EXPECT_EQ(segments[0], "mcp");
    EXPECT_EQ(segments[1], capability);
  }
  // Cut at the last slash, both URLs are equal: with the same port and capability, only the server
  // id tells two endpoints apart.
  EXPECT_EQ(first.substr(0, first.rfind('/')), second.substr(0, second.rfind('/')));
  // The id comes before the url, since the dumped text is compared exactly.
  EXPECT_EQ(to_json(McpBrokerEndpoint{"github", first}).dump(), R"({"id":"github","url":")" + first + "\"}");
}

}  // namespace
