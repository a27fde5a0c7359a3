/*
 * Checks the quota probe, which starts the Codex app-server, exchanges one JSON message per line
 * with it and turns the outcome into a QuotaProbeResult. Shell scripts play the server and keep to
 * the order of the exchange: initialize request, answer, initialized notification, account
 * request, answer. The encoding and classification helpers are tested without a process. The
 * remaining tests cover stray output, early exits, silence and a worker that fails to start, and
 * use recorded process numbers to see that nothing is left running.
 */
#include "local_harness/discovery/vendor_quota.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "context/app_config.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "support/fixture_tool.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace {

using namespace vendor_quota;
using testing_support::FixtureTool;
namespace fs = std::filesystem;

// The app server's side of one exchange: the lines it receives are kept in
// "stdin.log" beside it; `init` and `account` are what it prints after the
// initialize request and after the account request.
std::string app_server(const std::string& init, const std::string& account) {
  // One read precedes `init` and two precede `account`, since the client sends the notification
  // and the account request after the first answer. With a read too few, the script could answer
  // before it was asked.
  return "echo $$ > \"$dir/pid\"\n"
         "read -r l; printf '%s\\n' \"$l\" >> \"$dir/stdin.log\"\n" +
         init +
         "\nread -r l; printf '%s\\n' \"$l\" >> \"$dir/stdin.log\"\n"
         "read -r l; printf '%s\\n' \"$l\" >> \"$dir/stdin.log\"\n" +
         account + "\n";
}

// The JSON is an argument of printf, not its format, so percent signs and backslashes print as
// they are. It must not contain an apostrophe.
std::string say(const std::string& json_line) { return "printf '%s\\n' '" + json_line + "'"; }

class CodexRpc : public testing::Test {
 protected:
  void SetUp() override {
    bin = testing_support::make_temp_dir("bin");
    home = testing_support::make_temp_dir("codex-home");
    // No node folders and no prefix folders: the child PATH is the program's
    // own folder alone.
    toolchain::set_toolchain_prefixes(std::vector<fs::path>{});
  }
  // The prefix setting belongs to the process, not to the fixture object, so leaving the empty
  // list in place would affect later tests.
  void TearDown() override { toolchain::set_toolchain_prefixes(std::nullopt); }

  QuotaProbeResult probe(const FixtureTool& tool, const proc::Env& env = {}, CodexRpcLimits limits = {}) {
    // The tool is given by full path, which is why its folder shows up at the front of the child's
    // PATH.
    return probe_codex_rpc(tool.path().string(), home, env, "account/read", limits);
  }
  std::string stdin_log() const { return testing_support::read_text(bin / "stdin.log"); }

  fs::path bin, home;
};

TEST(QuotaResult, AnswersCarryOnlyTheirMembers) {
  EXPECT_EQ(to_json(result_ok(json::obj({{"a", 1}}))).dump(), R"({"status":"ok","payload":{"a":1}})");
  // A null payload is still written out, whereas a payload that was never set is left out, as in
  // the next case.
  EXPECT_EQ(to_json(result_ok(json::Value())).dump(), R"({"status":"ok","payload":null})");
  EXPECT_EQ(to_json(result_status("unavailable", "x")).dump(), R"({"status":"unavailable","detail":"x"})");
  QuotaProbeResult full{"ok", json::Value(true), "d", 5};
  EXPECT_EQ(to_json(full).dump(), R"({"status":"ok","payload":true,"detail":"d","retryAfterMs":5})");
}

TEST(QuotaResult, ClassifiesErrorTexts) {
  // The mixed capitals show that matching ignores case, while the last row shows that an unmatched
  // text is passed on with its capitals intact. Note that "unauthorized" means a revoked login but
  // "unauthenticated" only a missing one.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Token Revoked by admin", "auth_revoked", "Codex rejected the subscription token"},
      {"invalid OAuth state", "auth_revoked", "Codex rejected the subscription token"},
      {"401 UNAUTHORIZED", "auth_revoked", "Codex rejected the subscription token"},
      {"user is not logged in", "unavailable", "Codex is not signed in"},
      {"Authentication Required", "unavailable", "Codex is not signed in"},
      {"request Unauthenticated", "unavailable", "Codex is not signed in"},
      {"Something Else", "unavailable", "Something Else"},
  };
  for (const auto& [text, status, detail] : cases)
    EXPECT_EQ(classify_rpc_error(text), result_status(status, detail)) << text;
}

