/*
 * Checks how local Claude Code, Codex and Cursor chat logs are found, grouped into projects and
 * reduced to their conversation text. The first tests feed small inputs to the shared helpers for
 * keys, labels, text filtering and bounded folder walks. The later ones build log trees in a test
 * home, scan them for projects, harvest chosen project keys and read back the staging JSON the
 * harvest leaves on disk. What a harvest may read is set by the access policy handed in, and file
 * times are set by hand wherever order or age matters. The last test runs the same scan and
 * harvest as commands of a headless session.
 */
#include "harvest/ai_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "core/time.hpp"
#include "harvest/ai_history_fixture.hpp"
#include "identity/file_io.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

using namespace ai_history;
using testing_support::test_home;

using ai_history_tests::access;
using ai_history_tests::set_mtime;
using ai_history_tests::write_file;

// The text is spliced into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The line carries cwd and agentId on purpose: the harvest test expects both to be
// gone from the staged copy.
std::string user_line(std::string_view text) {
  return R"({"type":"user","uuid":"u","parentUuid":null,"agentId":null,"cwd":"/x","message":{"role":"user","content":")" +
         std::string(text) + "\"}}\n";
}

// Gives a header line and one user message, which is why a harvested rollout counts one turn. The
// extra payload lands right after the closing quote of cwd, so it must begin with a comma, as in
// ,"source":{"subagent":{}}.
std::string rollout(std::string_view cwd, std::string_view extra_payload = "") {
  return R"({"type":"session_meta","timestamp":"t","payload":{"id":"i","cwd":")" + std::string(cwd) + "\"" +
         std::string(extra_payload) + "}}\n" +
         R"({"type":"event_msg","timestamp":"t","payload":{"type":"user_message","message":"hello","images":[]}})" + "\n";
}

// --- Shared operations -----------------------------------------------------------

TEST(AiHistoryShared, KeysAndLabels) {
  // A character that is not kept becomes one dash, counted by character and not by byte: "/a/é/b"
  // gives three dashes though é takes two bytes in UTF-8. Runs of dashes stay, but those at the
  // ends are cut, so "/" ends up empty.
  EXPECT_EQ(encode_path_key("/"), "");
  EXPECT_EQ(encode_path_key("/Users/ana/é"), "Users-ana");
  EXPECT_EQ(encode_path_key("/Users/ana/my.app"), "Users-ana-my-app");
  EXPECT_EQ(encode_path_key("/a/é/b"), "a---b");
  struct Case {
    const char* key;
    const char* label;
  };
  // The home part of the key goes first, then at most one known parent folder such as code or
  // Documents-GitHub, so code-src-lib keeps "src-lib". The parent stays when nothing would follow
  // it, as in "code-". A key outside the home folder loses just its leading dash, even with repos
  // in it.
  for (auto [key, label] : {Case{"-Users-ana-code-shop", "shop"}, Case{"-Users-ana", "Home folder"},
                            Case{"-Users-ana-Documents-GitHub-site", "site"}, Case{"-Users-ana-code-src-lib", "src-lib"},
                            Case{"-Users-ana-code-", "code-"}, Case{"-Users-anabel-x", "bel-x"},
                            Case{"-opt-repos-tool", "opt-repos-tool"}})
    EXPECT_EQ(project_label(key, "/Users/ana"), label) << key;
}

