// Device-local bindings through the gateway: the scripted fake server for the
// request rules, the reference server with the official SDK client for the
// real exchange.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "brokers/mcp_gateway.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"
#include "local_server_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace mcp_broker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LocalGateway : ::testing::Test {
  brokers_test::LocalServers servers;
  McpBrokerState state;
  device_identity::DeviceIdentityStore identity{keychain::make_memory_store()};
  ConfigureMcpBrokerOutput broker;

  void configure(const std::string& key, std::vector<std::string> allowed) {
    McpBrokerBindingInput binding;
    binding.id = "local";
    binding.device_binding_key = key;
    binding.allowed_tools = std::move(allowed);
    ConfigureOptions options;
    options.local = servers.options();
    auto out = configure_mcp_broker(state, identity, ConfigureMcpBrokerInput{"task", {binding}}, options);
    ASSERT_TRUE(out) << out.error();
    broker = *out;
  }
  void TearDown() override { state.stop("task"); }

  // curl against the binding: status line and body.
  std::pair<std::string, std::string> curl(const std::string& method, const std::string& body) {
    fs::path out = testing_support::make_temp_dir("curl") / "body";
    std::string cmd = "curl -s -o " + out.string() + " -w '%{http_code}' -X " + method + " -H 'content-type: application/json' ";
    if (!body.empty()) cmd += "--data-binary '" + body + "' ";
    cmd += broker.servers[0].url;
    auto r = testing_support::sh(cmd);
    return {r.out, fs::exists(out) ? testing_support::read_text(out) : std::string()};
  }
};

TEST_F(LocalGateway, RequestRulesAgainstTheScriptedServer) {
  auto key = servers.put_scenario({"read", "send {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"a\"},{\"name\":\"b\"},{}]}}",
                                   "read"});
  configure(key, {"a"});
  using Answer = std::pair<std::string, std::string>;
  EXPECT_EQ(curl("GET", ""), (Answer{"405", "Device-local MCP supports JSON-RPC POST only"}));
  EXPECT_EQ(curl("DELETE", ""), (Answer{"405", "Device-local MCP supports JSON-RPC POST only"}));
  for (const char* bad : {"[]", "7", "{", R"({"id":1,"method":"tools/call","method":"tools/list"})"})
    EXPECT_EQ(curl("POST", bad), (Answer{"400", "Invalid MCP JSON-RPC request"})) << bad;
  EXPECT_EQ(curl("POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            (Answer{"200", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a"}]}})"}));
  EXPECT_EQ(curl("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), (Answer{"202", "Accepted"}));
  ASSERT_TRUE(brokers_test::wait_for_path(servers.log_path()));
  auto log = testing_support::read_text(servers.log_path());
  EXPECT_NE(log.find("notifications/initialized"), std::string::npos);
  // The server's group ends with the broker.
  pid_t group = 0;
  {
    auto table = state.table().lock();
    ASSERT_TRUE(table);
    group = (**table).at("task")->processes.at(0)->process_group();
  }
  ASSERT_TRUE(stop_mcp_broker(state, "task"));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-group, 0), 0);
}

TEST_F(LocalGateway, ReferenceServerThroughTheSdkClient) {
  if (auto why = brokers_test::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  configure(servers.put("/usr/bin/npx", brokers_test::npx_args()), {"echo", "get-sum"});
  fs::path script = testing_support::fixtures_dir() / "mcp" / "sdk-client.cjs";
  auto r = testing_support::sh("node " + script.string() + " " + brokers_test::kPeers.string() + " " +
                               broker.servers[0].url + " 2>&1");
  auto line = json::parse(text::trim(r.out));
  ASSERT_TRUE(line) << r.out;
  EXPECT_EQ(line->find("echo")->as_string(), "Echo: through the gateway");
  std::vector<std::string> tools;
  for (const auto& t : line->find("tools")->as_array()) tools.push_back(t.as_string());
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"echo", "get-sum"}));
}

}  // namespace
