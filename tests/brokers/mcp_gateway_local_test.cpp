// Device-local bindings through the gateway: the scripted fake server for the
// request rules, the reference server with the official SDK client for the
// real exchange.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "brokers/mcp_gateway.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"
#include "identity/secret_store.hpp"
#include "local_server_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace mcp_gateway_local_test {
namespace {

using namespace mcp_broker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LocalGateway : ::testing::Test {
  brokers_test::LocalServers servers;
  McpBrokerState state;
  device_identity::DeviceIdentityStore identity{keychain::make_memory_store()};
  ConfigureMcpBrokerOutput broker;

  void configure(const std::string& key, std::vector<std::string> allowed,
                 std::chrono::milliseconds answer_wait = std::chrono::seconds(60)) {
    McpBrokerBindingInput binding;
    binding.id = "local";
    binding.device_binding_key = key;
    binding.allowed_tools = std::move(allowed);
    ConfigureOptions options;
    options.local = servers.options(answer_wait);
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

  // The binding's path on the gateway.
  std::string path() const {
    const std::string& url = broker.servers[0].url;
    return url.substr(url.find("/mcp/"));
  }
  // A connection that has posted the JSON-RPC message to the binding.
  int post(const std::string& message, bool keep_alive = false) {
    int fd = testing_support::connect_loopback(broker.port);
    std::string request =
        "POST " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
    if (fd >= 0) testing_support::send_all(fd, request);
    return fd;
  }
  // The body of the answer to one message, read within `limit`; empty when
  // none came.
  std::string answer_to(const std::string& message, std::chrono::seconds limit = 10s) {
    int fd = post(message);
    if (fd < 0) return {};
    auto read = testing_support::read_until_closed(fd, limit);
    ::close(fd);
    size_t end = read.bytes.find("\r\n\r\n");
    return read.ended && end != std::string::npos ? read.bytes.substr(end + 4) : std::string();
  }
  size_t logged_lines() {
    if (!fs::exists(servers.log_path())) return 0;
    auto log = testing_support::read_text(servers.log_path());
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Waits (generously) until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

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
  // Accepted once written; the server reads it in its own time.
  EXPECT_TRUE(eventually([&] {
    return fs::exists(servers.log_path()) &&
           testing_support::read_text(servers.log_path()).find("notifications/initialized") != std::string::npos;
  }));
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

TEST_F(LocalGateway, IdsBeyond64BitsPassThroughByteForByte) {
  configure(servers.put_scenario({"answer ping"}), {});
  const std::string ping = R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping","params":{}})";
  EXPECT_EQ(answer_to(ping), R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})");
  EXPECT_EQ(testing_support::read_text(servers.log_path()), ping + "\n");
}

TEST_F(LocalGateway, UnansweredCallsHoldNoThreadAndEndWithTheirClients) {
  // Twice the calls' descriptors (the agent's end and the gateway's).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1500) GTEST_SKIP() << "needs 1500 descriptors, has " << files.rlim_cur;

  // The calls would wait ten minutes: only their clients' departure ends them.
  configure(servers.put_scenario({"answer ping"}), {}, std::chrono::minutes(10));
  (void)framework::runtime();
  const size_t threads_before = thread_count();

  std::vector<int> agents;
  for (int i = 0; i < 600; ++i) {
    int fd = post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"never/answered"})");
    ASSERT_GE(fd, 0);
    agents.push_back(fd);
  }
  struct CloseAll {
    std::vector<int>& fds;
    void operator()() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    ~CloseAll() { (*this)(); }
  } close_all{agents};
  ASSERT_TRUE(eventually([&] { return logged_lines() >= kMaxLocalInFlight; }));

  // A ping on the same binding is answered at once: the unanswered calls
  // fill the binding, so with the bound's JSON-RPC error.
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  EXPECT_EQ(answer_to(ping), R"({"jsonrpc":"2.0","id":"p","error":{"code":-32000,"message":")" +
                                 std::string(kLocalInFlightRefusal) + R"("}})");
  // Nothing beyond the bound reached the server.
  EXPECT_EQ(logged_lines(), kMaxLocalInFlight);

  // Another task's command on the blocking pool goes through.
  auto other = std::make_shared<std::promise<bool>>();
  auto configured = other->get_future();
  auto other_state = std::make_shared<McpBrokerState>();
  auto other_identity = std::make_shared<device_identity::DeviceIdentityStore>(keychain::make_memory_store());
  framework::runtime().spawn_blocking([other, other_state, other_identity] {
    McpBrokerBindingInput remote;
    remote.id = "remote";
    remote.url = "https://mcp.example.invalid/mcp";
    auto out = configure_mcp_broker(*other_state, *other_identity, ConfigureMcpBrokerInput{"other-task", {remote}});
    other_state->stop("other-task");
    other->set_value(out.has_value());
  });
  const bool ready = configured.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ready);
  if (ready) {
    EXPECT_TRUE(configured.get());
  }

  // Once the agents leave, their waits are dropped: the server answers
  // again, and the threads are back to where they were.
  close_all();
  EXPECT_TRUE(eventually([&] { return answer_to(ping) == R"({"jsonrpc":"2.0","id":"p","result":{}})"; }));
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

// A client may end its input once its request is complete (a half-close):
// it still waits for the answer, which comes alone, with nothing after it.
TEST_F(LocalGateway, AClientThatEndsItsInputGetsItsAnswerAndNothingElse) {
  const fs::path go = servers.path("go");
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
  configure(servers.put_scenario({"read", "await " + go.string(), "send " + answer}), {});
  int fd = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  // The server has the request; the gateway meanwhile sees the input end.
  ASSERT_TRUE(eventually([&] { return logged_lines() == 1; }));
  std::this_thread::sleep_for(300ms);
  testing_support::write_text(go, "");
  auto read = testing_support::read_until_closed(fd, 30s);
  ::close(fd);
  EXPECT_TRUE(read.ended);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(read.bytes.starts_with(head)) << read.bytes;
  size_t end = read.bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << read.bytes;
  EXPECT_EQ(read.bytes.substr(end + 4), answer) << read.bytes;
}

// Calls whose clients ended their input keep their waits (here they fill
// the binding's bound); the waits end once the clients leave, whether they
// close their sockets or reset their connections.
TEST_F(LocalGateway, EndedInputKeepsTheWaitUntilTheClientLeaves) {
  configure(servers.put_scenario({"answer ping"}), {}, std::chrono::minutes(10));
  std::vector<int> agents;
  struct CloseAll {
    std::vector<int>& fds;
    void operator()() {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (i % 2) {
          linger reset{1, 0};
          ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fds[i]);
      }
      fds.clear();
    }
    ~CloseAll() { (*this)(); }
  } close_all{agents};
  for (size_t i = 0; i < kMaxLocalInFlight; ++i) {
    int fd = post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"never/answered"})", true);
    ASSERT_GE(fd, 0);
    agents.push_back(fd);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  }
  ASSERT_TRUE(eventually([&] { return logged_lines() >= kMaxLocalInFlight; }));
  std::this_thread::sleep_for(300ms);
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  EXPECT_EQ(answer_to(ping), R"({"jsonrpc":"2.0","id":"p","error":{"code":-32000,"message":")" +
                                 std::string(kLocalInFlightRefusal) + R"("}})");
  close_all();
  EXPECT_TRUE(eventually([&] { return answer_to(ping) == R"({"jsonrpc":"2.0","id":"p","result":{}})"; }));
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
}  // namespace mcp_gateway_local_test
