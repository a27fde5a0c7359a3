// The ACP client driven line by line: what it writes to the agent for each
// line the agent prints, and the outcome it records.
#include "launch/acp_driver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os.hpp"
#include "core/text.hpp"

namespace {

using acp_driver::AcpDriver;
using acp_driver::AcpDriverInput;
using acp_driver::AcpOutcome;
using acp_driver::AcpPhase;

// A driver whose writes land in a pipe the test reads back.
struct Agent {
  // The reading end of the pipe; resetting it plays an agent that has gone away.
  core::UniqueFd from_driver;
  AcpDriver driver;

  // The driver takes over the writing end. The reading end is non-blocking because driver and test
  // share one thread: written() must come back when the pipe is empty and not wait for more.
  static Agent make(AcpDriverInput input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    core::set_nonblocking(fds[0]);
    return Agent{core::UniqueFd(fds[0]), AcpDriver(core::UniqueFd(fds[1]), std::move(input))};
  }

  // Every complete line written since the last call.
  std::vector<std::string> written() {
    std::string bytes;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(from_driver.get(), buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    for (auto piece : text::split(bytes, '\n'))
      if (!piece.empty()) lines.emplace_back(piece);
    return lines;
  }
};

// The fixed part is the working directory, the prompt and the wanted mode "bypass". Without a key
// the driver skips authenticate, and without a model it skips the model requests, which moves the
// ids of the later requests down.
AcpDriverInput input(std::optional<std::string> model = std::nullopt, std::optional<std::string> key = std::nullopt) {
  return AcpDriverInput{"/work/tree", "fix the bug", "bypass", std::move(model), std::move(key)};
}

// One exchange: what the agent prints and what the driver must answer.
struct Step {
  std::string agent;
  std::vector<std::string> expect;
};

// Feeds one line at a time and compares the whole answer, so an unexpected extra line fails as
// much as a missing one. An empty expect means that the driver must stay silent.
void play(Agent& a, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    auto fed = a.driver.feed_line(step.agent + "\n");
    EXPECT_TRUE(fed) << step.agent << ": " << (fed ? "" : fed.error());
    EXPECT_EQ(a.written(), step.expect) << "after: " << step.agent;
  }
}

// The first request of a run. The driver numbers its requests from 1 upwards, which is why the
// answers in these tests can be written in advance with fixed ids.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":)"
    R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false}}}})";

// Builds the agent's answer to request id; the result is pasted in as raw JSON and must be valid
// by itself.
std::string ok(int id, const std::string& result = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}
// Like ok(), with an error object in place of the result.
std::string err(int id, const std::string& error) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" + error + "}";
}
// The fields are pasted straight after a value, so they must begin with a comma, or be empty for
// an update that names no mode.
std::string mode_update(const std::string& fields) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"current_mode_update")" +
         fields + "}}}";
}
// A member without its surrounding braces, so that it can be pasted into a larger result. It
// offers swe-2 only as "swe-2-high" and has a separate thought_level: a request for "swe-2-medium"
// therefore takes two settings, the model swe-2-high and the level medium.
const std::string kCatalog =
    R"("configOptions":[{"id":"model","options":[{"value":"swe-1-5"},{"value":"swe-2-high"},{"value":"gpt-x"}]},)"
    R"({"id":"thought_level","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}])";

