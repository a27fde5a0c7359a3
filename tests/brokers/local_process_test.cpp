// Device-local MCP server processes against the scripted fake server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "brokers/device_local_process.hpp"
#include "core/exit_kill.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_server_fixture.hpp"

namespace {

using namespace mcp_broker;
using brokers_test::LocalServers;
using brokers_test::wait_for_path;
using testing_support::process_ends;
using testing_support::read_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id is a JSON value rather than an int, so one helper can carry numbers, strings, null and
// even NaN. Params default to an empty object, so that member is present unless a test builds its
// message by hand.
json::Value request(json::Value id, std::string method = "ping", json::Value params = json::Value::object()) {
  return json::obj(
      {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}});
}
std::string answer_line(std::string_view id_json, std::string_view result_json) {
  return "send {\"jsonrpc\":\"2.0\",\"id\":" + std::string(id_json) + ",\"result\":" + std::string(result_json) + "}";
}
// Folds a failure, an answer with a result and an answer without one into a single string, so one
// comparison covers them and a mismatch prints what really came back.
std::string result_of(const Result<json::Value>& r) {
  if (!r) return "error: " + r.error();
  const json::Value* result = r->find("result");
  return result ? result->dump() : r->dump();
}
// Blank lines are dropped, so the line feed after the last message does not count as one more
// entry.
std::vector<std::string> log_lines(const LocalServers& s) {
  std::vector<std::string> out;
  std::string log = read_text(s.log_path());
  for (auto line : text::split(log, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}
// Whether a group still has a member that is not a zombie, waiting
// (generously) for it to go.
bool group_gone(pid_t pgid) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether there is somebody to signal. A query that
    // fails proves nothing, so it is retried until the deadline instead of being taken as gone.
    auto live = local_harness::signal_process_group(static_cast<uint32_t>(pgid), 0);
    if (live && !*live) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
// Stricter than group_gone: a zombie keeps its /proc entry until its parent has waited for it, so
// a vanished entry shows that the exit status was collected too.
bool reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LocalProcess, RequestKeysTellNumbersAndStringsApart) {
  // Dereferences both results unchecked, so it is for texts that parse and have a key. The failing
  // ids below go to request_key directly.
  auto key = [](std::string_view text) { return *request_key(*json::parse(text)); };
  EXPECT_EQ(key("1"), "1");
  // 1, 1.0 and "1" must give three different keys: the float keeps its fraction and the string
  // keeps its quotes.
  EXPECT_EQ(key("1.0"), "1.0");
  EXPECT_EQ(key("\"1\""), "\"1\"");
  EXPECT_EQ(key("null"), "null");
  EXPECT_EQ(key("\"a\\u0062\""), key("\"ab\""));
  EXPECT_EQ(request_key(json::Value(std::numeric_limits<double>::infinity())).error(),
            "local MCP request id is invalid");
  // A number without a JSON form is refused inside an array too, not just as the id itself.
  EXPECT_EQ(request_key(json::arr({std::nan("")})).error(), "local MCP request id is invalid");
}

TEST(LocalProcess, ToolListFilter) {
  // Six entries, of which the filter keeps those whose name is a string in the set: both echo
  // entries stay, with their extra members and in their order, while the bare string, the entry
  // without a name and the numeric name go. Members beside the list, such as nextCursor, must
  // survive.
  auto list = *json::parse(
      R"({"id":1,"result":{"tools":[{"name":"echo"},{"name":"add"},"x",{"title":"no name"},{"name":7},{"name":"echo","x":1}],"nextCursor":"c"}})");
  std::set<std::string> echo_only{"echo"};
  EXPECT_EQ(filter_tool_list(list, echo_only).dump(),
            R"({"id":1,"result":{"tools":[{"name":"echo"},{"name":"echo","x":1}],"nextCursor":"c"}})");
  // An empty set allows nothing, whereas nullopt means that no filter applies. Mixing up the two
  // would turn "no tools" into "all tools".
  EXPECT_EQ(filter_tool_list(list, std::set<std::string>{}).dump(),
            R"({"id":1,"result":{"tools":[],"nextCursor":"c"}})");
  EXPECT_EQ(filter_tool_list(list, std::nullopt), list);
  // Values that hold no array at result.tools, down to a plain number, come back as they were
  // instead of failing.
  for (std::string_view unchanged : {R"({"id":1})", R"({"result":[1]})", R"({"result":{"tools":{}}})", R"([1])", "3"}) {
    auto v = *json::parse(unchanged);
    EXPECT_EQ(filter_tool_list(v, echo_only), v) << unchanged;
  }
}

TEST(LocalProcess, AnswersReachTheirOwnCallsWhateverTheirOrder) {
  LocalServers s;
  // The server takes both requests before it answers, so both calls are in flight together. It
  // then answers 2 before 1, and either thread may have written first, so matching by arrival
  // order would hand out the wrong results.
  auto server = s.start({"read", "read", answer_line("2", "\"two\""), answer_line("1", "\"one\"")});
  auto first = std::async(std::launch::async, [&] { return server->call(request(1)); });
  auto second = std::async(std::launch::async, [&] { return server->call(request(2)); });
  EXPECT_EQ(result_of(first.get()), "\"one\"");
  EXPECT_EQ(result_of(second.get()), "\"two\"");
}

TEST(LocalProcess, OnlyAnAnswerWithTheSameKeyCompletesACall) {
  LocalServers s;
  // While id 1 waits, the server sends 1.0, "1", a request of its own with
  // id 1, lines that are no message, and a CRLF-ended answer for id 2.
  auto server = s.start({"read", answer_line("1.0", "\"float\""), answer_line("\"1\"", "\"string\""),
                         R"(send {"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})", "send    ",
                         "send not json", R"(send {"id":1,"result":0}{"id":1,"result":0})",
                         R"(send [{"jsonrpc":"2.0","id":1,"result":"batch"}])",
                         R"(send {"jsonrpc":"2.0","method":"notifications/message"})", "read",
                         R"(bytes {"jsonrpc":"2.0","id":2,"result":"crlf"}\r\n)", answer_line("1", "\"int\"")});
  auto one = std::async(std::launch::async, [&] { return server->call(request(1)); });
  ASSERT_TRUE(wait_for_path(s.log_path()));
  EXPECT_EQ(result_of(server->call(request(2))), "\"crlf\"");
  // The true answer for id 1 is the last line sent, so getting "int" shows that none of the
  // lookalikes before it completed the call and that none of them ended the reader.
  EXPECT_EQ(result_of(one.get()), "\"int\"");
}

