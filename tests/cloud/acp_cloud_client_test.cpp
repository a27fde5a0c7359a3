// The cloud ACP client driven line by line, with every written byte kept:
// no process is involved.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/acp_cloud_client.hpp"
#include "core/text.hpp"

namespace acp_cloud_client_test {
namespace {

using acp_cloud::AcpCloudClient;
using acp_cloud::CloudOp;
using acp_cloud::CloudOutcome;

// The session id that the simulated agent hands out, and that the poll and stop tests ask for.
constexpr const char* kSid = "devin-0123456789abcdef0123456789abcdef";

// What the client wrote, kept twice: joined, for reading lines, and call by call, for checking
// where one write ends and the next begins.
struct Written {
  std::string bytes;
  std::vector<std::string> pieces;
};

// The client owns its writer, so the test keeps a share of the record instead and can read it
// whatever the client does with the writer.
class MemoryWriter : public acp_cloud::ByteWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<Written> out) : out_(std::move(out)) {}
  Status write(std::string_view bytes) override {
    out_->bytes += bytes;
    out_->pieces.emplace_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<Written> out_;
};

// Refuses each write, to show how the client passes a write error on.
class FailingWriter : public acp_cloud::ByteWriter {
 public:
  Status write(std::string_view) override { return fail("Broken pipe (os error 32)"); }
};

// A client over memory, started; the written lines are taken as they come.
struct Drive {
  // Declared before the client, because the constructor hands it to the writer while the client is
  // being initialised, and members are initialised in the order of their declaration.
  std::shared_ptr<Written> out = std::make_shared<Written>();
  AcpCloudClient client;
  // How many of the written bytes take has already given out.
  size_t taken = 0;

  // Starting writes the initialize request, so a new Drive already has one line waiting. Tests
  // that don't care about it call take first to get it out of the way.
  explicit Drive(CloudOp op) : client(std::make_unique<MemoryWriter>(out), std::move(op)) {
    EXPECT_TRUE(client.start());
  }
  // The lines written since the last call.
  std::vector<std::string> take() {
    // Copies rather than views, since a later write may move the buffer.
    std::vector<std::string> lines;
    std::string_view rest = std::string_view(out->bytes).substr(taken);
    taken = out->bytes.size();
    for (auto l : text::split(rest, '\n'))
      if (!l.empty()) lines.emplace_back(l);
    return lines;
  }
  // For steps that must write exactly one line. With none it reports the failure and returns an
  // empty text, so the caller's comparison fails too instead of reading from an empty list.
  std::string take_one() {
    auto lines = take();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.back();
  }
  // The feed itself has to succeed even for lines the client ignores, such as text that is not
  // JSON.
  void feed(const std::string& line) { ASSERT_TRUE(client.feed_line(line)) << line; }
  // The result is raw JSON text. This line ends with a line feed and the one from error does not;
  // the client takes both.
  void answer(int id, const std::string& result) {
    feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}\n");
  }
  void error(int id, const std::string& error) {
    feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" + error + "}");
  }
  // The outcome as its JSON text, or "none" while the operation is still running, so that tests
  // can compare both cases in the same way.
  std::string outcome() const { return client.outcome() ? acp_cloud::to_json(*client.outcome()).dump() : "none"; }
};

// The prompt begins with two blanks on purpose: they must reach the agent untouched. Without a
// repository the client skips the step that selects one.
CloudOp dispatch(std::optional<std::string> repository = "o/n") {
  return CloudOp::Dispatch{"/run/tmp", "  fix it", "devin-swe-2-max", std::move(repository)};
}

// The repos option's members after its id; by default it lists o/n and
// names where integrations are managed.
std::string new_session_result(
    const std::string& versions = R"({"value":"devin-swe-2-max"})",
    const std::string& repos = R"("options":[{"value":"o/n"}],"_meta":{"devin.ai/manageIntegrationsUrl":"https://m.test/i"})") {
  // The current version stays devin-swe-2 whatever is offered, so a dispatch that finds its
  // version missing reports that one as echoed.
  return R"({"sessionId":")" + std::string(kSid) + R"(","configOptions":[)"
         R"({"id":"devin_version","currentValue":"devin-swe-2","options":[{"value":"devin-swe-2"},)" +
         versions + R"(]},{"id":"repos",)" + repos + "}]}";
}