TEST(AcpDriver, FullHandshakePermissionAndCompletedTurn) {
  // With a key and a model that needs a thought level, the run passes through each optional step
  // of the handshake.
  Agent a = Agent::make(input("swe-2-medium", "key-1"));
  ASSERT_TRUE(a.driver.start());
  EXPECT_EQ(a.written(), std::vector<std::string>{kInitialize});
  // Each answer releases the next request: initialize, authenticate, session/new, model, thought
  // level, mode, prompt, with ids 1 to 7. The agent's own requests are numbered apart, and their
  // ids come back unchanged, be they strings, numbers or null. Permission options without an
  // optionId are passed over: the first reject_once has none, so "r" is chosen, and a lone
  // allow_once without one leads to "cancelled". The line with id 4 and a numeric method is
  // treated as a request, not as a second answer to request 4.
  play(a, {
              {ok(1, R"({"protocolVersion":1,"authMethods":[]})"),
               {R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"key-1"}}})"}},
              {ok(2), {R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/work/tree","mcpServers":[]}})"}},
              {ok(3, R"({"sessionId":"s","modes":{"currentModeId":"default"},)" + kCatalog + "}"),
               {R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"s","configId":"model","value":"swe-2-high"}})"}},
              {ok(4, R"({"configOptions":[{"id":"model","currentValue":"swe-2-high"}]})"),
               {R"({"jsonrpc":"2.0","id":5,"method":"session/set_config_option","params":{"sessionId":"s","configId":"thought_level","value":"medium"}})"}},
              {ok(5, R"({"configOptions":[{"id":"model"},{"id":"thought_level","currentValue":"medium"}]})"),
               {R"({"jsonrpc":"2.0","id":6,"method":"session/set_mode","params":{"sessionId":"s","modeId":"bypass"}})"}},
              // A mode update that comes before the set_mode answer decides
              // at that answer.
              {mode_update(R"(,"currentModeId":"bypass")"), {}},
              {ok(6),
               {R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"fix the bug"}]}})"}},
              {"agent chatter that is not JSON", {}},
              {R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", {}},
              // Allow-always is never chosen; allow-once is not offered, so
              // the first refusal is.
              {R"({"jsonrpc":"2.0","id":"p-1","method":"session/request_permission","params":{"options":[)"
               R"({"optionId":"a","kind":"allow_always"},7,{"kind":"reject_once"},{"optionId":"r","kind":"reject_once"}]}})",
               {R"({"jsonrpc":"2.0","id":"p-1","result":{"outcome":{"outcome":"selected","optionId":"r"}}})"}},
              {R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"options":[)"
               R"({"optionId":"r","kind":"reject_always"},{"optionId":"o","kind":"allow_once"}]}})",
               {R"({"jsonrpc":"2.0","id":9,"result":{"outcome":{"outcome":"selected","optionId":"o"}}})"}},
              {R"({"jsonrpc":"2.0","id":null,"method":"session/request_permission","params":{"options":[{"kind":"allow_once"}]}})",
               {R"({"jsonrpc":"2.0","id":null,"result":{"outcome":{"outcome":"cancelled"}}})"}},
              {R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{}})",
               {R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not implemented: fs/read_text_file"}})"}},
              {R"({"jsonrpc":"2.0","id":4,"method":5})",
               {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not implemented: "}})"}},
              {ok(7, R"({"stopReason":"end_turn"})"), {}},
          });
  // The outcome carries the id of the session that did the work.
  EXPECT_EQ(a.driver.outcome(), AcpOutcome::completed("s"));
  EXPECT_EQ(a.driver.phase(), AcpPhase::Finished);
  EXPECT_TRUE(a.driver.stdin_closed());
  // Finished: input is ignored, a cancel changes nothing.
  EXPECT_TRUE(a.driver.feed_line(R"({"jsonrpc":"2.0","id":"x","method":"fs/read_text_file"})"));
  // The call succeeds, but a finished run does not even note the request, so the recorded outcome
  // stays as it is, also when the output ends afterwards.
  EXPECT_TRUE(a.driver.cancel());
  EXPECT_FALSE(a.driver.cancel_requested());
  EXPECT_EQ(a.driver.finish_at_output_end(), AcpOutcome::completed("s"));
}

