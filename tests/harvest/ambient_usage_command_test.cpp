/*
 * Runs the harvest command through a headless session against one Claude and one Codex log and
 * checks that the answer follows the user's grants: nothing before a grant, both providers once
 * the built-in roots are enabled, Codex alone when only its folder is granted. The first session
 * ends before the grants file is rewritten, and a second one then works from the new grants.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"
#include "usage_logs.hpp"

namespace {

using namespace usage_logs;
using testing_support::HeadlessSession;
using testing_support::test_home;

// The command call passes no time, so the logs are stamped against the real clock, 3,600,000 ms
// back, to fall in a recent hour.
int64_t an_hour_ago() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count() - 3600000;
}

std::set<std::string> providers_of(const json::Value& answer) {
  std::set<std::string> out;
  for (const auto& b : answer.find("ok")->find("buckets")->as_array()) out.insert(b.find("provider")->as_string());
  return out;
}

void write_both_logs() {
  int64_t t = an_hour_ago();
  write_file(claude_log(test_home(), "p", "s"), claude({.ms = t, .id = "m", .output = 3}));
  write_file(codex_log(test_home(), "a"), codex_tokens(t, 10, 0, 1, 10, 0, 1));
}

TEST(UsageCommand, ReadsOnlyWhatTheUserAllowed) {
  write_both_logs();
  {
    HeadlessSession session;
    json::Value none = session.call("harvest_ambient_usage");
    ASSERT_TRUE(none.find("ok")) << none.dump();
    EXPECT_EQ(none.find("ok")->dump(), R"({"buckets":[],"truncated":false,"filesScanned":0,"filesSkipped":0})");
    ASSERT_TRUE(session.call("enable_builtin_ai_history_roots").find("ok"));
    json::Value both = session.call("harvest_ambient_usage");
    EXPECT_EQ(providers_of(both), (std::set<std::string>{"claude", "codex"}));
    EXPECT_EQ(both.find("ok")->find("filesScanned")->as_u64(), 2u);
    EXPECT_EQ(session.finish(), 0);
  }
  // A grant of the Codex folder alone.
  json::Value dirs = json::Value::array();
  dirs.push((test_home() / ".codex").string());
  // Setting allowBuiltinRoots to false withdraws what the first session enabled, leaving the
  // directory list as the only grant.
  ASSERT_TRUE(files::write_atomic(*files::app_data_dir() / "file-io-grants.json",
                                  json::obj({{"directories", std::move(dirs)}, {"allowBuiltinRoots", false}}).dump()));
  HeadlessSession session;
  json::Value codex = session.call("harvest_ambient_usage");
  EXPECT_EQ(providers_of(codex), std::set<std::string>{"codex"}) << codex.dump();
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