// The answer to a configuration request: the value now in force, which the client compares with
// the one it asked for.
std::string current(const std::string& id, const std::string& value) {
  return R"({"configOptions":[{"id":")" + id + R"(","currentValue":")" + value + R"("}]})";
}

// Walks one dispatch from start to end. Each request goes out only after the previous one is
// answered, in the order initialize, new session, version, repository, prompt, with ids 1 to 5.
TEST(AcpCloudClient, DispatchWritesEachRequestByteForByte) {
  Drive d(dispatch());
  EXPECT_EQ(d.out->pieces.size(), 2u);  // the object, then the line feed
  EXPECT_EQ(d.out->pieces.back(), "\n");
  EXPECT_EQ(d.take_one(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
            R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})");
  EXPECT_FALSE(d.client.initialized());
  d.answer(1, R"({"protocolVersion":1})");
  EXPECT_TRUE(d.client.initialized());
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/run/tmp","mcpServers":[]}})");
  d.answer(2, new_session_result());
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"sessionId":")" +
                              std::string(kSid) + R"(","configId":"devin_version","value":"devin-swe-2-max"}})");
  d.answer(3, current("devin_version", "devin-swe-2-max"));
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":")" +
                              std::string(kSid) + R"(","configId":"repos","value":"o/n"}})");
  // Accepting updates before the prompt is outstanding change nothing.
  d.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"_meta":{"devin.ai/statusEnum":"working",)"
         R"("devin.ai/session":{"devin.ai/url":"https://app.test/s/1"}}}}})");
  EXPECT_EQ(d.outcome(), "none");
  d.answer(4, current("repos", "o/n"));
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":")" +
                              std::string(kSid) + R"(","prompt":[{"type":"text","text":"  fix it"}]}})");
  // This update names no address. The one in the outcome was remembered from the update that came
  // before the prompt.
  d.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"_meta":{"devin.ai/statusEnum":"working"}}}})");
  EXPECT_EQ(d.outcome(), R"({"kind":"dispatched","sessionId":")" + std::string(kSid) + R"(","url":"https://app.test/s/1"})");
  // The outcome closes the client's input side, which is why the permission request below gets no
  // answer.
  EXPECT_FALSE(d.client.stdin_open());
  // Everything after the outcome is ignored, the prompt's answer included.
  d.answer(5, "{}");
  d.feed(R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{}})");
  EXPECT_TRUE(d.take().empty());
}

TEST(AcpCloudClient, DispatchEndsOnThePromptAnswerAndSkipsReposWithoutRepository) {
  // With no repository the selection step falls away, so the prompt has id 4 instead of 5.
  Drive d(dispatch(std::nullopt));
  d.answer(1, "{}");
  d.answer(2, new_session_result());
  d.answer(3, current("devin_version", "devin-swe-2-max"));
  d.take();
  d.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"_meta":{"devin.ai/eventType":"Initialized"}}}})");
  EXPECT_EQ(d.outcome(), "none");  // the match is exact
  // The prompt's own answer also counts as acceptance. No update named an address, so the outcome
  // has null there.
  d.answer(4, R"({"stopReason":"end_turn"})");
  EXPECT_EQ(d.outcome(), R"({"kind":"dispatched","sessionId":")" + std::string(kSid) + R"(","url":null})");
}

TEST(AcpCloudClient, AgentRequestsAreAnsweredWithTheirOwnIds) {
  Drive d(CloudOp::Capacity{});
  d.take();
  // The agent numbers its requests on its own; 7 has nothing to do with the ids the client uses.
  // The permission is declined by answering that it was cancelled.
  d.feed(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"options":[{"optionId":"a"}]}})");
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})");
  // A text id must come back as text, or the agent could not match the answer to its request.
  d.feed(R"({"jsonrpc":"2.0","id":"r-1","method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(d.take_one(),
            R"({"jsonrpc":"2.0","id":"r-1","error":{"code":-32601,"message":"method not implemented: fs/read_text_file"}})");
  // An id that is present but null still makes this a request that needs an answer. A method that
  // isn't text is reported as an empty name.
  d.feed(R"({"jsonrpc":"2.0","id":null,"method":5})");
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not implemented: "}})");
  EXPECT_EQ(d.outcome(), "none");
}