TEST(AcpDriver, ShortestRunAndIgnoredResponses) {
  // No key, no model, the session already in the wanted mode: initialize,
  // session/new and the prompt only.
  Agent a = Agent::make(input());
  ASSERT_TRUE(a.driver.start());
  a.written();
  // None of these may count as the answer to request 1. The id has to be the integer 1: neither
  // 1.0 nor "1" matches, and an unknown or absent id is dropped. The phase checked below shows
  // that the handshake has not moved.
  play(a, {
              {"", {}},
              {"[1,2]", {}},
              {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", {}},
              {R"({"jsonrpc":"2.0","id":"1","result":{}})", {}},
              {R"({"jsonrpc":"2.0","id":99,"result":{}})", {}},
              {R"({"jsonrpc":"2.0","result":{}})", {}},
          });
  EXPECT_EQ(a.driver.phase(), AcpPhase::Initializing);
  // The same answer twice advances the run once, because the id stops being pending with the
  // first. The session reports "bypass" already, so set_mode is left out and the prompt gets id 3.
  play(a, {
              {ok(1), {R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/work/tree","mcpServers":[]}})"}},
              {ok(1), {}},  // answered already
              {ok(2, R"({"sessionId":"s","modes":{"currentModeId":"bypass"}})"),
               {R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"fix the bug"}]}})"}},
          });
  EXPECT_EQ(a.driver.phase(), AcpPhase::Prompting);
  // A result without a stopReason is not taken as a normal end; it is recorded as an unexpected
  // reason with empty text.
  play(a, {{ok(3, "{}"), {}}});
  EXPECT_EQ(a.driver.outcome(), AcpOutcome::unexpected_stop_reason(""));
}

// Drives a driver without a key up to its set_mode request (id 3).
Agent at_set_mode(std::optional<std::string> model = std::nullopt) {
  // The session starts in "default" while "bypass" is wanted, which forces the set_mode request.
  // The handshake lines are drained before returning, so the caller sees only what comes later.
  Agent a = Agent::make(input(std::move(model)));
  (void)a.driver.start();
  (void)a.driver.feed_line(ok(1));
  (void)a.driver.feed_line(ok(2, R"({"sessionId":"s","modes":{"currentModeId":"default"}})"));
  a.written();
  return a;
}

// The prompt needs two things in either order: the answer to set_mode and an update that names the
// wanted mode. Which came first shows in the failure text: "observed" for an update after the
// answer, "echoed" for one before it.
TEST(AcpDriver, ModeUpdateAfterSetMode) {
  const std::string prompt =
      R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"fix the bug"}]}})";
  // An update that names no mode is harmless before the answer, where the earlier mode is kept,
  // but fails the run after it, where the driver is waiting for the confirmation. Names in the
  // failure text are quoted with escapes, so pl"an is shown as pl\"an.
  struct Case {
    std::vector<std::string> lines;  // after the set_mode request
    std::vector<std::string> expect;
    std::optional<AcpOutcome> outcome;
  } cases[] = {
      {{ok(3), mode_update(R"(,"currentModeId":"bypass")")}, {prompt}, std::nullopt},
      {{ok(3), mode_update(R"(,"currentModeId":"plan")")},
       {},
       AcpOutcome::failed("devin acp did not confirm mode 'bypass': observed Some(\"plan\")")},
      {{ok(3), mode_update("")}, {}, AcpOutcome::failed("devin acp did not confirm mode 'bypass': observed None")},
      {{mode_update(R"(,"currentModeId":"pl\"an")"), ok(3)},
       {},
       AcpOutcome::failed("devin acp did not confirm mode 'bypass': echoed Some(\"pl\\\"an\")")},
      // An update without a mode keeps the earlier one.
      {{mode_update(R"(,"currentModeId":"bypass")"), mode_update(""), ok(3)}, {prompt}, std::nullopt},
  };
  for (const auto& c : cases) {
    Agent a = at_set_mode();
    // Gathers the output of all lines, since the prompt may be released by either of them
    // depending on the order.
    std::vector<std::string> all;
    for (const auto& line : c.lines) {
      // An update that came early must not have moved the phase on; only the answer does that.
      if (line == ok(3)) {
        EXPECT_EQ(a.driver.phase(), AcpPhase::SettingMode);
      }
      ASSERT_TRUE(a.driver.feed_line(line));
      for (auto& w : a.written()) all.push_back(w);
    }
    EXPECT_EQ(all, c.expect) << c.lines.back();
    EXPECT_EQ(a.driver.outcome(), c.outcome) << c.lines.back();
  }
  Agent waiting = at_set_mode();
  ASSERT_TRUE(waiting.driver.feed_line(ok(3)));
  // The answer alone is not enough: the driver waits for an update and holds the prompt back.
  EXPECT_EQ(waiting.driver.phase(), AcpPhase::AwaitingModeUpdate);
  EXPECT_TRUE(waiting.written().empty());
}

