// The reference MCP server from npm as a real device-local server, started
// through npx the way users configure it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "brokers/device_local_process.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"
#include "local_server_fixture.hpp"
#include "support/program.hpp"

namespace {

using namespace mcp_broker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using brokers_test::kPeers;
using brokers_test::npx_args;
using brokers_test::peers_missing;

// Process ids whose environment holds the marker.
std::vector<std::string> marked_processes(const std::string& marker) {
  // Children inherit the environment, so the marker also finds a descendant that has moved to
  // another process group.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes. The cast is needed because isdigit is
    // undefined for negative char values.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string environ = testing_support::read_text(entry.path() / "environ");
    if (environ.find(marker) != std::string::npos) out.push_back(name);
  }
  return out;
}

// Members of the group as `ps -o pgid` lists them.
std::vector<std::string> group_members(pid_t pgid) {
  // The equals signs make ps leave out the header line, so each line is a process.
  auto ps = testing_support::sh("ps -e -o pid=,pgid=,stat=");
  std::vector<std::string> out;
  for (auto line : text::split(ps.out, '\n')) {
    auto fields = text::split_whitespace(line);
    // Zombies are skipped: they have already ended and only wait for their parent to collect them.
    if (fields.size() == 3 && fields[1] == std::to_string(pgid) && fields[2].front() != 'Z')
      out.emplace_back(fields[0]);
  }
  return out;
}

// The condition is tested before the deadline, so it runs at least once and returns without
// sleeping if it already holds.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ServerEverything, StopLeavesNothingOfTheNpxGroup) {
  if (auto why = peers_missing(); !why.empty()) GTEST_SKIP() << why;
  brokers_test::LocalServers s;
  // A fresh piece of key in the name keeps processes of other runs from matching.
  std::string marker = "TESSIVAR_TEST_MARK_" + brokers_test::fresh_key().substr(0, 8);
  auto key = s.put("/usr/bin/npx", npx_args(), {{marker, "1"}});
  auto server = spawn_device_local_process(key, std::set<std::string>{"echo"}, s.options());
  ASSERT_TRUE(server) << server.error();
  // MCP wants this handshake first: the initialize request, then the initialized notification,
  // which has no id because no reply is expected, and only then the tool requests.
  auto init = (*server)->call(
      json::obj({{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params", json::obj({{"protocolVersion", "2024-11-05"},
                                       {"capabilities", json::Value::object()},
                                       {"clientInfo", json::obj({{"name", "t"}, {"version", "1"}})}})}}));
  ASSERT_TRUE(init) << init.error();
  ASSERT_TRUE((*server)->notify(json::obj({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})));
  auto tools = (*server)->call(json::obj({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}));
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->find("result")->find("tools")->size(), 1u);  // the allowlist keeps only "echo"
  auto echoed = (*server)->call(
      json::obj({{"jsonrpc", "2.0"},
                 {"id", 3},
                 {"method", "tools/call"},
                 {"params", json::obj({{"name", "echo"}, {"arguments", json::obj({{"message", "hi"}})}})}}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_NE(echoed->dump().find("hi"), std::string::npos) << echoed->dump();

  // The group id is taken while the server is running, so that it can still be looked up after the
  // stop.
  pid_t pgid = (*server)->process_group();
  EXPECT_GE(group_members(pgid).size(), 2u);  // the launcher and node at least
  (*server)->stop();
  // Two checks, as neither covers the other: the group finds members whatever their environment,
  // the marker finds processes that left the group. Both poll, since processes may take a moment
  // to disappear.
  EXPECT_TRUE(eventually([&] { return group_members(pgid).empty(); }));
  EXPECT_TRUE(eventually([&] { return marked_processes(marker).empty(); }));
}

TEST(ServerEverything, HeadlessServerTestThroughTheFileStore) {
  if (auto why = peers_missing(); !why.empty()) GTEST_SKIP() << why;
  // A fresh data folder holds the record in the private file store that the
  // program uses when no Secret Service is on the bus.
  auto store = keychain::make_file_store(*keychain::default_secret_file());
  std::string key = brokers_test::fresh_key();
  std::string marker = "TESSIVAR_TEST_MARK_" + key.substr(0, 8);
  // The record has to be stored before the program runs, because the command below carries only
  // the binding key and not the launch details.
  ASSERT_TRUE(store->write(kLocalMcpService, local_mcp_account(key),
                           render_launch_record("/usr/bin/npx", npx_args(), {{marker, "1"}})));

  // Both commands go through one run. The unknown key must fail only its own command: the exit
  // code stays 0 and the first result is still there.
  auto run = testing_support::run_headless(
      {json::obj({{"id", 1}, {"cmd", "test_device_local_mcp"}, {"args", json::obj({{"bindingKey", key}})}}),
       json::obj({{"id", 2}, {"cmd", "test_device_local_mcp"}, {"args", json::obj({{"bindingKey", "nope"}})}})});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value* ok = run.ok(1);
  ASSERT_TRUE(ok) << run.error(1) << "\n" << run.err;
  // Pins the order of the members in the output, not just their presence.
  EXPECT_EQ(ok->as_object().front().key, "tool_names");
  std::vector<std::string> names, read_only;
  for (const auto& n : ok->find("tool_names")->as_array()) names.push_back(n.as_string());
  for (const auto& n : ok->find("read_only_tool_names")->as_array()) read_only.push_back(n.as_string());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(std::is_sorted(read_only.begin(), read_only.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  // "echo" has to appear in both lists: among all tools and among the read-only ones.
  EXPECT_NE(std::find(read_only.begin(), read_only.end(), "echo"), read_only.end());
  EXPECT_EQ(run.error(2), "device-local MCP binding key is invalid");
  // This test holds no server handle and so no process group to ask about; the marker is its only
  // way to find processes left behind.
  EXPECT_TRUE(eventually([&] { return marked_processes(marker).empty(); }));
}

}  // namespace