TEST(AcpCloudClient, OnlyAnOutstandingIntegerIdIsTakenAsAnAnswer) {
  Drive d(CloudOp::Capacity{});
  d.take();
  // None of these seven may pass for the answer to request 1: a fractional number, a text id, no
  // id at all, two lines that are not objects, an id that has not been sent yet, and a
  // notification.
  for (const char* line : {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", R"({"jsonrpc":"2.0","id":"1","result":{}})",
                           R"({"jsonrpc":"2.0","result":{}})", "not json", "[1]", R"({"jsonrpc":"2.0","id":2,"result":{}})",
                           R"({"jsonrpc":"2.0","method":"session/notice","params":{}})"})
    d.feed(line);
  EXPECT_TRUE(d.take().empty());
  EXPECT_FALSE(d.client.initialized());
  d.answer(1, "{}");
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})");
  // Id 1 was settled by the first answer. Taking it again would advance the operation a second
  // time.
  d.answer(1, "{}");  // a second answer to the same id
  EXPECT_TRUE(d.take().empty());
  d.answer(2, R"({"sessions":[]})");
  EXPECT_EQ(d.outcome(), R"({"kind":"capacity","runningSwe2":0,"cap":5})");
}

// Each row lets some steps succeed and then fails the next one. What the message says is looked at
// before the step that failed, and the step decides only when the message fits no known case.
TEST(AcpCloudClient, ErrorResponsesAreClassifiedInOrder) {
  struct Row {
    CloudOp op;
    // Also tells which request fails, as its id is one higher: for a dispatch 0 fails initialize,
    // 1 the new session, 2 the version and 3 the repository.
    int steps;  // answered successfully before the failing one
    std::string error;
    std::string outcome;
  };
  const std::string sid = kSid;
  // The first two rows differ only in their code, so the capacity message counts with -32001 and
  // not with -32000. The third fails at the version step and is still a capacity outcome, now with
  // the session id that was known by then. An error member of null is an error as well. For a poll
  // a failed list is a plain failure, while for a stop a failed load means that the session does
  // not exist.
  const Row rows[] = {
      {dispatch(), 1, R"({"code":-32001,"message":"3 SWE-2 sessions running"})",
       R"({"kind":"promo_capacity_full","sessionId":null,"message":"3 SWE-2 sessions running"})"},
      {dispatch(), 1, R"({"code":-32000,"message":"3 SWE-2 sessions running"})",
       R"({"kind":"failed","message":"devin acp --cloud SessionNew failed: 3 SWE-2 sessions running"})"},
      {dispatch(), 2, R"({"code":-32001,"message":"SWE-2 sessions running"})",
       R"({"kind":"promo_capacity_full","sessionId":")" + sid + R"(","message":"SWE-2 sessions running"})"},
      {dispatch(), 1, R"({"code":1,"message":"x out_of_quota"})",
       R"({"kind":"quota_exhausted","sessionId":null,"message":"x out_of_quota"})"},
      {dispatch(), 1, R"({"message":"OUT_OF_QUOTA"})",
       R"({"kind":"failed","message":"devin acp --cloud SessionNew failed: OUT_OF_QUOTA"})"},
      {dispatch(), 1, R"({"message":"You are Not Logged In"})",
       R"({"kind":"auth_required","message":"You are Not Logged In"})"},
      {dispatch(), 0, R"({"message":"Unauthorized"})", R"({"kind":"auth_required","message":"Unauthorized"})"},
      {dispatch(), 0, R"({"code":5})", R"({"kind":"failed","message":"devin acp --cloud Initialize failed: unknown JSON-RPC error"})"},
      {dispatch(), 1, "null", R"({"kind":"failed","message":"devin acp --cloud SessionNew failed: unknown JSON-RPC error"})"},
      {dispatch(), 2, R"({"message":"no such version"})",
       R"({"kind":"version_unavailable","sessionId":")" + sid + R"(","requested":"devin-swe-2-max","echoed":null})"},
      {dispatch(), 3, R"({"message":"no such repo"})",
       R"({"kind":"repo_not_connected","sessionId":")" + sid + R"(","repositoryFullName":"o/n","manageUrl":null})"},
      {CloudOp::Poll{"/t", sid}, 1, R"({"message":"gone"})",
       R"({"kind":"failed","message":"devin acp --cloud List failed: gone"})"},
      {CloudOp::Stop{"/t", sid}, 1, R"({"message":"gone"})", R"({"kind":"session_not_found","sessionId":")" + sid + R"("})"},
  };
  for (const auto& row : rows) {
    Drive d(row.op);
    // Good answers for the steps of a dispatch, in order. The poll and stop rows need just the
    // first one.
    const std::string answers[] = {"{}", new_session_result(), current("devin_version", "devin-swe-2-max")};
    for (int i = 0; i < row.steps; ++i) d.answer(i + 1, answers[i]);
    // An error response with a result beside it is still an error.
    d.feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(row.steps + 1) + R"(,"result":{},"error":)" + row.error + "}");
    EXPECT_EQ(d.outcome(), row.outcome) << row.error;
  }
}