TEST(AcpDriver, ErrorsAuthAndFailureTexts) {
  // The lines take the driver from its initialize request to the end of the run. There is no key
  // in these cases, so session/new has id 2, and id 3 is the model request or, when no model is
  // asked for, the prompt.
  struct Case {
    std::string name;
    std::optional<std::string> model;
    std::vector<std::string> lines;  // after start
    // An error is read as a missing login by its code -32000 or by phrases in its message, in any
    // letter case; other errors name the phase they struck. In "catalog" the level max is not
    // offered, so the run fails on the session answer before a model is requested. In "thought
    // level" swe-2-low becomes swe-2-high plus low: id 3 confirms the model, and the empty answer
    // to id 4 confirms nothing. A setting the agent does not echo counts as refused.
    AcpOutcome outcome;
  } cases[] = {
      {"auth code", std::nullopt, {err(1, R"({"code":-32000,"message":"anything"})")},
       AcpOutcome::auth_required("anything")},
      {"auth phrase", std::nullopt, {err(1, R"({"code":-32603,"message":"Please LOG IN first"})")},
       AcpOutcome::auth_required("Please LOG IN first")},
      {"auth other phrase", std::nullopt, {err(1, R"({"message":"401 Unauthorized"})")},
       AcpOutcome::auth_required("401 Unauthorized")},
      {"error wins over result", std::nullopt, {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1}})"},
       AcpOutcome::failed("devin acp Initialize failed: unknown JSON-RPC error")},
      // The key decides, whatever its value.
      {"error key holding null", std::nullopt, {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})"},
       AcpOutcome::failed("devin acp Initialize failed: unknown JSON-RPC error")},
      {"session error", std::nullopt, {ok(1), err(2, R"({"code":-32602,"message":"bad cwd"})")},
       AcpOutcome::failed("devin acp SessionNew failed: bad cwd")},
      {"no session id", std::nullopt, {ok(1), ok(2, R"({"modes":{}})")},
       AcpOutcome::failed("devin acp session/new result carried no sessionId")},
      {"catalog", "swe-2-max", {ok(1), ok(2, R"({"sessionId":"s",)" + kCatalog + "}")},
       AcpOutcome::failed("devin acp model catalog cannot represent requested model 'swe-2-max'")},
      {"model error", "gpt-x",
       {ok(1), ok(2, R"({"sessionId":"s",)" + kCatalog + "}"), err(3, R"({"code":-32603,"message":"boom"})")},
       AcpOutcome::failed("devin acp SetModel failed: boom")},
      {"model echo", "gpt-x",
       {ok(1), ok(2, R"({"sessionId":"s",)" + kCatalog + "}"),
        ok(3, R"({"configOptions":[{"id":"model","currentValue":"gpt\\y"}]})")},
       AcpOutcome::failed("devin acp did not confirm model 'gpt-x': echoed Some(\"gpt\\\\y\")")},
      {"model unechoed", "gpt-x", {ok(1), ok(2, R"({"sessionId":"s",)" + kCatalog + "}"), ok(3, "null")},
       AcpOutcome::failed("devin acp did not confirm model 'gpt-x': echoed None")},
      {"thought level", "swe-2-low",
       {ok(1), ok(2, R"({"sessionId":"s",)" + kCatalog + "}"),
        ok(3, R"({"configOptions":[{"id":"model","currentValue":"swe-2-high"}]})"), ok(4)},
       AcpOutcome::failed("devin acp did not confirm thought level 'low': echoed None")},
      {"prompt stop reason", std::nullopt,
       {ok(1), ok(2, R"({"sessionId":"s","modes":{"currentModeId":"bypass"}})"),
        ok(3, R"({"stopReason":"max_tokens"})")},
       AcpOutcome::unexpected_stop_reason("max_tokens")},
      {"agent cancelled", std::nullopt,
       {ok(1), ok(2, R"({"sessionId":"s","modes":{"currentModeId":"bypass"}})"), ok(3, R"({"stopReason":"cancelled"})")},
       AcpOutcome::cancelled()},
  };
  for (const auto& c : cases) {
    Agent a = Agent::make(input(c.model));
    ASSERT_TRUE(a.driver.start());
    // A failed run is an outcome and not an error of feed_line, which still reports success; it
    // fails when the driver cannot write, as shown further down.
    for (const auto& line : c.lines) ASSERT_TRUE(a.driver.feed_line(line)) << c.name;
    EXPECT_EQ(a.driver.outcome(), c.outcome) << c.name;
    // Failed runs end in the same state as completed ones, with the agent's input closed.
    EXPECT_EQ(a.driver.phase(), AcpPhase::Finished) << c.name;
    EXPECT_TRUE(a.driver.stdin_closed()) << c.name;
  }
}