TEST(QuotaResult, EncodedLines) {
  EXPECT_EQ(encode_rpc(2, "account/read", json::Value::object()),
            "{\"id\":2,\"method\":\"account/read\",\"params\":{}}\n");
  // Without params the member is omitted altogether; an empty object, as in the line above, is
  // sent as {}.
  EXPECT_EQ(encode_notification("initialized", std::nullopt), "{\"method\":\"initialized\"}\n");
}

TEST_F(CodexRpc, FullExchangeAndTheChildEnvironment) {
  FixtureTool codex(
      bin, "codex",
      app_server(say(R"({"id":1,"result":{}})"), say(R"({"id":2,"result":{"account":{"type":"chatgpt"}}})")));
  // Each odd entry tests a rule: the caller's CODEX_HOME gives way to the probe's home, the later
  // LANG wins, and "path" is a different variable from PATH and passes through unchanged.
  const proc::Env env = {{"HOME", "/h"},           {"PATH", "/caller/bin"}, {"path", "lower"},
                         {"CODEX_HOME", "/other"}, {"LANG", "C"},           {"LANG", "C.UTF-8"}};
  auto r = probe(codex, env);
  EXPECT_EQ(to_json(r).dump(), R"({"status":"ok","payload":{"account":{"type":"chatgpt"}}})");
  // The log holds what the client sent, in order. Only the two requests carry an id; the
  // notification between them has none because no answer is expected.
  EXPECT_EQ(stdin_log(), std::string("{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":"
                                     "\"tessivar_desktop\",\"title\":\"Tessivar Desktop\",\"version\":\"") +
                             app_config::kVersion +
                             "\"},\"capabilities\":{}}}\n"
                             "{\"method\":\"initialized\",\"params\":{}}\n"
                             "{\"id\":2,\"method\":\"account/read\",\"params\":{}}\n");
  ASSERT_EQ(codex.run_count(), 1u);
  const auto run = codex.runs()[0];
  EXPECT_EQ(run.argv, (std::vector<std::string>{"-c", "cli_auth_credentials_store=\"file\"", "app-server", "--listen",
                                                "stdio://"}));
  // The child runs in the root folder, wherever the caller happens to be.
  EXPECT_EQ(run.cwd, "/");
  EXPECT_EQ(run.env, (std::map<std::string, std::string>{{"CODEX_HOME", home.string()},
                                                         {"HOME", "/h"},
                                                         {"LANG", "C.UTF-8"},
                                                         {"PATH", bin.string() + ":/caller/bin"},
                                                         {"path", "lower"}}));
}

TEST_F(CodexRpc, NoCallerPathAndNoHarnessPathMeansNoPath) {
  FixtureTool codex(bin, "codex", app_server(say(R"({"id":1,"result":{}})"), say(R"({"id":2,"result":1})")));
  // A bare name has no folder to offer; with nothing else accepted the child
  // gets no PATH at all (the name itself is found through ours).
  const char* old = std::getenv("PATH");
  // The value is copied before PATH is changed, because setenv may invalidate the pointer that
  // getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto r = probe_codex_rpc("codex", home, {{"LANG", "C"}}, "account/read");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.status, "ok");
  ASSERT_EQ(codex.run_count(), 1u);
  EXPECT_EQ(codex.runs()[0].env.count("PATH"), 0u);
}

TEST_F(CodexRpc, ErrorsAreClassified) {
  struct Case {
    std::string init, account;
    QuotaProbeResult want;
  };
  const std::string init_ok = say(R"({"id":1,"result":{}})");
  // The two steps report unrecognised errors differently: code -32600 with "boom" gives the whole
  // error object as JSON during initialize, but just "boom" for the account request. An account
  // error without a message gets a fixed text, and an answer with neither result nor error counts
  // as ok with a null payload.
  const Case cases[] = {
      {say(R"({"id":1,"error":{"code":-1,"message":"not logged in"}})"), "",
       result_status("unavailable", "Codex is not signed in")},
      {init_ok, say(R"({"id":2,"error":{"message":"HTTP 401 Unauthorized"}})"),
       result_status("auth_revoked", "Codex rejected the subscription token")},
      {say(R"({"id":1,"error":{"code":-32600,"message":"boom"}})"), "",
       result_status("unavailable", R"({"code":-32600,"message":"boom"})")},
      {init_ok, say(R"({"id":2,"error":{"code":-32600,"message":"boom"}})"), result_status("unavailable", "boom")},
      {init_ok, say(R"({"id":2,"error":{"code":7}})"), result_status("unavailable", "Codex account RPC failed")},
      {init_ok, say(R"({"id":2})"), result_ok(json::Value())},
  };
  for (const auto& c : cases) {
    FixtureTool codex(bin, "codex", app_server(c.init, c.account));
    EXPECT_EQ(probe(codex), c.want) << c.init << " / " << c.account;
  }
}