// The answer to session/new can end a dispatch before anything is selected. If it doesn't, the
// answers to the selections are checked in their turn.
TEST(AcpCloudClient, SessionNewChecksTheOfferedVersionAndRepository) {
  const std::string sid = kSid;
  struct Row {
    std::string result;
    std::string outcome;  // "none": the dispatch goes on to select the version
  };
  // An entry counts through its value, so {"name":"o/n"} does not offer the repository. When the
  // list is marked as having more pages, a missing repository proves nothing and the dispatch goes
  // on; the mark must be the boolean true, and the text "true" is not enough. The last row shows
  // that a listed repository needs no further details.
  const Row rows[] = {
      {R"({"configOptions":[]})", R"({"kind":"failed","message":"devin acp --cloud session/new carried no sessionId"})"},
      {R"({"sessionId":")" + sid + R"("})",
       R"({"kind":"version_unavailable","sessionId":")" + sid + R"(","requested":"devin-swe-2-max","echoed":null})"},
      {new_session_result(R"({"value":"devin-swe-2-pro"})"),
       R"({"kind":"version_unavailable","sessionId":")" + sid + R"(","requested":"devin-swe-2-max","echoed":"devin-swe-2"})"},
      {new_session_result(R"({"value":"devin-swe-2-max"})",
                          R"("options":[{"value":"o/other"},{"name":"o/n"}],"_meta":{"devin.ai/manageIntegrationsUrl":"https://m.test/i"})"),
       R"({"kind":"repo_not_connected","sessionId":")" + sid +
           R"(","repositoryFullName":"o/n","manageUrl":"https://m.test/i"})"},
      {new_session_result(R"({"value":"devin-swe-2-max"})", R"("options":[],"_meta":{"devin.ai/hasNext":"true"})"),
       R"({"kind":"repo_not_connected","sessionId":")" + sid + R"(","repositoryFullName":"o/n","manageUrl":null})"},
      {new_session_result(R"({"value":"devin-swe-2-max"})", R"("options":[],"_meta":{"devin.ai/hasNext":true})"), "none"},
      {new_session_result(R"({"value":"devin-swe-2-max"})", R"("options":[{"value":"o/n"}])"), "none"},
  };
  for (const auto& row : rows) {
    Drive d(dispatch());
    d.answer(1, "{}");
    d.take();
    d.answer(2, row.result);
    EXPECT_EQ(d.outcome(), row.outcome) << row.result;
    // Going on means that the version is requested next.
    if (row.outcome == "none") {
      EXPECT_NE(d.take_one().find(R"("configId":"devin_version")"), std::string::npos);
    }
  }
  // The selection's answer decides after all.
  Drive d(dispatch());
  d.answer(1, "{}");
  d.answer(2, new_session_result());
  // The version was offered, yet the agent answers that the old one is still in force. The client
  // believes this answer and not the offer.
  d.answer(3, current("devin_version", "devin-swe-2"));
  EXPECT_EQ(d.outcome(),
            R"({"kind":"version_unavailable","sessionId":")" + sid + R"(","requested":"devin-swe-2-max","echoed":"devin-swe-2"})");
  Drive r(dispatch());
  r.answer(1, "{}");
  // The repository is not in this incomplete list, so the client has to try selecting it to find
  // out.
  r.answer(2, new_session_result(R"({"value":"devin-swe-2-max"})", R"("options":[],"_meta":{"devin.ai/hasNext":true})"));
  r.answer(3, current("devin_version", "devin-swe-2-max"));
  // Another repository is in force after the selection, so the requested one is not connected. The
  // address for managing integrations comes from this answer, as the earlier one had none.
  r.answer(4, R"({"configOptions":[{"id":"repos","currentValue":"o/x","_meta":{"devin.ai/manageIntegrationsUrl":"https://m.test"}}]})");
  EXPECT_EQ(r.outcome(),
            R"({"kind":"repo_not_connected","sessionId":")" + sid + R"(","repositoryFullName":"o/n","manageUrl":"https://m.test"})");
}

// One entry of a session list. The meta text is the raw members of its _meta object and may be
// empty.
std::string session(const std::string& id, const std::string& meta) {
  return R"({"sessionId":")" + id + R"(","_meta":{)" + meta + "}}";
}

// A piece of the agent's message. The text goes through the JSON writer because the tests put
// quotes and line feeds in it.
std::string chunk(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":)" +
         json::Value(text).dump() + "}}}}";
}
// An update that is not message text. It ends the current message, so the next chunk starts a new
// one.
const std::string kToolCall =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call"}}})";

TEST(AcpCloudClient, PollSearchesTheArchivedListThenReplaysTheSession) {
  const std::string sid = kSid;
  Drive d(CloudOp::Poll{"/run/tmp", sid});
  d.take();
  d.answer(1, "{}");
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})");
  // The list holds just another session, so the client must go on to the archived ones before it
  // gives up.
  d.answer(2, R"({"sessions":[)" + session("devin-other", R"("devin.ai/statusEnum":"working")") + "]}");
  EXPECT_EQ(d.take_one(),
            R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{"_meta":{"devin.ai/archivedStatus":"ARCHIVED"}}})");
  // Two details are malformed on purpose: the archived mark is text and not a boolean, so it reads
  // as false, and the second pull request has no url, so two addresses remain of three entries.
  d.answer(3, R"({"sessions":[)" +
                  session(sid, R"("devin.ai/sessionStatus":"finished","devin.ai/statusEnum":"finished",)"
                               R"("devin.ai/devinVersionOverride":"devin-swe-2-max","devin.ai/isArchived":"yes",)"
                               R"("devin.ai/sessionPRs":[{"url":"https://pr.test/1"},{"id":2},{"url":"https://pr.test/3"}])") +
                  "]}");
  // A finished session that is not archived is loaded, because its messages are replayed only then
  // and the result line is in them.
  EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":4,"method":"session/load","params":{"sessionId":")" + sid +
                              R"(","cwd":"/run/tmp","mcpServers":[]}})");
  d.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"_meta":{"devin.ai/session":{"devin.ai/url":"https://app.test/1"}}}}})");
  // The hash is in capitals. The result gives it in lower case, while the message text keeps it as
  // written.
  d.feed(chunk("Working. TESSIVAR_RESULT {\"branch\":\"tessivar/a\",\"sha\":\"" + std::string(40, 'B') + "\"}"));
  d.feed(kToolCall);
  // The second result line is split over two chunks, which must be joined without anything between
  // them. Its hash has 39 digits instead of 40, so the result of the earlier message stands.
  d.feed(chunk("Final TESSIVAR_RESULT {\"branch\":\" tessivar/b \","));
  d.feed(chunk("\"sha\":\"" + std::string(39, 'c') + "\"}\n"));
  d.answer(4, "{}");
  // The two messages are joined by a line feed, where the tool call came between them, and the
  // line feed at the very end is trimmed.
  EXPECT_EQ(d.outcome(),
            R"({"kind":"status","sessionId":")" + sid +
                R"(","sessionStatus":"finished","statusEnum":"finished","devinVersion":"devin-swe-2-max","isArchived":false,)"
                R"("url":"https://app.test/1","prUrls":["https://pr.test/1","https://pr.test/3"],)"
                R"("result":{"branch":"tessivar/a","sha":")" + std::string(40, 'b') +
                R"("},"lastAgentMessage":"Working. TESSIVAR_RESULT {\"branch\":\"tessivar/a\",\"sha\":\")" +
                std::string(40, 'B') + R"(\"}\nFinal TESSIVAR_RESULT {\"branch\":\" tessivar/b \",\"sha\":\")" +
                std::string(39, 'c') + R"(\"}"})");
}