TEST(AcpDriver, Cancel) {
  // Before a session exists: nothing is written, the handshake goes on and
  // the turn ends as cancelled whatever the agent says.
  Agent early = Agent::make(input());
  ASSERT_TRUE(early.driver.start());
  early.written();
  // There is no session id yet to put into session/cancel, so the driver can only remember the
  // request.
  ASSERT_TRUE(early.driver.cancel());
  EXPECT_TRUE(early.written().empty());
  ASSERT_TRUE(early.driver.feed_line(ok(1)));
  ASSERT_TRUE(early.driver.feed_line(ok(2, R"({"sessionId":"s","modes":{"currentModeId":"bypass"}})")));
  // The two lines are session/new and the prompt: the handshake was carried through in spite of
  // the cancel.
  EXPECT_EQ(early.written().size(), 2u);
  ASSERT_TRUE(early.driver.feed_line(ok(3, R"({"stopReason":"end_turn"})")));
  EXPECT_EQ(early.driver.outcome(), AcpOutcome::cancelled());

  // While prompting: session/cancel is sent; a prompt error then counts as
  // the cancellation too.
  for (const std::string& answer : {ok(3, R"({"stopReason":"end_turn"})"), err(3, R"({"code":-32000})")}) {
    Agent a = Agent::make(input());
    (void)a.driver.start();
    (void)a.driver.feed_line(ok(1));
    (void)a.driver.feed_line(ok(2, R"({"sessionId":"s","modes":{"currentModeId":"bypass"}})"));
    // Throws away initialize, session/new and the prompt, so the comparison below sees the cancel
    // alone.
    a.written();
    ASSERT_TRUE(a.driver.cancel());
    // The message has no id, so it gets no answer. The run stays in Prompting until the pending
    // prompt is answered, and only then is the outcome recorded.
    EXPECT_EQ(a.written(),
              std::vector<std::string>{R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"});
    EXPECT_EQ(a.driver.phase(), AcpPhase::Prompting);
    ASSERT_TRUE(a.driver.feed_line(answer));
    EXPECT_EQ(a.driver.outcome(), AcpOutcome::cancelled()) << answer;
  }

  // Output ending before a result.
  Agent cut = Agent::make(input());
  (void)cut.driver.start();
  // The output stopped while initialize was unanswered. Ending the output also closes the agent's
  // input.
  EXPECT_EQ(cut.driver.finish_at_output_end(), AcpOutcome::exited_before_result());
  EXPECT_TRUE(cut.driver.stdin_closed());
  Agent cut_after_cancel = Agent::make(input());
  (void)cut_after_cancel.driver.cancel();
  // The cancel came even before start() and still decides how the run is recorded.
  EXPECT_EQ(cut_after_cancel.driver.finish_at_output_end(), AcpOutcome::cancelled());
}

TEST(AcpDriver, WriteFailuresAreReturnedAndRecordNothing) {
  Agent a = Agent::make(input());
  // With no reader left, a write gives EPIPE. The kernel raises SIGPIPE as well, so the process
  // must not be set to die from that signal.
  a.from_driver.reset();  // the agent is gone
  auto started = a.driver.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), core::os_error(EPIPE));
  // The caller gets the error and has to act on it: the driver records no outcome and stays in its
  // phase.
  EXPECT_FALSE(a.driver.outcome());
  EXPECT_EQ(a.driver.phase(), AcpPhase::Initializing);
  // The request stays pending: its answer still moves the run on (and fails
  // to write again).
  EXPECT_FALSE(a.driver.feed_line(ok(1)));
  // The phase changes although session/new could not be written, so a failed write does not hold
  // the state back.
  EXPECT_EQ(a.driver.phase(), AcpPhase::CreatingSession);
  // Ends the run, after which a line is ignored and feed_line succeeds again, since it no longer
  // tries to write.
  a.driver.finish_at_output_end();
  EXPECT_TRUE(a.driver.feed_line(ok(2)));  // finished: ignored
}

