// The server test of a device-local launch record.
#include <gtest/gtest.h>

#include "brokers/device_local_test.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_server_fixture.hpp"

namespace {

using namespace mcp_broker;
using brokers_test::LocalServers;
using testing_support::read_text;
using namespace std::chrono_literals;

// Repeats a piece of several bytes, which the fill constructor of std::string cannot do. The tests
// use it for é, two bytes in UTF-8.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Success becomes the JSON text and failure the bare error, so a single expected string in a table
// can stand for either.
std::string outcome(const Result<DeviceLocalMcpTestOutput>& r) { return r ? to_json(*r).dump() : r.error(); }

// The id is the one the server check gives its tools/list request. In a scripted exchange an
// answer with another id would not complete that call.
std::string tools_answer(const std::string& tools_json) {
  return R"({"jsonrpc":"2.0","id":"tessivar-tools-list","result":{"tools":)" + tools_json + "}}";
}

TEST(LocalServerCheck, ToolInventoryRules) {
  auto judge = [](const std::string& answer) { return outcome(tool_inventory(*json::parse(answer))); };
  // Repeats one name n times. 500 copies pass and give a single name while 501 fail, so the limit
  // counts the entries as sent, before duplicates are merged.
  auto names = [](int n, const std::string& name) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"name":")") + name + "\"}";
    return out + "]";
  };
  const std::string no_inventory = "device-local MCP returned no tool inventory";
  const std::string invalid_name = "device-local MCP returned an invalid tool name";
  // Names come back merged and in byte order, so B sorts before a. A name is read-only if one of
  // its entries has the boolean true inside annotations; the string "true", the number 1 or a hint
  // outside annotations do not count. Length is measured in bytes: 120 é make 240 and pass, 121
  // make 242 and fail. One bad entry fails the whole list.
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {tools_answer("[]"), R"({"tool_names":[],"read_only_tool_names":[]})"},
      {tools_answer(R"([{"name":"b","annotations":{"readOnlyHint":true}},{"name":"a"},{"name":"b"},{"name":"B"}])"),
       R"({"tool_names":["B","a","b"],"read_only_tool_names":["b"]})"},
      {tools_answer(R"([{"name":"b"},{"name":"b","annotations":{"readOnlyHint":true}}])"),
       R"({"tool_names":["b"],"read_only_tool_names":["b"]})"},
      {tools_answer(
           R"([{"name":"s","annotations":{"readOnlyHint":"true"}},{"name":"d","readOnlyHint":true},{"name":"n","annotations":{"readOnlyHint":1}},{"name":"f","annotations":{"readOnlyHint":false}}])"),
       R"({"tool_names":["d","f","n","s"],"read_only_tool_names":[]})"},
      {tools_answer(names(500, "same")), R"({"tool_names":["same"],"read_only_tool_names":[]})"},
      {tools_answer(names(501, "same")), "device-local MCP exposed too many tools"},
      {tools_answer(names(1, std::string(240, 'n'))),
       R"({"tool_names":[")" + std::string(240, 'n') + R"("],"read_only_tool_names":[]})"},
      {tools_answer(names(1, repeat("\xc3\xa9", 120))), ""},
      {tools_answer(names(1, std::string(241, 'n'))), invalid_name},
      {tools_answer(names(1, repeat("\xc3\xa9", 121))), invalid_name},
      {tools_answer(names(1, "")), invalid_name},
      {tools_answer(R"([{"name":"ok"},{"name":3}])"), invalid_name},
      {tools_answer(R"([{"name":"ok"},"x"])"), invalid_name},
      {R"({"result":{}})", no_inventory},
      {R"({"result":{"tools":{}}})", no_inventory},
      {R"({"result":[]})", no_inventory},
      {R"({"id":"tessivar-tools-list"})", no_inventory},
  };
  for (const auto& c : cases) {
    // An empty expectation means that success is enough. It serves the name of 120 é, whose output
    // is not spelled out in the table.
    if (c.expected.empty()) {
      EXPECT_TRUE(tool_inventory(*json::parse(c.answer))) << c.answer.substr(0, 80);
      continue;
    }
    EXPECT_EQ(judge(c.answer), c.expected) << c.answer.substr(0, 80);
  }
}

