/*
 * Checks the reading side of the harvest: turning single log lines into usage events, reading
 * files piece by piece, and choosing which files to read. The line tests apply text to an entry
 * whose path need not exist and inspect the events collected there. The file tests create real
 * logs and call the reader repeatedly on one entry, whose offset and events carry over between
 * calls. The rest covers discovery, ordering with its cap, and how grants turn into scan roots.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "usage_logs.hpp"

namespace ambient_usage_read_test {
namespace {

using namespace ambient_usage;
using namespace usage_logs;
using usage_logs::write_file;
using testing_support::test_home;

CachedFile entry_for(Provider provider) { return fresh_entry("/logs/x.jsonl", provider); }

// This is a view of the entry, not a copy. Applying another line may grow the vector and
// invalidate references to its elements, so take those only after the last line.
const std::vector<UsageEvent>& events(const CachedFile& e) { return e.session.events; }

TEST(UsageLines, ClaudeRepeatedMessageMergesToMaxima) {
  CachedFile e = entry_for(Provider::Claude);
  // Three lines share message id and request, so they merge field by field: input is max(10, 7,
  // 12) = 12 and output max(5, 50) = 50. Adding them up would count the same message several
  // times.
  apply_line(e, claude({.ms = at(1), .id = "m1", .input = 10, .output = 5, .cache_read = 100, .tools = tool("Read")}));
  apply_line(e, claude({.ms = at(1.1), .id = "m1", .input = 7, .output = 50, .creation_5m = 20, .tools = tool("Bash")}));
  apply_line(e, claude({.ms = at(1.2), .id = "m1", .input = 12, .creation_1h = 4, .model = "other"}));
  // Another request id is another message.
  apply_line(e, claude({.ms = at(2), .id = "m1", .request = "req2", .input = 1}));
  ASSERT_EQ(events(e).size(), 2u);
  const UsageEvent& first = events(e)[0];
  EXPECT_EQ(first.input_tokens, 12);
  EXPECT_EQ(first.output_tokens, 50);
  EXPECT_EQ(first.cache_read_tokens, 100);
  EXPECT_EQ(first.cache_creation_5m_tokens, 20);
  EXPECT_EQ(first.cache_creation_1h_tokens, 4);
  // Time and model stay those of the first line, although later lines bring a later time and
  // another model.
  EXPECT_EQ(first.timestamp_ms, at(1));
  ASSERT_TRUE(first.model);
  EXPECT_EQ(*first.model, "claude-x");
  // Tool calls are collected from the repeats instead of being replaced. Read counts as
  // mechanical, Bash without a command does not.
  ASSERT_EQ(first.tool_calls.size(), 2u);
  EXPECT_TRUE(first.tool_calls[0].mechanical);
  EXPECT_FALSE(first.tool_calls[1].mechanical);
  EXPECT_NE(events(e)[1].message_key, first.message_key);
}

TEST(UsageLines, ClaudeLineShapes) {
  CachedFile e = entry_for(Provider::Claude);
  // Nothing to count: dropped, and its key is not remembered.
  apply_line(e, claude({.ms = at(1), .id = "empty"}));
  // Had the dropped line left its key behind, this one could be taken for a repeat; it must become
  // an event of its own.
  apply_line(e, claude({.ms = at(1), .id = "empty", .output = 3}));
  ASSERT_EQ(events(e).size(), 1u);
  EXPECT_EQ(events(e)[0].output_tokens, 3);
  // Synthetic model, effort max, no id; equal model names share one text.
  apply_line(e, claude({.ms = at(2), .output = 1, .model = "<synthetic>", .effort = "MAX"}));
  apply_line(e, claude({.ms = at(3), .output = 1}));
  ASSERT_EQ(events(e).size(), 3u);
  EXPECT_FALSE(events(e)[1].model);
  EXPECT_TRUE(events(e)[1].effort_max);
  EXPECT_FALSE(events(e)[1].message_key);
  // Comparing the pointers, not the texts, shows that the two events share one string.
  EXPECT_EQ(events(e)[2].model.get(), events(e)[0].model.get());
  // A cache_creation object wins over the flat count; without it the flat
  // count is all 5-minute tokens.
  apply_line(e, R"({"type":"assistant","timestamp":"2026-12-10T05:00:00Z","message":{"usage":{"cache_creation_input_tokens":9,"input_tokens":-4}}})"
                "\n");
  ASSERT_EQ(events(e).size(), 4u);
  EXPECT_EQ(events(e)[3].cache_creation_5m_tokens, 9);
  // The line says -4; negative counts become zero and so cannot lower a sum.
  EXPECT_EQ(events(e)[3].input_tokens, 0);
  // Items that are not tool calls.
  apply_line(e, claude({.ms = at(6), .output = 1,
                        .tools = R"(,{"type":"tool_use ","name":"Read"},{"type":7,"name":"Read"},{"type":"tool_use"})"}));
  EXPECT_TRUE(events(e).back().tool_calls.empty());
  // Compaction, with and without a usable preTokens.
  apply_line(e, claude_compaction(at(7), "170000"));
  // A fractional preTokens is no usable count, yet the compaction is still recorded, because other
  // rules depend on knowing that it happened.
  apply_line(e, claude_compaction(at(7), "1.5"));
  ASSERT_TRUE(events(e).back().compaction);
  EXPECT_EQ(events(e)[events(e).size() - 2].pre_compaction_tokens, 170000);
  EXPECT_FALSE(events(e).back().pre_compaction_tokens);
  // Lines the rules ignore: malformed, other types, no timestamp, no usage.
  size_t before = events(e).size();
  for (std::string_view line : {R"({"type":"assistant","usage": )", R"({"type":"user","timestamp":1,"usage":{}})",
                                R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})",
                                R"({"type":"system","subtype":"note","timestamp":1,"usage":1})"})
    apply_line(e, line);
  EXPECT_EQ(events(e).size(), before);
}

TEST(UsageLines, Timestamps) {
  struct Case {
    std::string stamp;
    std::optional<int64_t> ms;
  };
  // Integers are read as seconds or milliseconds by size: 1765324800 and 10000000000 are
  // multiplied by 1000, 1765324800123 is kept. Fractions, numbers beyond the signed range, plain
  // words and the far-future date are refused. The payload's time is used only when the record has
  // no timestamp key; a null there blocks it.
  const Case cases[] = {
      {R"("timestamp":"2026-12-10T01:00:00.250+01:00")", at(0) + 250},
      {R"("timestamp":1765324800)", 1765324800000},
      {R"("timestamp":1765324800123)", 1765324800123},
      {R"("timestamp":10000000000)", 10000000000000},
      {R"("payload":{"timestamp":"2026-12-10T00:00:00Z"})", at(0)},
      {R"("timestamp":1765324800.5)", std::nullopt},
      {R"("timestamp":18446744073709551615)", std::nullopt},
      {R"("timestamp":"yesterday")", std::nullopt},
      {R"("timestamp":"2611-07-05T13:52:51Z")", std::nullopt},
      {R"("timestamp":null,"payload":{"timestamp":"2026-12-10T00:00:00Z"})", std::nullopt},
  };
  for (const auto& c : cases) {
    CachedFile e = entry_for(Provider::Claude);
    apply_line(e, R"({"type":"assistant",)" + c.stamp + R"(,"message":{"usage":{"output_tokens":1}}})" + "\n");
    // Without a usable time the line has no hour to belong to, so the whole event is dropped
    // despite its valid usage.
    if (!c.ms) {
      EXPECT_TRUE(events(e).empty()) << c.stamp;
      continue;
    }
    ASSERT_EQ(events(e).size(), 1u) << c.stamp;
    EXPECT_EQ(events(e)[0].timestamp_ms, *c.ms) << c.stamp;
  }
}

TEST(UsageLines, CodexTokenCountNestingsAndTotals) {
  CachedFile e = entry_for(Provider::Codex);
  std::string ts = R"("timestamp":"2026-12-10T01:00:00Z")";
  auto info = [](int in, int cached, int out) {
    // Doubled braces are literal braces to fmt; the three single pairs take the numbers.
    return fmt::format(R"("info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}})",
                       in, cached, out);
  };
  // Neither of these lines makes an event. The model, the effort and the tool call wait in the
  // entry until the next token count picks them up.
  apply_line(e, codex_turn_context(at(1), "gpt-x", "Max"));
  apply_line(e, codex_call(at(1), "shell", "ls"));
  // The record itself, the payload, and the payload's own payload.
  apply_line(e, "{" + ts + R"(,"type":"token_count",)" + info(100, 40, 10) + "}\n");
  apply_line(e, "{" + ts + R"(,"type":"event_msg","payload":{"type":"token_count",)" + info(300, 60, 30) + "}}\n");
  apply_line(e, "{" + ts + R"(,"type":"x","payload":{"type":"event_msg","payload":{"type":"token_count",)" +
                    info(300, 60, 30) + "}}}\n");  // the same total again: no tokens
  // The totals run cumulatively, so a drop from 300 to 50 cannot be a difference; it is taken as a
  // new count starting at zero.
  apply_line(e, "{" + ts + R"(,"type":"token_count",)" + info(50, 0, 5) + "}\n");  // a reset counts whole
  ASSERT_EQ(events(e).size(), 3u);
  EXPECT_EQ(events(e)[0].input_tokens, 100);
  EXPECT_EQ(events(e)[0].cache_read_tokens, 40);
  EXPECT_EQ(events(e)[0].output_tokens, 10);
  ASSERT_EQ(events(e)[0].tool_calls.size(), 1u);
  EXPECT_TRUE(events(e)[0].effort_max);
  EXPECT_EQ(*events(e)[0].model, "gpt-x");
  // The differences from the previous totals: 300 - 100 input, 60 - 40 cached and 30 - 10 output.
  EXPECT_EQ(events(e)[1].input_tokens, 200);
  EXPECT_EQ(events(e)[1].cache_read_tokens, 20);
  EXPECT_EQ(events(e)[1].output_tokens, 20);
  // The waiting call went to the first event and must not be handed out twice.
  EXPECT_TRUE(events(e)[1].tool_calls.empty());
  EXPECT_EQ(events(e)[2].input_tokens, 50);
  EXPECT_EQ(events(e)[2].output_tokens, 5);
  // last_token_usage is the turn itself; cache read never exceeds input.
  apply_line(e, codex_tokens(at(2), 900, 800, 90, 70, 95, 7));
  EXPECT_EQ(events(e).back().input_tokens, 70);
  EXPECT_EQ(events(e).back().cache_read_tokens, 70);
  EXPECT_EQ(events(e).back().model_context_window, 258400);
  // A compaction carries the last context and the window.
  apply_line(e, codex_compaction(at(3)));
  EXPECT_TRUE(events(e).back().compaction);
  // The compaction line itself brings no size here, so the input of the turn before it, 70, stands
  // in as the context.
  EXPECT_EQ(events(e).back().pre_compaction_tokens, 70);
  EXPECT_EQ(events(e).back().model_context_window, 258400);
}

TEST(UsageLines, CodexRateLimits) {
  struct Case {
    std::string limits;
    std::optional<std::pair<double, int64_t>> session, weekly;
  };
  auto w = [](double p, int64_t m) { return std::optional(std::pair(p, m)); };
  // The window length, not the name primary or secondary, decides where a limit goes: 300 and 1440
  // minutes are session windows, 10080 and 44640 weekly ones. Two windows of the same kind leave
  // the higher percentage, so 55 beats 30, and at equal 30% the 300-minute one stays. 140% is cut
  // to 100, and both key spellings work. Lengths of 0 and 44641 are out of range, and a percentage
  // given as text is refused.
  const Case cases[] = {
      {R"({"primary":{"used_percent":12.5,"window_minutes":300},"secondary":{"used_percent":40,"window_minutes":10080}})",
       w(12.5, 300), w(40, 10080)},
      {R"({"primary":{"used_percent":30,"window_minutes":300},"secondary":{"used_percent":55,"window_minutes":1440}})",
       w(55, 1440), std::nullopt},
      {R"({"primary":{"used_percent":30,"window_minutes":300},"secondary":{"used_percent":30,"window_minutes":60}})",
       w(30, 300), std::nullopt},
      {R"({"primary":{"usedPercent":140,"window_minutes":60}})", w(100, 60), std::nullopt},
      {R"({"primary":{"used_percent":5,"window_minutes":0},"secondary":{"used_percent":5,"window_minutes":44641}})",
       std::nullopt, std::nullopt},
      {R"({"primary":{"used_percent":"5","window_minutes":60},"secondary":{"used_percent":5,"window_minutes":44640}})",
       std::nullopt, w(5, 44640)},
  };
  for (const auto& c : cases) {
    CachedFile e = entry_for(Provider::Codex);
    apply_line(e, codex_limits_only(at(1), c.limits));
    // A line with neither usage nor a valid window leaves no event behind.
    if (!c.session && !c.weekly) {
      EXPECT_TRUE(events(e).empty()) << c.limits;
      continue;
    }
    ASSERT_EQ(events(e).size(), 1u) << c.limits;
    const UsageEvent& ev = events(e)[0];
    // Limits alone make an event, but one without usage, so that it does not pass for a turn.
    EXPECT_FALSE(ev.has_usage());
    auto pair_of = [](const std::optional<RateWindow>& r) {
      return r ? std::optional(std::pair(r->used_percent, r->window_minutes)) : std::nullopt;
    };
    EXPECT_EQ(pair_of(ev.session_window), c.session) << c.limits;
    EXPECT_EQ(pair_of(ev.weekly_window), c.weekly) << c.limits;
  }
}

// --- Files -------------------------------------------------------------------

TEST(UsageFiles, IncrementalReadsLeaveAnUnfinishedLine) {
  fs::path log = claude_log(test_home(), "p", "s1");
  std::string one = claude({.ms = at(1), .id = "a", .output = 1});
  std::string two = claude({.ms = at(2), .id = "b", .output = 2});
  // The second message stops after 30 bytes, as happens when a log is read while it is being
  // written.
  write_file(log, one + two.substr(0, 30));
  CachedFile e = fresh_entry(log, Provider::Claude);
  ASSERT_TRUE(read_appended(log, e));
  EXPECT_EQ(events(e).size(), 1u);
  // The offset stops at the end of the last complete line, not at the end of the file. Moving past
  // the 30 bytes would lose the start of the second message for good.
  EXPECT_EQ(e.offset, one.size());
  write_file(log, two.substr(30), true);
  // The same entry goes on from its offset, so the first message is not read a second time.
  ASSERT_TRUE(read_appended(log, e));
  ASSERT_EQ(events(e).size(), 2u);
  EXPECT_EQ(events(e)[1].output_tokens, 2);
  EXPECT_EQ(e.offset, one.size() + two.size());
}

TEST(UsageFiles, OversizeLineIsSkippedAndTheRestRead) {
  fs::path log = claude_log(test_home(), "p", "big");
  // The 20 MiB filler pushes this line over the limit; it sits between two normal lines to show
  // that reading finds the next line start again.
  std::string big = R"({"type":"assistant","usage":")" + std::string(20 << 20, 'x') + "\"}\n";
  write_file(log, claude({.ms = at(1), .output = 1}) + big + claude({.ms = at(2), .output = 2}));
  CachedFile e = fresh_entry(log, Provider::Claude);
  ASSERT_TRUE(read_appended(log, e));
  EXPECT_TRUE(e.oversize_line_seen);
  ASSERT_EQ(events(e).size(), 2u);
  EXPECT_EQ(events(e)[1].output_tokens, 2);
  // The skipped line counts as consumed, otherwise each later read would run into it again.
  EXPECT_EQ(e.offset, fs::file_size(log));

  // Exactly at the limit (with its newline) is still read.
  fs::path edge = claude_log(test_home(), "p", "edge");
  std::string head = R"({"type":"assistant","timestamp":1765324800,"message":{"usage":{"output_tokens":3}},"pad":")";
  // The 3 taken off are the closing quote, the brace and the newline, which brings the line to
  // exactly the limit.
  std::string line = head + std::string(kLineLimit - head.size() - 3, 'y') + "\"}\n";
  ASSERT_EQ(line.size(), kLineLimit);
  write_file(edge, line);
  CachedFile f = fresh_entry(edge, Provider::Claude);
  ASSERT_TRUE(read_appended(edge, f));
  EXPECT_FALSE(f.oversize_line_seen);
  EXPECT_EQ(events(f).size(), 1u);
}

TEST(UsageFiles, AReplacedLogIsReadFromTheStart) {
  fs::path log = claude_log(test_home(), "p", "r");
  write_file(log, claude({.ms = at(1), .id = "a", .output = 1}) + claude({.ms = at(1), .id = "b", .output = 1}));
  CachedFile e = fresh_entry(log, Provider::Claude);
  ASSERT_TRUE(read_appended(log, e));
  ASSERT_EQ(events(e).size(), 2u);
  // Another file under the same name, larger than the old offset.
  fs::path tmp = log.parent_path() / "next";
  write_file(tmp, claude({.ms = at(5), .id = "c", .output = 7}) + claude({.ms = at(5), .id = "d", .output = 8}) +
                      claude({.ms = at(5), .id = "e", .output = 9}));
  // The rename puts a different file under the same path. As it is larger than the old offset, its
  // size alone would look like normal growth.
  fs::rename(tmp, log);
  ASSERT_TRUE(read_appended(log, e));
  ASSERT_EQ(events(e).size(), 3u);
  // Three events could also come from two old ones plus the third new line, so the output of 7 in
  // front is what proves that the read began anew and dropped the old events.
  EXPECT_EQ(events(e)[0].output_tokens, 7);
}

TEST(UsageFiles, DiscoveryRules) {
  fs::path home = test_home();
  fs::path projects = home / ".claude" / "projects";
  std::string line = claude({.ms = at(1), .output = 1});
  write_file(projects / "p" / "main.jsonl", line);
  write_file(projects / "p" / "main" / "subagents" / "agent-1.jsonl", line);
  write_file(projects / "p" / "notes.json", line);
  fs::path deep = projects;
  // Builds d0 to d7, eight directories below the root. A log in the eighth is still found, one in
  // d8 below it is not.
  for (int i = 0; i < 8; ++i) deep /= "d" + std::to_string(i);
  write_file(deep / "at-eight.jsonl", line);
  write_file(deep / "d8" / "at-nine.jsonl", line);
  // Links are passed over, whether to a file or to a directory. The file behind the first is found
  // under its real name; hidden.jsonl is reachable only through the second and must stay out.
  fs::create_symlink(projects / "p" / "main.jsonl", projects / "p" / "link.jsonl");
  fs::create_directories(home / "elsewhere");
  write_file(home / "elsewhere" / "hidden.jsonl", line);
  fs::create_directory_symlink(home / "elsewhere", projects / "linked-dir");
  write_file(projects / "p" / "old.jsonl", line);
  // Leaves the access time alone and sets the modification time to 1000 s, before the limit of
  // 2,000,000 ms passed to the discovery below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (projects / "p" / "old.jsonl").c_str(), times, 0), 0);
  write_file(codex_log(home, "a"), codex_tokens(at(1), 1, 0, 1, 1, 0, 1));
  // For Codex the .jsonl ending is not enough: this name lacks the rollout- start that the other
  // log has.
  write_file(home / ".codex" / "sessions" / "other.jsonl", codex_tokens(at(1), 1, 0, 1, 1, 0, 1));

  std::vector<Candidate> found;
  collect_candidates(Provider::Claude, projects, 0, 2000 * 1000, found);
  collect_candidates(Provider::Codex, home / ".codex" / "sessions", 0, 2000 * 1000, found);
  std::set<std::string> names;
  for (const auto& c : found) names.insert(c.path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"main.jsonl", "agent-1.jsonl", "at-eight.jsonl", "rollout-a.jsonl"}));

  // A Claude log under subagents takes the name of the directory above it, which ties it to its
  // parent session. Codex has no such rule and uses the file's own name.
  EXPECT_EQ(fresh_entry(projects / "p" / "main" / "subagents" / "agent-1.jsonl", Provider::Claude).session.session_key,
            "main");
  EXPECT_EQ(fresh_entry(home / "x" / "subagents" / "agent-1.jsonl", Provider::Codex).session.session_key, "agent-1");
  // The byte 0xff never occurs in valid UTF-8, so the name cannot serve as a key and a fixed one
  // takes its place.
  EXPECT_EQ(fresh_entry(home / std::string("\xff.jsonl"), Provider::Claude).session.session_key, "session");
}

TEST(UsageFiles, NewestTwoThousandPerRoot) {
  std::vector<Candidate> candidates;
  for (int i = 0; i < 2500; ++i)
    candidates.push_back({fmt::format("/r/{:04}.jsonl", i), FileTime{1000 + i, 0}, 1, Provider::Claude});
  candidates.push_back({"/r/unknown.jsonl", std::nullopt, 1, Provider::Claude});
  candidates.push_back({"/r/0007.jsonl", FileTime{1007, 0}, 1, Provider::Claude});  // listed twice
  // True reports that files were left out. Newest first, the 2000 kept run from 2499 down to 0500;
  // the file of unknown age ranks last and is cut with the oldest.
  EXPECT_TRUE(order_and_cap(candidates));
  ASSERT_EQ(candidates.size(), 2000u);
  EXPECT_EQ(candidates.front().path, "/r/2499.jsonl");
  EXPECT_EQ(candidates.back().path, "/r/0500.jsonl");

  std::vector<Candidate> few = {{"/r/b", std::nullopt, 1, Provider::Claude},
                                {"/r/a", std::nullopt, 1, Provider::Claude},
                                {"/r/c", FileTime{5, 1}, 1, Provider::Claude},
                                {"/r/d", FileTime{5, 2}, 1, Provider::Claude}};
  EXPECT_FALSE(order_and_cap(few));
  std::vector<std::string> order;
  for (const auto& c : few) order.push_back(c.path);
  // Equal seconds are decided by the nanoseconds, so d comes before c. Files without a time come
  // last and are ordered by path, which keeps the result independent of the listing order.
  EXPECT_EQ(order, (std::vector<std::string>{"/r/d", "/r/c", "/r/a", "/r/b"}));
}

TEST(UsageFiles, ScanRootsFollowTheGrants) {
  // The expected paths are compared as text, so links in the test home's own path are resolved
  // first.
  fs::path home = fs::canonical(test_home());
  fs::create_directories(home / ".claude" / "projects" / "p");
  fs::create_directories(home / ".codex" / "sessions");
  auto roots_of = [](const file_io::FileIoPolicy& policy) {
    std::vector<std::pair<Provider, std::string>> out;
    for (const auto& r : scan_roots(policy)) out.emplace_back(r.provider, r.path.string());
    return out;
  };
  file_io::FileIoPolicy policy = full_access(home);
  using V = std::vector<std::pair<Provider, std::string>>;
  std::string claude_root = (home / ".claude" / "projects").string();
  std::string codex_root = (home / ".codex" / "sessions").string();
  EXPECT_EQ(roots_of(policy), (V{{Provider::Claude, claude_root}, {Provider::Codex, codex_root}}));
  policy.full_disk_access = false;
  EXPECT_EQ(roots_of(policy), V{});
  // A grant above a scan root opens that root only: the result is sessions, not the whole .codex
  // folder.
  policy.granted_directories = {home / ".codex"};
  EXPECT_EQ(roots_of(policy), (V{{Provider::Codex, codex_root}}));
  // An unrelated grant yields nothing, one inside a root yields just that folder, and one on the
  // home yields both roots. The folder p stays listed although the Claude root covers it, so the
  // same file can be reached through two roots.
  policy.granted_directories = {home / "unrelated", home / ".claude" / "projects" / "p", home};
  EXPECT_EQ(roots_of(policy), (V{{Provider::Claude, claude_root + "/p"},
                                 {Provider::Claude, claude_root},
                                 {Provider::Codex, codex_root}}));
  // The roots are derived from the home directory, so without one even existing grants give
  // nothing to scan.
  policy.home_dir.reset();
  EXPECT_EQ(roots_of(policy), V{});
}

}  // namespace
}  // namespace ambient_usage_read_test