TEST(AcpCloudClient, PollAnswersAWorkingOrArchivedSessionStraightFromTheList) {
  const std::string sid = kSid;
  // Either mark is enough to make the list entry the whole answer.
  for (const std::string meta : {R"("devin.ai/statusEnum":"working")", R"("devin.ai/isArchived":true)"}) {
    Drive d(CloudOp::Poll{"/t", sid});
    d.answer(1, "{}");
    d.take();
    d.answer(2, R"({"sessions":[)" + session(sid, meta) + "]}");
    EXPECT_TRUE(d.take().empty());  // no session/load
    ASSERT_TRUE(d.client.outcome());
    const auto* status = d.client.outcome()->as<CloudOutcome::Status>();
    ASSERT_TRUE(status);
    // Both come from replayed messages, and nothing was replayed here.
    EXPECT_FALSE(status->result);
    EXPECT_FALSE(status->last_agent_message);
  }
  Drive gone(CloudOp::Poll{"/t", sid});
  gone.answer(1, "{}");
  // Neither list is usable: one answer has no sessions member and the other has text in its place.
  // Both read as empty, and after the second the session counts as not found.
  gone.answer(2, "{}");
  gone.answer(3, R"({"sessions":"none"})");
  EXPECT_EQ(gone.outcome(), R"({"kind":"session_not_found","sessionId":")" + sid + R"("})");
}