TEST(LocalProcess, NullIdAndEscapedStringIdsAreKeysLikeAnyOther) {
  LocalServers s;
  // The second answer spells its id with an escape while the request carries plain ab. They match
  // because keys are made from parsed values, not from the text on the wire.
  auto server = s.start({"read", answer_line("null", "\"null\""), "read", answer_line("\"a\\u0062\"", "\"ab\"")});
  EXPECT_EQ(result_of(server->call(request(nullptr))), "\"null\"");
  EXPECT_EQ(result_of(server->call(request("ab"))), "\"ab\"");
}

TEST(LocalProcess, MessagesThatCannotBeSentAndWhatIsWritten) {
  LocalServers s;
  // The marker file appears after two messages have been read. The refused messages below must not
  // use up either read, and the log check at the end would show them if they had been written.
  auto server = s.start({"read", "read", "touch " + s.path("two-read").string()}, std::set<std::string>{"echo"});
  // A batch is refused even though its one element has an id, because the id has to be a member of
  // the message itself.
  EXPECT_EQ(server->call(json::arr({request(1)})).error(), "local MCP request must contain a JSON-RPC id");
  EXPECT_EQ(server->call(json::obj({{"method", "ping"}})).error(), "local MCP request must contain a JSON-RPC id");
  // Here the id is present but has no key, hence a different error from the one for a missing id.
  EXPECT_EQ(server->call(request(std::nan(""))).error(), "local MCP request id is invalid");
  EXPECT_EQ(server->notify(request(1)).error(), "local MCP notification unexpectedly contained an id");
  // An id of null still counts as an id: presence decides, not the value.
  EXPECT_EQ(server->notify(json::obj({{"method", "x"}, {"id", nullptr}})).error(),
            "local MCP notification unexpectedly contained an id");
  // rfind with position 0 matches at the very start or not at all, so this checks the prefix and
  // leaves the encoder's own wording open.
  EXPECT_EQ(server->send_value(json::obj({{"n", std::numeric_limits<double>::quiet_NaN()}}))
                .error()
                .rfind("encode local MCP request: ", 0),
            0u);
  // Written unchanged: no member added, members in their order.
  auto note = json::obj({{"method", "notifications/initialized"}, {"z", 1}, {"a", "é"}});
  ASSERT_TRUE(server->notify(note));
  // send_value has no rule about ids, so the array that call would refuse goes out as it is.
  ASSERT_TRUE(server->send_value(json::arr({1, 2})));
  ASSERT_TRUE(wait_for_path(s.path("two-read")));
  EXPECT_EQ(log_lines(s),
            (std::vector<std::string>{R"({"method":"notifications/initialized","z":1,"a":"é"})", "[1,2]"}));
}