// Runs each input through both forms of the filter, the one that returns a value and the one that
// appends text. The two must agree on what is kept and on the counters, so a change to one has to
// be made in the other.
TEST(AiHistoryShared, TextOnlyContentAndParts) {
  struct Case {
    const char* content;
    // No value means nothing worth keeping was left; it is not the same as an empty array.
    std::optional<std::string> kept;
    AiHistoryExcluded counted;
  };
  // Kept strings are not trimmed, and kept text parts are rebuilt with type and text alone, so
  // "x":1 disappears. A part without a type counts as an attachment. Blank text, a bare object and
  // null are dropped without touching any counter.
  const Case cases[] = {
      {R"("  hi ")", R"("  hi ")", {}},
      {R"(" \n ")", std::nullopt, {}},
      {R"([{"type":"image"},{"type":"text","text":"hi","x":1}])", R"([{"type":"text","text":"hi"}])", {.attachments = 1}},
      {R"([{"text":"no type"}])", std::nullopt, {.attachments = 1}},
      {R"([{"type":"text","text":"  "}])", std::nullopt, {}},
      {R"([{"type":"thinking"},{"type":"tool_use"},{"type":"tool_result"},{"type":"text","text":"x"}])",
       R"([{"type":"text","text":"x"}])", {.tool_output = 1, .tool_input = 1, .thinking = 1}},
      {R"({"type":"text","text":"x"})", std::nullopt, {}},
      {"null", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Fresh counters for each case, since the filter adds to what it is given.
    AiHistoryExcluded e;
    auto kept = text_only_content(*json::parse(c.content), e);
    EXPECT_EQ(kept ? std::optional(kept->dump()) : std::nullopt, c.kept) << c.content;
    EXPECT_EQ(to_json(e), to_json(c.counted)) << c.content;
    // The form written straight as text, after what is already there.
    AiHistoryExcluded appended_e;
    // The buffer starts with one character so the check can tell appending from overwriting;
    // substr(1) below takes it off again before comparing.
    std::string appended = "[";
    const bool any = append_text_only_content(appended, *json::parse(c.content), appended_e);
    EXPECT_EQ(any ? std::optional(appended.substr(1)) : std::nullopt, c.kept) << c.content;
    // Callers can go on with the same buffer after a refusal, so a dropped content must not leave
    // half-written JSON behind.
    if (!any) {
      EXPECT_EQ(appended, "[") << c.content;  // nothing appended
    }
    EXPECT_EQ(to_json(appended_e), to_json(c.counted)) << c.content;
  }
  // Part types are sorted by pattern, not from a short fixed list: the two names with output or
  // result are tool output, the names ending in _use or _call are tool input, and
  // redacted_thinking and reasoning are thinking. The match is case-sensitive, so "Tool_use" falls
  // through to attachments, as does the empty type. That makes 2 + 3 + 2 + 2 for the nine names.
  AiHistoryExcluded e;
  for (const char* t : {"mcp_tool_use", "web_search_call", "local_shell_call", "function_call_output",
                        "web_search_tool_result", "redacted_thinking", "reasoning", "Tool_use", ""})
    e.part(t);
  EXPECT_EQ(to_json(e).dump(),
            R"({"toolOutput":2,"toolInput":3,"thinking":2,"attachments":2,"nonConversationLines":0,"unreadableLines":0,"unreadableSessions":0})");
}

// The name is the last path segment once outer blanks, trailing slashes and a .git ending are
// gone. A last segment of just ".git" leaves nothing, and the code does not step back to "shop".
// With no path at all, the host serves as the name.
TEST(AiHistoryShared, RepositoryNamesAndTimes) {
  struct Case {
    const char* url;
    std::optional<std::string> name;
  };
  for (const auto& c : {Case{"git@github.com:owner/shop.git", "shop"}, Case{"https://github.com/owner/shop/", "shop"},
                        Case{"ssh://git@host/owner/shop.git ", "shop"}, Case{"https://github.com/owner/shop/.git", std::nullopt},
                        Case{"https://github.com", "github.com"}, Case{"https://github.com/", "github.com"},
                        Case{"  ", std::nullopt}})
    EXPECT_EQ(repo_name_from_url(c.url), c.name) << c.url;

  // Milliseconds are printed only when they are not zero, so both forms must be expected by
  // readers. A time of 0 stands for no known time and gives no value, not the year 1970.
  uint64_t whole = 1772373600000;  // 2026-03-01T14:00:00Z
  EXPECT_EQ(updated_at(whole), "2026-03-01T14:00:00+00:00");
  EXPECT_EQ(updated_at(whole + 250), "2026-03-01T14:00:00.250+00:00");
  EXPECT_EQ(updated_at(0), std::nullopt);
}

TEST(AiHistoryShared, CodexKeptLinesAndCounters) {
  struct Case {
    const char* line;
    std::optional<std::string> kept;
    AiHistoryExcluded counted;
  };
  // Kept lines are rebuilt from chosen fields, so the extra "x", the branch and the instructions
  // vanish. In a session_meta line the missing fields are written as null. The message content of
  // a response_item passes through as it came, image part included. A dropped line raises exactly
  // one counter, picked by its payload type where the line is a response_item or agent_reasoning,
  // and otherwise nonConversationLines.
  const Case cases[] = {
      {R"({"type":"event_msg","timestamp":1,"payload":{"type":"agent_message","message":"hi","x":2}})",
       R"({"type":"event_msg","timestamp":1,"payload":{"type":"agent_message","message":"hi"}})", {}},
      {R"({"type":"session_meta","payload":{"cwd":"/w","git":{"repository_url":"u","branch":"b"},"instructions":"x"}})",
       R"({"type":"session_meta","timestamp":null,"payload":{"id":null,"cwd":"/w","thread_source":null,"source":null,"git":{"repository_url":"u"}}})",
       {}},
      {R"({"type":"response_item","timestamp":"t","payload":{"type":"message","role":"user","content":[{"type":"input_image"}]}})",
       R"({"type":"response_item","timestamp":"t","payload":{"type":"message","role":"user","content":[{"type":"input_image"}]}})",
       {}},
      {R"({"type":"response_item","payload":{"type":"message","role":"developer"}})", std::nullopt,
       {.non_conversation_lines = 1}},
      {R"({"type":"response_item","payload":{"type":"reasoning"}})", std::nullopt, {.thinking = 1}},
      {R"({"type":"response_item","payload":{"type":"function_call_output"}})", std::nullopt, {.tool_output = 1}},
      {R"({"type":"response_item","payload":{}})", std::nullopt, {.attachments = 1}},
      {R"({"type":"event_msg","payload":{"type":"agent_reasoning"}})", std::nullopt, {.thinking = 1}},
      {R"({"type":"event_msg","payload":{"type":"token_count"}})", std::nullopt, {.non_conversation_lines = 1}},
      {R"({"type":"turn_context","payload":{}})", std::nullopt, {.non_conversation_lines = 1}},
      {R"({"type":"session_meta"})", std::nullopt, {.non_conversation_lines = 1}},
      {R"({"type":7,"payload":{"type":"message"}})", std::nullopt, {.non_conversation_lines = 1}},
  };
  for (const auto& c : cases) {
    AiHistoryExcluded e;
    auto kept = codex_kept_line(*json::parse(c.line), e);
    EXPECT_EQ(kept ? std::optional(kept->dump()) : std::nullopt, c.kept) << c.line;
    EXPECT_EQ(to_json(e), to_json(c.counted)) << c.line;
  }
}

// Covers two limits at once: how deep a walk goes, and what happens when folders link back to
// themselves.
TEST(AiHistoryShared, WalksAreBoundedAndNeverLoop) {
  fs::path root = test_home() / "walk";
  fs::path deep = root;
  // The root is depth 0, so d8 is the last folder read and d9 lies one past the limit. Each level
  // holds one plain and one rollout file, which lets the two walkers share the tree.
  for (int i = 1; i <= 9; ++i) {
    deep /= "d" + std::to_string(i);
    write_file(deep / ("at" + std::to_string(i) + ".jsonl"), "{}");
    write_file(deep / ("rollout-at" + std::to_string(i) + ".jsonl"), "{}");
  }
  write_file(root / "CAPS.JSONL", "{}");
  write_file(root / "s" / "subagents" / "x" / "a.jsonl", "{}");
  // A folder that holds ten links to itself.
  fs::create_directories(root / "loop");
  // The depth limit alone would not be enough here. A walker that followed these links would have
  // ten choices at each level, about ten million folders by depth 8, and the test would seem to
  // hang.
  for (int i = 0; i < 10; ++i) fs::create_directory_symlink(root / "loop", root / "loop" / ("l" + std::to_string(i)));

  std::vector<std::pair<fs::path, bool>> found;
  collect_jsonl_files(root, 0, false, found);
  std::set<std::string> names;
  // A star marks files reported as sub-agent logs. The a.jsonl file sits one folder below
  // subagents, so the mark has to be passed down to deeper folders. CAPS.JSONL shows that the
  // extension is matched by case.
  for (const auto& [p, sub] : found) names.insert(p.filename().string() + (sub ? "*" : ""));
  EXPECT_TRUE(names.contains("at8.jsonl"));
  EXPECT_FALSE(names.contains("at9.jsonl"));
  EXPECT_FALSE(names.contains("CAPS.JSONL"));
  EXPECT_TRUE(names.contains("a.jsonl*"));

  std::vector<fs::path> rollouts;
  collect_rollout_files(root, 0, rollouts);
  // Exactly rollout-at1 to rollout-at8: the at files lack the prefix and the ninth is too deep.
  EXPECT_EQ(rollouts.size(), 8u);
}

// --- Claude Code -----------------------------------------------------------------------

TEST(AiHistoryClaude, ScanProjectsAndRetention) {
  fs::path home = test_home();
  fs::path projects = home / ".claude" / "projects";
  // A fixed clock is passed to the scan, so the ages below are exact and do not depend on when the
  // test runs.
  uint64_t now = 1781000000000;
  uint64_t day = 86400000;
  write_file(projects / "-h-a" / "s1.jsonl", user_line("x"));
  write_file(projects / "-h-B" / "s2.jsonl", user_line("x"));
  write_file(projects / "-h-old" / "s3.jsonl", user_line("x"));
  write_file(projects / "-h-old" / "s4.jsonl", user_line("x"));
  // This project has nothing but a sub-agent log, so it is missing from the expected scan.
  write_file(projects / "-h-sub" / "p" / "subagents" / "a.jsonl", user_line("x"));
  set_mtime(projects / "-h-a" / "s1.jsonl", now - day);
  set_mtime(projects / "-h-B" / "s2.jsonl", now - day);
  // With 30 days of retention, s3 has 5 days left and is listed as expiring, while s4 has 10 and
  // is not. The project's latest time still comes from s4, the newer file.
  set_mtime(projects / "-h-old" / "s3.jsonl", now - 25 * day);
  set_mtime(projects / "-h-old" / "s4.jsonl", now - 20 * day);

  auto scan = scan_local_ai_history(access(home, true), "claude_code_local", now);
  ASSERT_TRUE(scan) << scan.error();
  // Projects come newest first. The first two share one time, so the tie is settled by the key in
  // byte order, where "B" sorts before "a".
  EXPECT_EQ(to_json(*scan).dump(),
            "{\"provider\":\"claude_code_local\",\"projects\":["
            "{\"projectKey\":\"-h-B\",\"label\":\"h-B\",\"sessionCount\":1,\"latestModifiedMs\":" + std::to_string(now - day) +
                ",\"expiringModifiedMs\":[]},"
                "{\"projectKey\":\"-h-a\",\"label\":\"h-a\",\"sessionCount\":1,\"latestModifiedMs\":" +
                std::to_string(now - day) +
                ",\"expiringModifiedMs\":[]},"
                "{\"projectKey\":\"-h-old\",\"label\":\"h-old\",\"sessionCount\":2,\"latestModifiedMs\":" +
                std::to_string(now - 20 * day) + ",\"expiringModifiedMs\":[" + std::to_string(now - 25 * day) +
                "]}],\"retentionDays\":30}");

  struct Case {
    const char* settings;
    uint64_t days;
  };
  // Only a positive whole number is taken from the settings. Zero, negatives, fractions, numbers
  // in quotes and broken JSON all fall back to 30 days, as does a missing file.
  for (auto [settings, days] : {Case{R"({"cleanupPeriodDays":7})", 7}, Case{R"({"cleanupPeriodDays":0})", 30},
                                Case{R"({"cleanupPeriodDays":-3})", 30}, Case{R"({"cleanupPeriodDays":7.5})", 30},
                                Case{R"({"cleanupPeriodDays":"7"})", 30}, Case{"not json", 30}}) {
    write_file(home / ".claude" / "settings.json", settings);
    EXPECT_EQ(claude_retention_days(home), days) << settings;
  }
  fs::remove(home / ".claude" / "settings.json");
  EXPECT_EQ(claude_retention_days(home), 30u);
  // Opening a FIFO for reading normally waits for a writer, so a settings path of that kind could
  // stall the scan for good. The lookup has to return the default instead.
  bool done = testing_support::finishes_beside_fifo(home / ".claude" / "settings.json",
                                                    [&] { EXPECT_EQ(claude_retention_days(home), 30u); });
  EXPECT_TRUE(done);

  // Without access nothing is listed.
  auto none = scan_local_ai_history(access(home, false), "claude_code_local", now);
  // For Claude Code, missing access gives an empty list and not an error.
  EXPECT_TRUE(none->projects.empty());
}

TEST(AiHistoryClaude, HarvestKeepsConversationText) {
  fs::path home = test_home();
  fs::path projects = home / ".claude" / "projects";
  // The summary is the one non-conversation line, and the broken text and the invalid UTF-8 are
  // the two unreadable ones. Blank lines, blank text and a user line without a message are skipped
  // uncounted. The human line has a string as its message, so its text comes from the outer
  // content. The final line has no newline and must still be read.
  write_file(projects / "P" / "main.jsonl",
             user_line("hello") +
                 R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"thinking"},{"type":"tool_use"},{"type":"text","text":"sure"}]}})"
                 "\n"
                 R"({"type":"summary","summary":"x"})" "\n\n  \n" R"({"type":"human","message":"plain","content":"own text"})"
                 "\n" R"({"type":"user","message":{"content":"   "}})" "\n" R"({"type":"user"})" "\n" "not json\n" "\xff\xfe\n"
                 R"({"type":"user","message":{"role":"user","content":"last"}})");
  // The log belongs to project P, the top folder, and not to the session folder S. It counts both
  // as a conversation and as a sidechain session, hence 2 and 1 below.
  write_file(projects / "P" / "S" / "subagents" / "A.jsonl", user_line("from agent"));
  write_file(projects / "Q" / "other.jsonl", user_line("not selected"));

  auto policy = access(home, true);
  auto r = harvest_local_ai_history(policy, "claude_code_local", {"P"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->conversation_count, 2u);
  EXPECT_EQ(r->sidechain_session_count, 1u);
  EXPECT_EQ(to_json(r->excluded).dump(),
            R"({"toolOutput":0,"toolInput":1,"thinking":1,"attachments":0,"nonConversationLines":1,"unreadableLines":2,"unreadableSessions":0})");
  const std::string staged = testing_support::read_text(r->staging_path);
  auto doc = json::parse(staged);
  ASSERT_TRUE(doc);
  // Written as text while the logs are read: exactly what the value writer
  // makes of the same document.
  EXPECT_EQ(staged, doc->dump());
  // The rows point into doc, so doc must outlive them. Looking sessions up by id keeps the test
  // free of any order between them.
  std::map<std::string, const json::Value*> rows;
  for (const auto& row : doc->find("sessions")->as_array()) rows[row.find("sessionId")->as_string()] = &row;
  ASSERT_EQ(rows.size(), 2u);
  // A role missing from the message is filled from the line's type, as for the assistant and human
  // lines. A parentUuid of null is kept as null, while an absent one stays absent.
  EXPECT_EQ(rows["main"]->dump(),
            R"({"relativePath":".claude/projects/P/main.jsonl","sessionId":"main","lines":[)"
            R"({"type":"user","uuid":"u","parentUuid":null,"message":{"role":"user","content":"hello"}},)"
            R"({"type":"assistant","uuid":"a","message":{"role":"assistant","content":[{"type":"text","text":"sure"}]}},)"
            R"({"type":"human","message":{"role":"human","content":"own text"}},)"
            R"({"type":"user","message":{"role":"user","content":"last"}}],"projectKey":"P"})");
  EXPECT_EQ(rows["A"]->find("projectKey")->as_string(), "P");
  EXPECT_TRUE(rows["A"]->find("isSidechain")->as_bool());
  EXPECT_EQ(doc->find("delivery")->dump(), R"({"sessions":2,"sidechainSessions":1})");

  // The sub-agent-only project is absent from the scan but harvestable.
  auto scan = scan_local_ai_history(policy, "claude_code_local", 0);
  for (const auto& p : scan->projects) EXPECT_NE(p.project_key, "S");

  // A selected session that vanished since the listing, and a FIFO.
  auto sessions = list_claude_code_sessions(home, claude_code_roots(home, policy));
  fs::remove(projects / "P" / "main.jsonl");
  testing::internal::CaptureStderr();
  auto after = collect_claude_code(home, sessions, {"P"}, policy);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(after);
  // One lost file is counted and logged, but the harvest still succeeds because the sub-agent log
  // can be read.
  EXPECT_EQ(after->excluded.unreadable_sessions, 1u);
  EXPECT_NE(err.find("[AiHistory] Claude jsonl " + (projects / "P" / "main.jsonl").string() + ": "), std::string::npos)
      << err;
  bool done = testing_support::finishes_beside_fifo(projects / "P" / "x.jsonl", [&] {
    auto with_fifo = harvest_local_ai_history(policy, "claude_code_local", {"P"});
    ASSERT_TRUE(with_fifo);
    // main.jsonl is already deleted and so no longer listed; the one unreadable session is the
    // FIFO.
    EXPECT_EQ(with_fifo->excluded.unreadable_sessions, 1u);
  });
  EXPECT_TRUE(done);
}

