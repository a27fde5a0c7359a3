#include "capture/perf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/application.hpp"
#include "framework/invoke.hpp"
#include "framework/model_backend.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

framework::App make_app() {
  framework::Builder b;
  return std::move(*b.build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
}

std::vector<json::Value> log_lines() {
  perf::wait_for_log_writes();
  std::vector<json::Value> out;
  auto text = files::read_file(*files::log_dir() / perf::kLogFile);
  if (!text) return out;
  for (auto line : text::split(*text, '\n'))
    if (!line.empty()) out.push_back(*json::parse(line));
  return out;
}

// The module's state is the process's: each test starts it afresh, as a
// program would, whatever tests of this process built applications before.
struct Perf : testing::Test {
  void SetUp() override { perf::reset_for_tests(); }
};

TEST_F(Perf, MarkNames) {
  for (std::string ok : {std::string("setup:start"), std::string("aux-windows-deferred"), std::string("a"), std::string(96, 'x'), std::string("a_1-b:2")})
    EXPECT_TRUE(perf::is_valid_mark_name(ok)) << ok;
  for (std::string bad : {std::string(), std::string(97, 'x'), std::string("Setup"), std::string("a b"),
                          std::string("a.b"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(perf::is_valid_mark_name(bad)) << bad;
}

// The marks count from the start of the process, not from the call: here a
// fresh process that waited a while before it started the clock.
TEST(PerfDeathTest, MarksCountFromTheStartOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::this_thread::sleep_for(300ms);
        perf::boot_start();
        perf::mark("run:start");
        auto marks = perf::snapshot();
        std::fprintf(stderr, "at %.1f ms\n", marks.empty() ? -1.0 : marks[0].at_ms);
        std::_Exit(marks.size() == 1 && marks[0].at_ms >= 300 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "at [0-9.]+ ms");
}

// One process-wide state: the scenarios run in order within one test.
TEST_F(Perf, MarksWaitForTheAppThenFlowToTheLog) {
  auto& clock = testing_support::lasting_manual_clock();  // the detection loop of an earlier test may read it
  clock.set(timeutil::SystemTime(std::chrono::seconds(1'797'187'044)));
  timeutil::set_clock(&clock);
  perf::mark("run:start");  // before boot_start: measured as 0
  perf::boot_start(2ms);    // the process started 2 ms before
  clock.advance(3ms);
  perf::mark("static-assets-installed");
  perf::mark("Invalid Name");
  EXPECT_TRUE(log_lines().empty());  // no app yet: nothing is written

  auto app = make_app();
  perf::init_app(app.handle());
  perf::init_app(app.handle());  // a second call writes nothing more
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].dump(),
      R"({"epochMs":1797187044003,"kind":"boot_mark","source":"native","window":null,"name":"run:start","atMs":0.0,"jsNowMs":null})");
  EXPECT_EQ(lines[1].find("atMs")->dump(), "5.0");
  EXPECT_EQ(lines[0].find("epochMs")->dump(), lines[1].find("epochMs")->dump());

  ASSERT_TRUE(perf::perf_mark("main", "ui-ready", 12.5));
  ASSERT_TRUE(perf::perf_mark("capture", "ui-ready-2", std::nullopt));
  EXPECT_EQ(perf::perf_mark("main", "Bad", std::nullopt).error(), "invalid mark name");
  auto marks = perf::boot_marks_json();
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks.as_array()[2].dump(), R"({"source":"native","window":"main","name":"first-js-mark","atMs":5.0,"jsNowMs":12.5})");
  EXPECT_EQ(marks.as_array()[3].dump(), R"({"source":"js","window":"main","name":"ui-ready","atMs":5.0,"jsNowMs":12.5})");
  EXPECT_EQ(marks.as_array()[4].dump(), R"({"source":"js","window":"capture","name":"ui-ready-2","atMs":5.0})");
  EXPECT_EQ(log_lines().size(), 5u);

  // Capacity: native marks are dropped silently, web marks refused.
  while (perf::snapshot().size() < perf::kMaxMarks) perf::mark("filler");
  perf::mark("dropped");
  EXPECT_EQ(perf::snapshot().size(), perf::kMaxMarks);
  EXPECT_EQ(perf::perf_mark("main", "late", std::nullopt).error(), "mark capacity reached");
  perf::wait_for_log_writes();
  timeutil::set_clock(nullptr);
}

TEST_F(Perf, IpcTimingCountsEveryCallAndLogsSlowOnes) {
  auto app = make_app();
  perf::init_app(app.handle());
  perf::set_main_thread_id(std::this_thread::get_id());
  ::setenv("TESSIVAR_PERF_LOG", "1", 1);
  auto invoke = [](std::string name, std::chrono::milliseconds work, bool found) {
    framework::Invocation inv;
    inv.command = std::move(name);
    return perf::measure_invoke(std::move(inv), [&](framework::Invocation) {
      std::this_thread::sleep_for(work);
      return found;
    });
  };
  EXPECT_TRUE(invoke("list_tasks", 0ms, true));
  EXPECT_FALSE(invoke("no_such_command", 0ms, false));
  EXPECT_TRUE(invoke("slow_one", 20ms, true));
  std::thread([&] { invoke("list_tasks", 0ms, true); }).join();  // off the main thread
  ::setenv("TESSIVAR_PERF_LOG", "true", 1);
  invoke("slow_two", 20ms, true);  // not exactly "1": no line

  auto stats = perf::perf_ipc_stats();
  auto find = [&](std::string_view name) {
    for (const auto& s : stats)
      if (s.command == name) return s;
    return perf::IpcStat{};
  };
  EXPECT_EQ(find("list_tasks").count, 2u);
  EXPECT_EQ(find("list_tasks").main_count, 1u);
  EXPECT_EQ(find("no_such_command").count, 1u);
  EXPECT_GE(find("slow_one").max_ms, 8.0);
  for (size_t i = 1; i < stats.size(); ++i)  // ordered by main-thread total
    EXPECT_GE(stats[i - 1].main_total_ms, stats[i].main_total_ms);

  // A quick call can take 8 ms on a busy machine too; only the slow ones
  // are certain.
  std::vector<std::string> slow_lines;
  for (const auto& line : log_lines())
    if (line.find("kind")->as_string() == "ipc_slow" && line.find("command")->as_string().starts_with("slow")) {
      slow_lines.push_back(line.find("command")->as_string());
      EXPECT_TRUE(line.find("onMain")->as_bool());
    }
  EXPECT_EQ(slow_lines, (std::vector<std::string>{"slow_one"}));
  ::unsetenv("TESSIVAR_PERF_LOG");
}

TEST_F(Perf, LogIsCutToItsLastMebibyteOfWholeLines) {
  fs::path log = testing_support::test_home() / "perf.jsonl";
  std::string line(99, 'x');
  line += "\n";
  std::string content;
  while (content.size() < 2'097'152) content += line;
  content.resize(2'097'152);
  testing_support::write_text(log, content);
  perf::truncate_log_if_needed(log);
  EXPECT_EQ(fs::file_size(log), 2'097'152u);  // exactly 2 MiB is kept

  content += "y";
  testing_support::write_text(log, content);
  perf::truncate_log_if_needed(log);
  std::string kept = testing_support::read_text(log);
  EXPECT_LT(kept.size(), 1'048'576u);
  EXPECT_GT(kept.size(), 1'048'576u - 100);
  EXPECT_EQ(kept.find("x"), 0u);  // begins with a whole line

  testing_support::write_text(log, std::string(2'097'153, 'z'));  // no line feed at all
  perf::truncate_log_if_needed(log);
  EXPECT_EQ(fs::file_size(log), 1'048'576u);
}

}  // namespace