TEST(LocalProcess, ToolCallsAreCheckedAgainstTheAllowlist) {
  LocalServers s;
  std::vector<std::string> script;
  // Ids 0 to 2 each get an empty object as their result. Id 3 is left for the tools/list answer
  // added below.
  for (int i = 0; i < 3; ++i) script.insert(script.end(), {"read", answer_line(std::to_string(i), "{}")});
  script.push_back("read");
  script.push_back(R"(send {"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"echo"},{"name":"add"}]}})");
  auto server = s.start(script, std::set<std::string>{"echo"});
  const std::string no_name = "local MCP tool call has no tool name";
  const std::string outside = "local MCP tool is outside the certified allowlist";
  // Missing params, params that are an array and a name that is a number all count as having no
  // name. "Echo" has a name but is outside the list, since names are compared with regard to case.
  struct Case {
    json::Value message;
    std::string refusal;
  } refused[] = {
      {json::obj({{"id", 10}, {"method", "tools/call"}}), no_name},
      {json::obj({{"id", 10}, {"method", "tools/call"}, {"params", json::arr({})}}), no_name},
      {json::obj({{"id", 10}, {"method", "tools/call"}, {"params", json::obj({{"name", 5}})}}), no_name},
      {json::obj({{"id", 10}, {"method", "tools/call"}, {"params", json::obj({{"name", "add"}})}}), outside},
      {json::obj({{"id", 10}, {"method", "tools/call"}, {"params", json::obj({{"name", "Echo"}})}}), outside},
  };
  // No line of the script answers id 10, so these calls can end with the expected error only if
  // they are refused before any wait for the server.
  for (const auto& c : refused) EXPECT_EQ(server->call(c.message).error(), c.refusal) << c.message.dump();
  // Methods that merely look like a tool call pass unchecked.
  EXPECT_EQ(result_of(server->call(json::obj({{"id", 0}, {"method", "Tools/call"}}))), "{}");
  EXPECT_EQ(result_of(server->call(json::obj({{"id", 1}, {"method", "tools/call "}}))), "{}");
  EXPECT_EQ(result_of(server->call(request(2, "tools/call", json::obj({{"name", "echo"}})))), "{}");
  // The allowlist works in both directions: the server offers echo and add, and the caller sees
  // echo alone.
  EXPECT_EQ(result_of(server->call(request(3, "tools/list"))), R"({"tools":[{"name":"echo"}]})");
  EXPECT_EQ(log_lines(s).size(), 4u);  // nothing of the refused calls was written

  // Without an allowlist a tool call still needs its name.
  LocalServers open;
  // The scenario is empty and no allowlist is passed, so the refusal must come from the check of
  // the name and not from an answer.
  auto unrestricted = open.start({});
  EXPECT_EQ(unrestricted->call(json::obj({{"id", 1}, {"method", "tools/call"}})).error(), no_name);
}