TEST(LocalServerCheck, HandshakeMessagesAndResult) {
  LocalServers s;
  // The two reads in a row are needed because the initialized notification gets no answer: the
  // first takes it, the second takes the tools/list request.
  auto key = s.put_scenario(
      {"pid " + s.path("pid").string(), "read",
       R"(send {"jsonrpc":"2.0","id":"tessivar-initialize","result":{"protocolVersion":"2024-11-05"}})", "read", "read",
       "send " + tools_answer(R"([{"name":"echo","annotations":{"readOnlyHint":true}},{"name":"add"}])")});
  auto r = test_device_local_mcp_with(key, s.options());
  EXPECT_EQ(outcome(r), R"({"tool_names":["add","echo"],"read_only_tool_names":["echo"]})");
  // The whole log is compared as text, so the order of the three messages and of their members
  // counts. The notification must carry neither an id nor params.
  EXPECT_EQ(
      read_text(s.log_path()),
      R"({"jsonrpc":"2.0","id":"tessivar-initialize","method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"Tessivar Desktop","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"tessivar-tools-list","method":"tools/list","params":{}})"
      "\n");
  // Stopped on the way out.
  pid_t pgid = std::stoi(read_text(s.path("pid")));
  bool gone = false;
  // 3000 rounds of 20 ms give the group about 60 seconds to go.
  for (int i = 0; i < 3000 && !gone; ++i) {
    auto live = local_harness::signal_process_group(static_cast<uint32_t>(pgid), 0);
    // A failed query is not taken as gone; the loop simply asks again.
    gone = live && !*live;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(LocalServerCheck, FailuresOfTheExchange) {
  const std::string init_ok = R"(send {"jsonrpc":"2.0","id":"tessivar-initialize","result":{}})";
  // An error member rejects the exchange even when it is null, so its presence decides. An
  // initialize answer with neither error nor result is accepted, whereas tools/list must bring a
  // tools array. The exit comes after the last request was read, so it shows as an exited process
  // and not as a closed input. The answer for the id "other" matches no call, which leaves that
  // case to the timeout.
  struct Case {
    std::vector<std::string> script;
    std::string expected;
  } cases[] = {
      {{"read", R"(send {"jsonrpc":"2.0","id":"tessivar-initialize","error":null})"},
       "device-local MCP rejected initialization"},
      {{"read", R"(send {"jsonrpc":"2.0","id":"tessivar-initialize","error":{"code":-1,"message":"no"}})"},
       "device-local MCP rejected initialization"},
      {{"read", R"(send {"jsonrpc":"2.0","id":"tessivar-initialize"})", "read", "read", "send " + tools_answer("[]")},
       R"({"tool_names":[],"read_only_tool_names":[]})"},
      {{"read", init_ok, "read", "read", R"(send {"jsonrpc":"2.0","id":"tessivar-tools-list","error":{"code":1}})"},
       "device-local MCP rejected tools/list"},
      {{"read", init_ok, "read", "read", R"(send {"jsonrpc":"2.0","id":"tessivar-tools-list","result":{}})"},
       "device-local MCP returned no tool inventory"},
      {{"read", init_ok, "read", "read", "exit 0"}, "device-local MCP process exited"},
      {{"read", R"(send {"jsonrpc":"2.0","id":"other","result":{}})"}, "device-local MCP response timed out"},
  };
  for (const auto& c : cases) {
    LocalServers s;
    // The last case waits out its limit in full, so 2 seconds replace the fixture's default of 60.
    // Each case has its own fixture and so its own store and log.
    auto r = test_device_local_mcp_with(s.put_scenario(c.script), s.options(2s));
    // The second directive labels a failure, so a script in this table needs at least two entries.
    EXPECT_EQ(outcome(r), c.expected) << c.script[1];
  }
}

TEST(LocalServerCheck, KeyAndStartFailures) {
  LocalServers s;
  // A malformed key and a well-formed key without a record give different errors, so the form is
  // checked apart from the lookup.
  EXPECT_EQ(test_device_local_mcp_with("nope", s.options()).error(), "device-local MCP binding key is invalid");
  EXPECT_EQ(test_device_local_mcp_with(brokers_test::fresh_key(), s.options()).error(),
            "device-local MCP configuration is missing from Keychain");
  // Upper-case keys pass the rule and are looked up as they are.
  std::string upper = brokers_test::fresh_key();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(test_device_local_mcp_with(upper, s.options()).error(),
            "device-local MCP configuration is missing from Keychain");
}

}  // namespace
