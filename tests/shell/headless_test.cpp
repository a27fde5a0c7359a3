// The real program, driven through its headless bridge.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::run_headless;

std::vector<std::string> boot_mark_names() {
  std::vector<std::string> names;
  auto log = files::read_file(*files::log_dir() / "perf-boot.jsonl");
  if (!log) return names;
  for (auto line : text::split(*log, '\n')) {
    auto v = json::parse(line);
    if (v && v->find("kind")->as_string() == "boot_mark") names.push_back(v->find("name")->as_string());
  }
  return names;
}

TEST(Headless, EndOfInputEndsWithStatusZeroAfterAFullStart) {
  auto run = run_headless({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(boot_mark_names(), (std::vector<std::string>{"run:start", "static-assets-installed", "setup:start",
                                                        "main-window-show", "aux-windows-deferred", "setup:end"}));
}

TEST(Headless, DamagedTaskFileIsReportedAndStartUpGoesOn) {
  auto data = *files::app_data_dir();
  std::filesystem::create_directories(data);
  testing_support::write_text(data / "local-harness.json", "{ this is not json");
  auto run = run_headless({json::obj({{"id", 1}, {"cmd", "perf_boot_marks"}})});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("[LocalHarness] Failed to restore local task state: "), std::string::npos) << run.err;
  auto names = boot_mark_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "setup:end");
}

TEST(Headless, CallsAnsweredEventsAndInjections) {
  auto run = run_headless({
      json::obj({{"id", 1}, {"inject", "close-requested"}}),
      json::obj({{"id", 2}, {"cmd", "plugin:window|is_visible"}}),
      json::obj({{"id", 3}, {"inject", "reopen"}}),
      json::obj({{"id", 4}, {"cmd", "plugin:window|is_visible"}}),
      json::obj({{"id", 5}, {"inject", "shortcut"}, {"accelerator", "CmdOrCtrl+Shift+R"}}),
      json::obj({{"id", 6}, {"cmd", "plugin:app|version"}}),
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.ok(2)->dump(), "false");
  EXPECT_EQ(run.ok(4)->dump(), "true");
  EXPECT_EQ(run.ok(6)->dump(), "\"1.0.0-rc.73\"");
  std::vector<std::string> events;  // the 15 s tick may come on a busy machine
  for (const auto& e : run.events)
    if (e.find("event")->as_string() != "execution-runtime:tick") events.push_back(e.dump());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"hotkey:toggle-recording","payload":null})"}));
}

}  // namespace