TEST(AcpCloudClient, LastAgentMessageKeepsTheLast2000Characters) {
  const std::string sid = kSid;
  // "é" is two bytes: the bound counts characters.
  struct Row {
    std::string text;
    std::string expected;
  };
  std::string long_text;
  // This gives 5000 characters in 7500 bytes. The last 2000 characters are 1000 pairs of three
  // bytes each, hence the 3000 bytes expected below.
  for (int i = 0; i < 2500; ++i) long_text += "xé";
  // The first row shows that blanks are trimmed before the cut. Its text has 2004 characters;
  // cutting first would spend two of the 2000 places on the blanks at the end and leave only 1998
  // letters.
  const Row rows[] = {
      {"  \n" + std::string(1999, 'a') + "\n ", std::string(1999, 'a')},
      {long_text, long_text.substr(long_text.size() - 3000)},  // 1000 × "xé"
      {" \n\t", ""},
  };
  for (const auto& row : rows) {
    Drive d(CloudOp::Poll{"/t", sid});
    d.answer(1, "{}");
    // An entry with no details is neither working nor archived, so the session is loaded with
    // request 3.
    d.answer(2, R"({"sessions":[)" + session(sid, "") + "]}");
    d.feed(chunk(row.text));
    d.answer(3, "{}");
    const auto* status = d.client.outcome()->as<CloudOutcome::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_agent_message.value_or(""), row.expected);
    // The comparison above reads a missing message as empty text. This one tells them apart: a
    // message of blanks alone must be missing.
    EXPECT_EQ(status->last_agent_message.has_value(), !row.expected.empty());
  }
}

TEST(AcpCloudClient, StopCancelsArchivesAndConfirmsEvenAfterAFailedArchive) {
  const std::string sid = kSid;
  // Both runs send the same requests. Only the final list decides whether the session is reported
  // as archived.
  for (bool archive_fails : {false, true}) {
    Drive d(CloudOp::Stop{"/run/tmp", sid});
    d.take();
    d.answer(1, "{}");
    EXPECT_EQ(d.take_one(), R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":")" + sid +
                                R"(","cwd":"/run/tmp","mcpServers":[]}})");
    d.feed(chunk("replayed"));
    d.answer(2, "{}");
    // The cancellation is a notification without an id and gets no answer, so the archive prompt
    // can follow at once and takes id 3.
    auto lines = d.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + sid + R"("}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")" + sid +
                            R"(","prompt":[{"type":"text","text":"/archive"}]}})");
    // An error here must not end the operation: the client asks for the archived sessions in
    // either case.
    if (archive_fails) d.error(3, R"({"code":-32603,"message":"archive failed"})");
    else d.answer(3, "{}");
    EXPECT_EQ(d.take_one(),
              R"({"jsonrpc":"2.0","id":4,"method":"session/list","params":{"_meta":{"devin.ai/archivedStatus":"ARCHIVED"}}})");
    // In the failing run the list names a different session, so the outcome is still "stopped",
    // but with archived false.
    d.answer(4, R"({"sessions":[)" + session(archive_fails ? "devin-x" : sid, "") + "]}");
    EXPECT_EQ(d.outcome(), R"({"kind":"stopped","sessionId":")" + sid + R"(","archived":)" +
                               (archive_fails ? "false" : "true") + "}");
  }
}