TEST(LocalProcess, EmptyAllowlistExposesNoTool) {
  LocalServers s;
  auto server = s.start({"read", R"(send {"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo"}]}})"},
                        std::set<std::string>{});
  // This refused call comes first on purpose. Had it been written, it would have used up the
  // script's single read and the list request after it would not be the one answered.
  EXPECT_EQ(server->call(request(5, "tools/call", json::obj({{"name", "echo"}}))).error(),
            "local MCP tool is outside the certified allowlist");
  EXPECT_EQ(result_of(server->call(request(1, "tools/list"))), R"({"tools":[]})");
}

TEST(LocalProcess, SecondCallWithAnInFlightIdFailsAtOnceAndTheFirstIsAnswered) {
  LocalServers s;
  // The server holds back its answer until this file exists, which keeps id 7 in flight for as
  // long as the test needs.
  auto go = s.path("go");
  auto server =
      s.start({"read", "touch " + s.path("read").string(), "await " + go.string(), answer_line("7", "\"first\"")});
  auto first = std::async(std::launch::async, [&] { return server->call(request(7)); });
  // Once the server has read the first request, id 7 is surely taken. Without this wait the second
  // call might get there first and the wrong one would fail.
  ASSERT_TRUE(wait_for_path(s.path("read")));
  // The method differs from the first call's, so the id alone makes it a duplicate.
  EXPECT_EQ(server->call(request(7, "other")).error(), "duplicate in-flight local MCP request id");
  testing_support::write_text(go, "");
  EXPECT_EQ(result_of(first.get()), "\"first\"");
  // One logged line: the duplicate was turned away before anything was written.
  EXPECT_EQ(log_lines(s).size(), 1u);
}

TEST(LocalProcess, AnInvalidByteEndsTheReaderAndFailsEveryWaitingCall) {
  LocalServers s;
  // \377 is the byte 0xFF, which cannot occur in UTF-8. The well-formed answer for id 1 behind it
  // must no longer be delivered, so the call with id 1 fails just like the one with id 2.
  auto server = s.start({"read", "read", R"(bytes \377\n)", answer_line("1", "\"late\"")});
  auto a = std::async(std::launch::async, [&] { return server->call(request(1)); });
  auto b = std::async(std::launch::async, [&] { return server->call(request(2)); });
  EXPECT_EQ(a.get().error(), "device-local MCP process exited");
  EXPECT_EQ(b.get().error(), "device-local MCP process exited");
}

TEST(LocalProcess, LineLimitCountsTheLineFeed) {
  LocalServers s;
  // Answers padded to exactly the limit with their line feed, and one more.
  auto padded = [&](std::string name, int id, size_t total) {
    std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":\"";
    std::string tail = "\"}\n";
    testing_support::write_text(s.path(name), head + std::string(total - head.size() - tail.size(), 'a') + tail);
    return "sendfile " + s.path(name).string();
  };
  auto server = s.start({"read", padded("fits", 1, kMaxLocalMessageBytes), "read",
                         padded("over", 2, kMaxLocalMessageBytes + 1), answer_line("2", "\"after\"")});
  auto fits = server->call(request(1));
  ASSERT_TRUE(fits) << fits.error();
  // The parsed answer dumps to the same compact text but without the line feed, hence the one
  // added here.
  EXPECT_EQ(fits->dump().size() + 1, kMaxLocalMessageBytes);
  // One byte too many ends the reader instead of skipping the line, so the ordinary answer for id
  // 2 sent after it does not arrive.
  EXPECT_EQ(server->call(request(2)).error(), "device-local MCP process exited");
}