TEST(AcpDriver, ClosedInputAnswersItsOwnText) {
  // A driver created without an input handle has nothing to write to.
  AcpDriver driver(core::UniqueFd(), input());
  // No descriptor is there to produce a system error, so the driver answers with a text of its
  // own, unlike the EPIPE case above.
  auto started = driver.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "devin acp stdin closed");
}

TEST(AcpDriver, ModelSelectionAndHelpers) {
  // The catalog is a bare member and becomes a document only with the braces.
  auto result = json::parse("{" + kCatalog + "}");
  ASSERT_TRUE(result);
  using Sel = std::pair<std::string, std::optional<std::string>>;
  // The pair holds the catalog's model value and the thought level to set. "swe-2-medium" is not
  // offered itself, so its last part becomes the level on top of swe-2-high. "swe-2-high" is
  // offered, yet still yields the level "high" explicitly; "gpt-x" does not end in a level and
  // gets none.
  EXPECT_EQ(*acp_driver::resolve_model_selection(*result, "swe-2-medium"), (Sel{"swe-2-high", "medium"}));
  EXPECT_EQ(*acp_driver::resolve_model_selection(*result, "swe-2-high"), (Sel{"swe-2-high", "high"}));
  EXPECT_EQ(*acp_driver::resolve_model_selection(*result, "gpt-x"), (Sel{"gpt-x", std::nullopt}));
  // "max" is not among the levels low, medium and high, and no model has that exact name, so the
  // request is refused and not replaced by a near match.
  EXPECT_EQ(acp_driver::resolve_model_selection(*result, "swe-2-max").error(),
            "devin acp model catalog cannot represent requested model 'swe-2-max'");
  // No catalog to check against: the request goes through as asked.
  for (const char* doc : {"{}", R"({"configOptions":{}})", R"({"configOptions":[{"id":"mode"}]})",
                          R"({"configOptions":[{"id":"model","options":"x"}]})"})
    EXPECT_EQ(*acp_driver::resolve_model_selection(*json::parse(doc), "any"), (Sel{"any", std::nullopt})) << doc;

  // The first entry has the right id but a numeric value; the search goes on to the next entry
  // with that id, which holds a string.
  auto echoed = json::parse(R"({"configOptions":[{"id":"model","currentValue":1},{"id":"model","currentValue":"b"}]})");
  EXPECT_EQ(acp_driver::echoed_config_value(*echoed, "model"), "b");
  EXPECT_EQ(acp_driver::echoed_config_value(*echoed, "thought_level"), std::nullopt);

  for (const char* yes : {R"({"code":-32000})", R"({"message":"Login required"})", R"({"message":"AUTH_REQUIRED"})",
                          R"({"message":"user not authenticated"})"})
    EXPECT_TRUE(acp_driver::is_auth_error(*json::parse(yes))) << yes;
  // The code must be the integer -32000, neither a floating-point number nor a string. A message
  // that is not a string is passed over, and "denied" alone is not one of the phrases.
  for (const char* no : {R"({"code":-32000.0})", R"({"code":"-32000"})", R"({"message":5})", R"({"message":"denied"})"})
    EXPECT_FALSE(acp_driver::is_auth_error(*json::parse(no))) << no;
}

}  // namespace