TEST(AcpCloudClient, CapacityCountsRunningSwe2SessionsOnly) {
  // Six sessions that vary the ending of the version, the capital letter of the status and whether
  // a version is given at all. Two of them count as running.
  const std::string list =
      R"({"sessions":[)" + session("a", R"("devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2-max")") +
      "," + session("b", R"("devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2-")") + "," +
      session("c", R"("devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2-max-priority")") +
      "," + session("d", R"("devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2")") + "," +
      session("e", R"("devin.ai/sessionStatus":"Running","devin.ai/devinVersionOverride":"devin-swe-2-max")") + "," +
      session("f", R"("devin.ai/sessionStatus":"running")") + "]}";
  Drive d(CloudOp::Capacity{});
  d.answer(1, "{}");
  d.answer(2, list);
  EXPECT_EQ(d.outcome(), R"({"kind":"capacity","runningSwe2":2,"cap":5})");
}

TEST(AcpCloudClient, WritesFailOnceTheOutcomeClosedStdinAndBrokenWritesAreReported) {
  Drive d(CloudOp::Capacity{});
  // The agent's output ended before the operation had an outcome, which makes it a failure and
  // closes the input side.
  auto eof = d.client.finish_eof();
  EXPECT_EQ(acp_cloud::to_json(eof).dump(),
            R"({"kind":"failed","message":"devin acp --cloud exited before the operation finished"})");
  EXPECT_FALSE(d.client.stdin_open());
  // An outcome already held is kept.
  Drive done(CloudOp::Capacity{});
  done.answer(1, "{}");
  // An answer without a session list counts as no sessions running.
  done.answer(2, "{}");
  EXPECT_EQ(acp_cloud::to_json(done.client.finish_eof()).dump(), R"({"kind":"capacity","runningSwe2":0,"cap":5})");

  // Built directly, since Drive expects the start to succeed. The writer's message must come back
  // unchanged.
  AcpCloudClient broken(std::make_unique<FailingWriter>(), CloudOp::Capacity{});
  EXPECT_EQ(broken.start().error(), "Broken pipe (os error 32)");
  // A client without a writer behaves like one whose input side is already closed.
  AcpCloudClient closed(nullptr, CloudOp::Capacity{});
  EXPECT_EQ(closed.start().error(), "devin acp --cloud stdin closed");
}

TEST(AcpCloudResultLine, TheLastValidMarkerLineWins) {
  const std::string sha(40, 'a');
  struct Row {
    std::string text;
    std::optional<acp_cloud::DevinResultLine> expected;
  };
  // In the first row the branch is trimmed, the hash put in lower case and the text after the
  // object ignored. The next three end with an invalid line, whose hash is too short, has a letter
  // that is not hexadecimal, or whose branch is blank; each time the earlier good line is kept.
  // The rest give nothing: two objects after one marker, no closing brace after the opening one, a
  // branch that is a number, no marker, and empty text.
  const Row rows[] = {
      {"TESSIVAR_RESULT {\"branch\":\" tessivar/x \",\"sha\":\"" + std::string(40, 'A') + "\"} trailing\r\n",
       acp_cloud::DevinResultLine{"tessivar/x", sha}},
      {"TESSIVAR_RESULT {\"branch\":\"good\",\"sha\":\"" + sha + "\"}\nTESSIVAR_RESULT {\"branch\":\"bad\",\"sha\":\"" +
           std::string(39, 'a') + "\"}",
       acp_cloud::DevinResultLine{"good", sha}},
      {"TESSIVAR_RESULT {\"branch\":\"good\",\"sha\":\"" + sha + "\"}\nTESSIVAR_RESULT {\"branch\":\"bad\",\"sha\":\"" +
           std::string(39, 'a') + "g\"}",
       acp_cloud::DevinResultLine{"good", sha}},
      {"TESSIVAR_RESULT {\"branch\":\"good\",\"sha\":\"" + sha + "\"}\nTESSIVAR_RESULT {\"branch\":\"  \",\"sha\":\"" + sha +
           "\"}",
       acp_cloud::DevinResultLine{"good", sha}},
      {"TESSIVAR_RESULT {\"branch\":\"a\",\"sha\":\"" + sha + "\"} {\"branch\":\"b\",\"sha\":\"" + sha + "\"}", std::nullopt},
      {"TESSIVAR_RESULT } {\"branch\":\"a\",\"sha\":\"" + sha + "\"", std::nullopt},
      {"TESSIVAR_RESULT {\"branch\":1,\"sha\":\"" + sha + "\"}", std::nullopt},
      {"{\"branch\":\"a\",\"sha\":\"" + sha + "\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(acp_cloud::parse_result_line(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace acp_cloud_client_test