TEST(LocalProcess, RequestLimitCountsTheJsonTextOnly) {
  LocalServers s;
  // The server takes one byte more than the limit: the JSON text at its full size and the line
  // feed after it, which does not count against the limit.
  auto server = s.start({"consume " + std::to_string(kMaxLocalMessageBytes + 1), answer_line("1", "\"whole\"")});
  // Measures the request with an empty pad, then adds the difference. Each p takes one byte and
  // needs no escape, so the text comes out at exactly total bytes.
  auto sized = [](size_t total) {
    auto r = request(1, "x", json::obj({{"pad", ""}}));
    size_t base = r.dump().size();
    r["params"]["pad"] = std::string(total - base, 'p');
    return r;
  };
  // Checks the helper itself, since both expectations below depend on its sizes being exact.
  ASSERT_EQ(sized(kMaxLocalMessageBytes).dump().size(), kMaxLocalMessageBytes);
  EXPECT_EQ(server->call(sized(kMaxLocalMessageBytes + 1)).error(), "local MCP request exceeded the broker limit");
  // This uses id 1 again, right after the oversized request with the same id, so a refused request
  // must not leave its key in flight.
  EXPECT_EQ(result_of(server->call(sized(kMaxLocalMessageBytes))), "\"whole\"");
}

TEST(LocalProcess, WaitsEndAtTheirLimitAndLateAnswersAreDropped) {
  LocalServers s;
  auto go = s.path("go");
  auto server =
      s.start({"read", "await " + go.string(), answer_line("1", "\"late\""), "read", answer_line("2", "\"on time\"")});
  // The answer is held back until the go file exists, so this short limit is sure to run out.
  server->set_answer_wait(200ms);
  EXPECT_EQ(server->call(request(1)).error(), "device-local MCP response timed out");
  // Written after the timeout, so the answer for id 1 is late by construction. It reaches the
  // client ahead of the one for id 2 and must not be handed to that call.
  testing_support::write_text(go, "");
  server->set_answer_wait(60s);
  EXPECT_EQ(result_of(server->call(request(2))), "\"on time\"");
  // The key of the timed-out call is free again.
  server->set_answer_wait(100ms);
  // A key left behind by the first timeout would give the duplicate error here. The script has no
  // further answer, so the call times out once more.
  EXPECT_EQ(server->call(request(1)).error(), "device-local MCP response timed out");
}

TEST(LocalProcess, AWriteToAServerThatDoesNotReadGivesUp) {
  LocalServers s;
  auto options = s.options();
  options.input_wait = 300ms;
  auto server = *spawn_device_local_process(s.put_scenario({"sleep 600"}), std::nullopt, options);
  // 4 MiB is far more than the system buffers by default for a reader that takes nothing, so the
  // write cannot finish while the server sleeps and input_wait has to end it.
  auto big = json::obj({{"pad", std::string(4 << 20, 'x')}});
  EXPECT_EQ(server->send_value(big).error(), "device-local MCP process closed its input");
  // The input lock is free again and later writes fail at once.
  EXPECT_EQ(server->notify(json::obj({{"method", "x"}})).error(), "device-local MCP process closed its input");
}

TEST(LocalProcess, StopEndsTheWholeGroupAndWaitingCalls) {
  LocalServers s;
  // The order matters: the pid and the child come before the read, so once the last file exists
  // both are in place and the call below is waiting for its answer.
  auto server = s.start({"pid " + s.path("pid").string(), "child " + s.path("child").string(), "read",
                         "touch " + s.path("read").string()});
  auto waiting = std::async(std::launch::async, [&] { return server->call(request(1)); });
  ASSERT_TRUE(wait_for_path(s.path("read")));
  pid_t leader = std::stoi(read_text(s.path("pid")));
  // The server leads its own process group, so its pid serves as the group id in the checks below.
  EXPECT_EQ(server->process_group(), leader);
  server->stop();
  server->stop();  // harmless
  EXPECT_EQ(waiting.get().error(), "device-local MCP process exited");
  EXPECT_TRUE(group_gone(leader));
  EXPECT_TRUE(reaped(leader));
  EXPECT_EQ(server->notify(json::obj({{"method", "x"}})).error(), "device-local MCP process closed its input");
}