TEST_F(CodexRpc, OtherLinesBeforeTheAnswerAreSkipped) {
  // Several of these lines resemble the account answer: a server request that has id 2 but also a
  // method, and a result whose id is 2.0 rather than the integer 2. Accepting either would end the
  // exchange with the wrong payload. The noise precedes both answers, so both waits are tested.
  const std::string noise = "echo 'starting up'; echo; echo '   '; " + say(R"({"method":"note","params":{}})") + "; " +
                            say(R"({"id":2,"method":"ask","params":{}})") + "; " + say(R"({"id":9,"result":{}})") +
                            "; " + say(R"({"id":2.0,"result":"float id"})") + "; " + say(R"([1,2])");
  FixtureTool codex(
      bin, "codex",
      app_server(noise + "; " + say(R"({"id":1,"result":{}})"), noise + "; " + say(R"({"id":2,"result":"x"})")));
  EXPECT_EQ(probe(codex), result_ok(json::Value("x")));
}

TEST_F(CodexRpc, AChildThatStopsEarly) {
  // The script takes the first request and exits, so the client meets the end of the output
  // instead of an answer.
  FixtureTool codex(bin, "codex", "read -r l\nexit 0\n");
  EXPECT_EQ(probe(codex), result_status("unavailable", "Codex app-server closed stdout before account response"));
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The sleep keeps the output open, so
  // the failure comes from the bytes and not from a closed stream.
  FixtureTool garbled(bin, "garbled", "read -r l\nprintf '\\377\\n'\nsleep 5\n");
  EXPECT_EQ(probe(garbled), result_status("unavailable", "read Codex app-server: stream did not contain valid UTF-8"));
  // The folder exists but the program does not, so starting it fails with the system's own error
  // text.
  auto missing = probe_codex_rpc((bin / "missing").string(), home, {}, "account/read");
  EXPECT_EQ(missing,
            result_status("unavailable", "Could not spawn Codex app-server (No such file or directory (os error 2))"));
}

// Waits (generously) until nothing of the group is alive.
bool group_ends(uint32_t pgid) {
  for (int i = 0; i < 600; ++i) {
    // Signal 0 delivers nothing and only asks whether the group still has members. A query that
    // fails proves nothing, so the loop goes on, for up to 30 seconds.
    auto live = local_harness::signal_process_group(pgid, 0);
    if (live && !*live) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(CodexRpc, SilentChildrenTimeOutAndTheirGroupIsEnded) {
  // Long enough for the child to note its pid even on a busy machine.
  const CodexRpcLimits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(8000),
                              std::chrono::milliseconds(1000)};
  // The first script dies on SIGTERM. The second ignores it, as does the sleep that inherits the
  // setting, so only SIGKILL can end that group. The background sleep makes sure that killing the
  // shell alone is not enough.
  for (const std::string body : {"echo $$ > \"$dir/pid\"\nsleep 600 & wait\n",
                                 "echo $$ > \"$dir/pid\"\ntrap '' TERM\nsleep 600 & wait; sleep 600\n"}) {
    FixtureTool codex(bin, "codex", body);
    EXPECT_EQ(probe(codex, {}, limits), result_status("unavailable", "Codex app-server account probe timed out"));
    ASSERT_TRUE(fs::exists(bin / "pid")) << "the child never started";
    // The shell's own process number serves as the group number, which holds because the probe
    // starts the child as leader of a new group.
    const auto pid = static_cast<uint32_t>(std::stoul(testing_support::read_text(bin / "pid")));
    EXPECT_TRUE(group_ends(pid)) << body;
    // Removed so the next round cannot mistake this number for its own child's.
    fs::remove(bin / "pid");
  }
}

TEST_F(CodexRpc, AWorkerThatCannotStartLeavesNothingRunning) {
  FixtureTool codex(bin, "codex", "echo $$ > \"$dir/pid\"\nsleep 600\n");
  // Affects only the next worker start, so it has to come right before the probe it is meant for.
  fail_next_worker_start_for_tests();
  auto r = probe(codex);
  EXPECT_EQ(r.status, "unavailable");
  // Only the beginning is compared, since the rest is the reason for the failed start.
  EXPECT_TRUE(r.detail->starts_with("Codex app-server probe worker could not start: ")) << *r.detail;
  // The child may not have written its pid before it was killed; its group is
  // gone either way.
  if (fs::exists(bin / "pid")) {
    const auto pid = static_cast<uint32_t>(std::stoul(testing_support::read_text(bin / "pid")));
    EXPECT_TRUE(group_ends(pid));
  }
}

}  // namespace