// Claude Code's staging document goes to its file while the logs are read:
// it still appears whole or not at all, and a failed harvest, even one that
// has written megabytes, keeps the earlier file and leaves no copy behind.
TEST(AiHistoryClaude, StagingAppearsWholeOrNotAtAll) {
  fs::path home = test_home();
  fs::path projects = home / ".claude" / "projects";
  // The w characters alone come to 4 x 1500 x 300 = 1.8 million bytes. The output has to pass two
  // writer chunks, or the failure further down would not strike after data has reached the disk.
  for (int s = 0; s < 4; ++s) {
    std::string lines;
    for (int i = 0; i < 1500; ++i) lines += user_line("line " + std::to_string(i) + " " + std::string(300, 'w'));
    write_file(projects / "P" / ("s" + std::to_string(s) + ".jsonl"), lines);
  }
  // Holds a readable log with nothing to keep, so choosing E fails after reading has begun and not
  // while sessions are being looked up.
  write_file(projects / "E" / "empty.jsonl", std::string(R"({"type":"summary","summary":"x"})") + "\n");
  auto policy = access(home, true);
  auto r = harvest_local_ai_history(policy, "claude_code_local", {"P"});
  ASSERT_TRUE(r) << r.error();
  const fs::path staging = r->staging_path;
  const std::string bytes = testing_support::read_text(staging);
  EXPECT_GT(bytes.size(), 2 * files::AtomicWriter::kChunk);
  auto doc = json::parse(bytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ(bytes, doc->dump());
  EXPECT_EQ(doc->find("sessions")->size(), 4u);
  auto no_copies = [&] {
    for (auto& e : fs::directory_iterator(staging.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".claude_code_local.json.tmp-")) << e.path();
  };
  no_copies();

  // A copy left by an import the program was ended in the middle of goes
  // with the next import, even one that then fails.
  write_file(staging.parent_path() / ".claude_code_local.json.tmp-0123456789ab", "{\"sessions\": [");
  EXPECT_EQ(harvest_local_ai_history(policy, "claude_code_local", {"E"}).error(),
            "Claude Code jsonl files contained no session lines.");
  EXPECT_EQ(testing_support::read_text(staging), bytes);
  no_copies();

  // A real write error part of the way in.
  Result<AiHistoryHarvestResult> limited = fail("");
  {
    // One and a half chunks leave room for the first chunk but not the second. The inner scope
    // ends the limit before the checks that follow.
    testing_support::FileSizeLimit limit(files::AtomicWriter::kChunk + files::AtomicWriter::kChunk / 2);
    limited = harvest_local_ai_history(policy, "claude_code_local", {"P", "E"});
  }
  ASSERT_FALSE(limited);
  // The result variable starts out as an error, so this exact message is what shows that the
  // harvest ran and hit the size limit.
  EXPECT_EQ(limited.error(), "write staging: File too large (os error 27)");
  EXPECT_EQ(testing_support::read_text(staging), bytes);
  no_copies();
}

TEST(AiHistoryClaude, TwentyFivePreviewsAreCutToTwenty) {
  fs::path home = test_home();
  for (int i = 0; i < 25; ++i) {
    fs::path p = home / ".claude" / "projects" / "P" / ("s" + std::to_string(i) + ".jsonl");
    write_file(p, user_line("hi"));
    // Times one second apart give a strict order, newest last: s24 gets 14:00:24. The twenty
    // newest are therefore s24 down to s5.
    set_mtime(p, 1772373600000 + uint64_t(i) * 1000);
  }
  auto r = harvest_local_ai_history(access(home, true), "claude_code_local", {"P"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->conversation_count, 25u);
  ASSERT_EQ(r->conversations.size(), 20u);
  EXPECT_EQ(r->conversations.front().stable_source_id, "claude_code_local:s24");
  EXPECT_EQ(r->conversations.back().stable_source_id, "claude_code_local:s5");
  EXPECT_EQ(r->conversations.front().updated_at, "2026-03-01T14:00:24+00:00");
  // The limit applies to the previews in the result alone; the staged document still holds the 25
  // sessions.
  auto doc = json::parse(testing_support::read_text(r->staging_path));
  EXPECT_EQ(doc->find("sessions")->size(), 25u);
  EXPECT_EQ(doc->find("delivery")->find("sessions")->as_u64(), 25u);
}

// --- Codex and the commands -----------------------------------------------------------

TEST(AiHistoryCodex, ScanAndHarvest) {
  fs::path home = test_home();
  fs::path sessions = home / ".codex" / "sessions" / "2026" / "03" / "01";
  // Rollouts 1 and 2 differ in host, owner and folder, yet both addresses end in "shop", so they
  // form the single project repo:shop with two sessions. Without a repository the key comes from
  // cwd, as for rollout 3.
  write_file(sessions / "rollout-1.jsonl", rollout("/w/one", R"(,"git":{"repository_url":"git@h:o/shop.git"})"));
  write_file(sessions / "rollout-2.jsonl", rollout("/w/two", R"(,"git":{"repository_url":"https://h/x/shop/"})"));
  write_file(sessions / "rollout-3.jsonl", rollout(home.string() + "/code/tool"));
  // A subagent source makes this a sidechain session: the scan leaves it out, but the key cwd:w-x
  // still harvests it.
  write_file(sessions / "rollout-4.jsonl", rollout("/w/x", R"(,"source":{"subagent":{}})"));
  // With no header there is no folder to group by, so the file lands in cwd:unknown.
  write_file(sessions / "rollout-5.jsonl", "not a header\n");
  // The prefix is matched by case, so this file appears in no project.
  write_file(sessions / "Rollout-6.jsonl", rollout("/w/six"));
  set_mtime(sessions / "rollout-1.jsonl", 1772373600000);
  set_mtime(sessions / "rollout-2.jsonl", 1772373600000);

  // Granting the .codex folder is enough; full disk access stays off for this test.
  auto policy = access(home, false, {home / ".codex"});
  auto scan = scan_local_ai_history(policy, "codex_local", 0);
  ASSERT_TRUE(scan) << scan.error();
  std::map<std::string, std::pair<std::string, uint64_t>> projects;
  for (const auto& p : scan->projects) projects[p.project_key] = {p.label, p.session_count};
  EXPECT_EQ(projects, (std::map<std::string, std::pair<std::string, uint64_t>>{
                          {"repo:shop", {"shop", 2}}, {"cwd:" + encode_path_key(home) + "-code-tool", {"tool", 1}},
                          {"cwd:unknown", {"Unknown project", 1}}}));
  EXPECT_TRUE(to_json(*scan).find("retentionDays")->is_null());

  // Keys are trimmed, sorted and stripped of repeats before use. The key "b" matches nothing,
  // which does no harm while others match: rollouts 1, 2 and 4 give the three conversations.
  auto r = harvest_local_ai_history(policy, "codex_local", {" b ", "repo:shop", "cwd:w-x", "repo:shop"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->project_keys, (std::vector<std::string>{"b", "cwd:w-x", "repo:shop"}));
  EXPECT_EQ(r->conversation_count, 3u);
  EXPECT_EQ(r->sidechain_session_count, 1u);
  EXPECT_EQ(r->conversations[0].turn_count, 1u);
  fs::path staging = r->staging_path;
  EXPECT_EQ(staging, *file_io::staging_dir() / "codex_local.json");
  EXPECT_EQ(testing_support::file_mode(staging), 0600u);
  std::string bytes = testing_support::read_text(staging);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  auto doc = json::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& m : doc->as_object()) keys.push_back(m.key);
  // The order of the members is part of the format, and the sessions sit under codexSessions here,
  // where Claude Code uses sessions.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "provider", "truncated", "projectKeys", "codexSessions", "excluded",
                                            "delivery"}));

  // Without access to the sessions folder.
  auto refused = harvest_local_ai_history(access(home, false, {home / ".claude"}), "codex_local", {"repo:shop"});
  EXPECT_EQ(refused.error(), "Grant Full Disk Access or choose the ~/.codex folder, then import again.");
  EXPECT_EQ(harvest_local_ai_history(policy, "codex_local", {"nothing"}).error(),
            "No Codex sessions found in the selected projects.");
  // The project exists this time, but its one file has no messages, so the error differs from that
  // of a key matching nothing.
  EXPECT_EQ(harvest_local_ai_history(policy, "codex_local", {"cwd:unknown"}).error(),
            "Codex rollouts in the selected projects had no messages.");
  // A failed harvest keeps the earlier staging file.
  EXPECT_EQ(testing_support::read_text(staging), bytes);
}

TEST(AiHistoryCommands, ChecksInOrder) {
  file_io::FileIoPolicy no_home;
  auto home = access(test_home(), true);
  struct Case {
    const file_io::FileIoPolicy* policy;
    const char* provider;
    std::vector<std::string> keys;
    const char* error;
  };
  // The first row breaks three rules and must report just the first: keys that are blank after
  // trimming, then the home folder, then the provider name. Provider names are matched by case.
  // Moving a check changes which message the user sees.
  const Case cases[] = {
      {&no_home, "nope", {"", " "}, "Choose at least one project to read."},
      {&no_home, "nope", {"a"}, "Could not resolve home directory"},
      {&home, "Claude_code_local", {"a"}, "Unsupported local AI-history provider: Claude_code_local"},
      {&home, "claude_code_local", {"a"}, "No Claude Code sessions found in the selected projects."},
      {&home, "cursor_local", {"a"}, "No Cursor conversations found in the selected projects."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harvest_local_ai_history(*c.policy, c.provider, c.keys).error(), c.error) << c.provider;
  EXPECT_EQ(scan_local_ai_history(no_home, "nope", 0).error(), "Could not resolve home directory");
  EXPECT_EQ(scan_local_ai_history(home, "codex", 0).error(), "Unsupported local AI-history provider: codex");
  // A known provider with no logs on disk gives an empty list, not an error.
  auto empty = scan_local_ai_history(home, "codex_local", 0);
  EXPECT_EQ(to_json(*empty).dump(), R"({"provider":"codex_local","projects":[],"retentionDays":null})");
}

TEST(AiHistoryCommands, ServedThroughTheBridge) {
  write_file(test_home() / ".claude" / "projects" / "P" / "s.jsonl", user_line("hi"));
  testing_support::HeadlessSession session;
  // This must come before the roots are enabled: the log is already on disk, so the refusal shows
  // that a new session has no access to it. Claude Code reports this as no sessions found, unlike
  // Codex, which asks for access.
  json::Value refused = session.call("harvest_local_ai_history",
                                     json::obj({{"provider", "claude_code_local"}, {"projectKeys", json::arr({"P"})}}));
  EXPECT_EQ(refused.find("error")->as_string(), "No Claude Code sessions found in the selected projects.") << refused.dump();
  // The same harvest call succeeds once this command has run. Replies carry their result under
  // "ok" and a failure under "error".
  ASSERT_TRUE(session.call("enable_builtin_ai_history_roots").find("ok"));
  json::Value scan = session.call("scan_local_ai_history", json::obj({{"provider", "claude_code_local"}}));
  EXPECT_EQ(scan.find("ok")->find("projects")->as_array().at(0).find("projectKey")->as_string(), "P") << scan.dump();
  json::Value harvested = session.call("harvest_local_ai_history",
                                       json::obj({{"provider", "claude_code_local"}, {"projectKeys", json::arr({"P"})}}));
  EXPECT_EQ(harvested.find("ok")->find("conversationCount")->as_u64(), 1u) << harvested.dump();
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