TEST(LocalProcess, ReleasingTheLastHandleEndsTheWholeGroup) {
  LocalServers s;
  auto server = s.start({"child " + s.path("child").string(), "touch " + s.path("ready").string()});
  ASSERT_TRUE(wait_for_path(s.path("ready")));
  // Copied while the handle still exists. This is the single handle the test holds, so the reset
  // below is what triggers the end of the group.
  pid_t pgid = server->process_group();
  server.reset();
  EXPECT_TRUE(group_gone(pgid));  // the child too: it is in the group
  EXPECT_TRUE(reaped(pgid));
}

TEST(LocalProcess, ExitHookKillsEveryLiveGroup) {
  LocalServers s;
  auto a = s.start({"touch " + s.path("a").string()});
  auto b = s.start({"touch " + s.path("b").string()});
  ASSERT_TRUE(wait_for_path(s.path("a")) && wait_for_path(s.path("b")));
  // Runs the exit hook's work directly while both handles are still held, so the groups cannot
  // have ended through the release of a handle.
  proc::kill_all_noted();
  EXPECT_TRUE(group_gone(a->process_group()));
  EXPECT_TRUE(group_gone(b->process_group()));
}

// A child that left the server's group and session is ended with the server,
// at its stop and at the program's exit, whether a cgroup folder or the walk
// follows it.
TEST(LocalProcess, WhatLeftTheGroupIsEndedAtStopAndAtExit) {
  for (bool walked : {false, true}) {
    // The cgroup pass is skipped where such folders cannot be used. The walked pass runs
    // regardless.
    if (!walked && !proc::tree_folders_unavailable().empty()) continue;
    SCOPED_TRACE(walked ? "walked" : "cgroup folder");
    // Switched on just for the two starts and off again before the first assertion can leave the
    // test, so that later tests are not affected.
    proc::tree_detail::walk_trees_for_tests(walked);
    LocalServers s;
    auto stopped = s.start({"escape " + s.path("stopped").string()});
    auto running = s.start({"escape " + s.path("running").string()});
    proc::tree_detail::walk_trees_for_tests(false);
    ASSERT_TRUE(wait_for_path(s.path("stopped")) && wait_for_path(s.path("running")));
    const pid_t left_stopped = std::stoi(read_text(s.path("stopped")));
    const pid_t left_running = std::stoi(read_text(s.path("running")));
    auto st = proc::read_process_stat(left_running);
    ASSERT_TRUE(st);
    // Confirms the setup: the child leads a session of its own and sits in another group, so a
    // signal to the server's group alone would not reach it.
    EXPECT_EQ(st->session, left_running);
    EXPECT_NE(st->pgrp, running->process_group());

    stopped->stop();
    EXPECT_TRUE(process_ends(left_stopped));
    // A limit of zero asks about this moment: stopping one server must leave alone what escaped
    // from the other.
    EXPECT_FALSE(process_ends(left_running, 0s));
    proc::kill_all_noted();
    EXPECT_TRUE(process_ends(left_running));
    EXPECT_TRUE(group_gone(running->process_group()));
    for (pid_t left : {left_stopped, left_running})
      if (!process_ends(left, 0ms)) ::kill(left, SIGKILL);  // a failure leaves nothing behind
  }
}

TEST(LocalProcess, AServerThatExitsAtOnce) {
  LocalServers s;
  auto server = s.start({"exit 0"});
  // The exit races with the write. If the server is gone first, the input is closed; if the
  // request still gets through, the wait for the answer ends with the exit. Both errors are right.
  auto r = server->call(request(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "device-local MCP process exited" ||
              r.error() == "device-local MCP process closed its input")
      << r.error();
}

TEST(LocalProcess, StartFailures) {
  LocalServers s;
  EXPECT_EQ(spawn_device_local_process(brokers_test::fresh_key(), std::nullopt, s.options()).error(),
            "device-local MCP configuration is missing from Keychain");
  EXPECT_EQ(spawn_device_local_process("not-a-key", std::nullopt, s.options()).error(),
            "device-local MCP binding key is invalid");
  EXPECT_EQ(spawn_device_local_process(s.put("relative"), std::nullopt, s.options()).error(),
            "device-local MCP executable must be an existing absolute file");
  // The file exists and its path is absolute, so it passes the check that "relative" fails. It
  // lacks the execute bit, so the error comes from the start itself, with 13 being EACCES.
  testing_support::write_text(s.path("not-executable"), "#!/bin/sh\n");
  fs::permissions(s.path("not-executable"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(spawn_device_local_process(s.put(s.path("not-executable").string()), std::nullopt, s.options()).error(),
            "start device-local MCP executable: Permission denied (os error 13)");
}

TEST(LocalProcess, TheServerGetsFiveCopiedVariablesAndTheRecordsEnvironment) {
  // Puts the variables back when the test ends, also when an ASSERT leaves it early. Values are
  // restored in the order they were set, so each name should be set once; a second set would bring
  // back the value in between.
  struct Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    void set(const char* k, std::optional<std::string> v) {
      // The old value is copied into a string before the change, as the pointer from getenv may
      // not survive setenv or unsetenv.
      const char* old = ::getenv(k);
      vars.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        ::setenv(k, v->c_str(), 1);
      else
        ::unsetenv(k);
    }
    ~Saved() {
      for (auto& [k, v] : vars) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
    }
  } saved;
  saved.set("TMPDIR", "/tmp/x");
  // The byte 0xFF makes this value invalid UTF-8. LANG is absent from the expected map, so such a
  // value is left out rather than passed on or failing the start.
  saved.set("LANG", "bad\xff");
  saved.set("LC_ALL", std::nullopt);
  saved.set("TESSIVAR_NOT_COPIED", "1");
  LocalServers s;
  auto server = s.start({"env " + s.path("env").string()}, std::nullopt);
  ASSERT_TRUE(wait_for_path(s.path("env")));
  std::map<std::string, std::string> seen;
  std::string env = read_text(s.path("env"));
  for (auto line : text::split(env, '\n')) {
    // Split at the first equals sign, so a value may contain more of them. Lines without one are
    // passed over.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) seen[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  seen.erase("PWD");  // the shell's own
  // Where no cgroup folder can follow the server, its tree's mark.
  seen.erase(proc::kTreeMarkVariable);
  // HOME and PATH are taken from the test's own environment and must be set there. The maps are
  // compared whole, so a variable that slipped through, such as TESSIVAR_NOT_COPIED, fails the
  // test.
  std::map<std::string, std::string> expected{
      {"HOME", ::getenv("HOME")}, {"PATH", ::getenv("PATH")}, {"TMPDIR", "/tmp/x"}};
  EXPECT_EQ(seen, expected);

  LocalServers custom;
  // PATH is both a copied variable and one of the record's, so this shows that the record's value
  // wins.
  auto key =
      custom.put_scenario({"env " + custom.path("env2").string()}, {{"PATH", "/opt/custom"}, {"API_TOKEN", "t0k"}});
  auto custom_server = *spawn_device_local_process(key, std::nullopt, custom.options());
  ASSERT_TRUE(wait_for_path(custom.path("env2")));
  auto env2 = read_text(custom.path("env2"));
  // The line feed in the pattern makes the whole value count: a longer PATH that merely begins
  // with /opt/custom would not match.
  EXPECT_NE(env2.find("PATH=/opt/custom\n"), std::string::npos) << env2;
  EXPECT_NE(env2.find("API_TOKEN=t0k\n"), std::string::npos) << env2;
}

}  // namespace
