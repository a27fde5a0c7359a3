/*
 * Checks process sampling and the timer-profile reports, first inside the test process against a
 * model backend and real child processes, then through the whole program in a headless session.
 * The sampling tests fork sleep processes and tell the backend which of them serves a window.
 * Queries that need the main thread run on a worker while the test thread pumps the application
 * until an atomic flag says the answer is there. The report tests reset the module's state first,
 * and read their results back from the log once its pending writes are done.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "capture/perf.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The clock ticks of CPU time (user and system, fields 14 and 15) that
// /proc/self/stat counts for this process.
uint64_t own_cpu_ticks() {
  auto stat = files::read_file("/proc/self/stat");
  if (!stat) return 0;
  // The command name in field 2 stands in parentheses and may itself hold spaces or a ')', so the
  // split starts after the last ')'.
  auto fields = text::split_whitespace(std::string_view(*stat).substr(stat->rfind(')') + 1));  // from field 3 on
  uint64_t total = 0;
  for (size_t field : {14, 15}) {
    uint64_t ticks = 0;
    // The list starts at field 3, so field 14 is at index 11 and field 15 at index 12. A missing
    // or unreadable field adds 0.
    if (field - 3 < fields.size()) {
      std::string_view value = fields[field - 3];
      std::from_chars(value.data(), value.data() + value.size(), ticks);
    }
    total += ticks;
  }
  return total;
}

// Spends CPU until this process has used at least one clock tick, so that
// its sample shows CPU time: a fresh test process may have used less.
void use_a_clock_tick() {
  // Being volatile keeps the compiler from dropping the additions, which have no other effect.
  volatile uint64_t sink = 0;
  // The deadline ends the loop if the count stays 0, as it does when the stat file can't be read;
  // the caller has to check the count afterwards.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       own_cpu_ticks() == 0 && std::chrono::steady_clock::now() < until;)
    for (uint64_t i = 0; i < 100000; ++i) sink = sink + i;
}

struct Sampling : ::testing::Test {
  // Shared with the application, so a test can still change the content process ids after the
  // application is built.
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  std::optional<framework::App> app;
  // Children that TearDown still has to kill and reap. A test that reaps one itself must take it
  // out of here.
  std::vector<pid_t> children;

  void SetUp() override {
    framework::Context context;
    for (const char* label : {"main", "capture"}) {
      framework::WindowSettings w;
      w.label = label;
      context.config.windows.push_back(w);
    }
    framework::Builder b;
    app.emplace(std::move(*b.build(std::move(context), backend)));
    app->start([](const framework::AppHandle&, const framework::RunEvent&) {});
  }
  // Killing alone would leave zombies that are still children of this process, and a later test
  // could find them in its samples.
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Returns the pid of a child that lives for up to 60 seconds, normally once it runs under its
  // new name. If the name never appears the wait gives up, and the name checks of the test fail
  // instead.
  pid_t start_sleep() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(pid);
    // Until exec has run the child still carries this program's name.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      auto comm = files::read_file("/proc/" + std::to_string(pid) + "/comm");
      // The kernel ends the name with a line feed, hence the trim.
      if (comm && text::trim_end(*comm) == "sleep") break;
      std::this_thread::sleep_for(5ms);
    }
    return pid;
  }
  // Runs the command body off the main thread while this one serves it.
  Result<std::vector<perf::ProcessSample>> sample() {
    // Empty until the worker fills it, as a Result has to be built from an answer.
    std::optional<Result<std::vector<perf::ProcessSample>>> answer;
    // Set after the answer is stored, so whoever sees true may rely on the answer being complete.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer.emplace(perf::perf_processes(app->handle()));
      done = true;
    });
    // The worker's call needs this thread to serve it; joining straight away would leave both
    // waiting for each other.
    app->pump_until([&] { return done.load(); }, 60s);
    worker.join();
    return std::move(*answer);
  }
};

TEST_F(Sampling, HostFirstThenChildrenWithTheirRoles) {
  pid_t first = start_sleep();
  pid_t second = start_sleep();
  // Only the second child is tied to a window. The first stays without one, so the two must get
  // different roles.
  backend->set_web_content_pid("main", second);
  use_a_clock_tick();
  ASSERT_GT(own_cpu_ticks(), 0u);
  auto samples = sample();
  ASSERT_TRUE(samples) << samples.error();
  // The host and the two sleeping children.
  ASSERT_GE(samples->size(), 3u);
  const auto& host = (*samples)[0];
  EXPECT_EQ(host.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(host.role, "host");
  auto comm = files::read_file("/proc/self/comm");
  ASSERT_TRUE(comm);
  EXPECT_EQ(host.name, std::string(text::trim_end(*comm)));
  EXPECT_GT(host.phys_footprint_bytes, 0u);
  // The lifetime figure is a peak, so it can't lie below the current footprint.
  EXPECT_GE(host.lifetime_max_footprint_bytes, host.phys_footprint_bytes);
  EXPECT_GT(host.cpu_time_ns, 0u);
  EXPECT_EQ(host.pkg_idle_wakeups, 0u);

  std::vector<std::pair<uint32_t, std::string>> seen;
  for (size_t i = 1; i < samples->size(); ++i) seen.emplace_back((*samples)[i].pid, (*samples)[i].role);
  // Gives an iterator rather than the entry, so that the positions of two processes can be
  // compared below.
  auto at = [&](pid_t pid) {
    return std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == static_cast<uint32_t>(pid); });
  };
  ASSERT_NE(at(first), seen.end());
  ASSERT_NE(at(second), seen.end());
  EXPECT_LT(at(first), at(second));  // listing order
  EXPECT_EQ(at(first)->second, "webkit");
  EXPECT_EQ(at(second)->second, "window:main");
  EXPECT_EQ((*samples)[2].name, "sleep");

  EXPECT_EQ(perf::to_json((*samples)[0]).dump().substr(0, 7), R"({"pid":)");
  // The expected names are not in alphabetical order, so this also requires the object to keep the
  // order in which its members were added.
  auto keys = perf::to_json((*samples)[0]).as_object();
  std::vector<std::string> names;
  for (const auto& [k, v] : keys) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"pid", "name", "role", "physFootprintBytes", "cpuTimeNs",
                                             "pkgIdleWakeups", "lifetimeMaxFootprintBytes"}));
}

TEST_F(Sampling, RoleRuleAndGoneProcesses) {
  std::vector<perf::ContentProcess> windows{{"main", 0}, {"capture", 42}, {"notch", 42}};
  EXPECT_EQ(perf::process_role(7, 7, windows), "host");
  // Two windows share process 42; the one listed first gives the role its name.
  EXPECT_EQ(perf::process_role(42, 7, windows), "window:capture");
  EXPECT_EQ(perf::process_role(0, 7, windows), "webkit");  // 0 matches nothing
  EXPECT_EQ(perf::process_role(9, 7, windows), "webkit");

  // A pid that was real a moment ago and is now reaped, so nothing is left of it to sample.
  pid_t reaped = start_sleep();
  ::kill(reaped, SIGKILL);
  ::waitpid(reaped, nullptr, 0);
  // The kernel may give the reaped number to another process, which TearDown would then kill.
  children.clear();
  EXPECT_FALSE(perf::rusage_sample(static_cast<uint32_t>(reaped)));
  EXPECT_TRUE(perf::child_pids(static_cast<uint32_t>(reaped)).empty());
  EXPECT_FALSE(perf::rusage_sample(0));

  // A window whose content process is 0 or below, or never answers, is 0.
  backend->set_web_content_pid("main", -5);
  // Starts empty, so a worker that never answered can't be mistaken for the answer 0.
  std::optional<uint32_t> id;
  std::atomic<bool> answered = false;  // the worker's answer, published
  std::thread worker([&] {
    id = perf::webview_content_pid(app->handle(), "main");
    answered = true;
  });
  app->pump_until([&] { return answered.load(); }, 60s);
  worker.join();
  EXPECT_EQ(id, 0u);
  // Called on the test thread itself, which is therefore not pumping: the call can only run into
  // its 50 ms limit.
  EXPECT_EQ(perf::webview_content_pid(app->handle(), "main", 50ms), 0u);  // nobody serves the main thread
}

// The module's state is the process's: each test starts it afresh.
struct PerfSwitches : testing::Test {
  void SetUp() override { perf::reset_for_tests(); }
};

TEST_F(PerfSwitches, TimerProfilerFlag) {
  // The word is accepted in any mix of cases.
  for (const char* on : {"1", "true", "TRUE", "tRuE"}) {
    ::setenv(perf::kTimerProfileVariable, on, 1);
    EXPECT_TRUE(perf::timer_profiler_enabled()) << on;
  }
  // The value is compared whole: a space at either end or a second digit turns the profiler off.
  for (const char* off : {"true ", " true", "yes", "0", "", "11"}) {
    ::setenv(perf::kTimerProfileVariable, off, 1);
    EXPECT_FALSE(perf::timer_profiler_enabled()) << "'" << off << "'";
  }
  ::unsetenv(perf::kTimerProfileVariable);
  EXPECT_FALSE(perf::timer_profiler_enabled());
}

// Gives the profile reports in the order they were logged. A log that doesn't exist yet gives an
// empty list, and lines of other kinds or that don't parse are passed over.
std::vector<json::Value> profile_lines() {
  // Log lines may still be on their way to the file when a command returns; reading without this
  // wait could miss them.
  perf::wait_for_log_writes();
  std::vector<json::Value> out;
  auto text = files::read_file(*files::log_dir() / perf::kLogFile);
  if (!text) return out;
  for (auto line : text::split(*text, '\n'))
    if (!line.empty()) {
      auto v = json::parse(line);
      if (v && v->find("kind")->as_string() == "profile_report") out.push_back(*v);
    }
  return out;
}

TEST_F(PerfSwitches, ProfileReports) {
  ::unsetenv(perf::kTimerProfileVariable);
  EXPECT_EQ(perf::perf_profile_report("main", std::string(300'000, 'x')).error(), "timer profiler not enabled");
  ::setenv(perf::kTimerProfileVariable, "1", 1);
  // Accepted while the application is not there yet: answered, never written.
  EXPECT_TRUE(perf::perf_profile_report("main", "{}"));
  EXPECT_TRUE(profile_lines().empty());

  framework::Builder b;
  auto app = std::move(*b.build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  perf::init_app(app.handle());
  std::string nested = std::string(200, '[') + std::string(200, ']');
  // Two quotes and the letters between them make exactly the permitted number of bytes.
  std::string biggest = "\"" + std::string(perf::kMaxProfileReportBytes - 2, 'a') + "\"";
  EXPECT_TRUE(perf::perf_profile_report("main", biggest));
  // The blank changes nothing in the JSON value, but the limit applies to the raw text, so one
  // more byte is too many.
  EXPECT_EQ(perf::perf_profile_report("main", biggest + " ").error(), "profile report too large");
  // Only the first of these four is logged as JSON. The plain text, the text after an object and
  // the 200 nested arrays are accepted too, but logged with a null report.
  for (const std::string& report : {std::string(R"( {"z":1,"a":[true,null],"m":"x"} )"), std::string("plain text"),
                                    std::string(R"({"a":1} trailing)"), nested})
    EXPECT_TRUE(perf::perf_profile_report("capture", report)) << report;

  auto lines = profile_lines();
  // The report of the greatest size and the four after it; the one that was too large left no
  // line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].find("report")->as_string().size(), perf::kMaxProfileReportBytes - 2);
  // The report is written as a parsed value: the blanks around it are gone, while "z" still comes
  // before "a".
  std::string second = lines[1].dump();
  EXPECT_TRUE(second.starts_with(R"({"epochMs":)")) << second;
  EXPECT_TRUE(second.ends_with(R"(,"kind":"profile_report","window":"capture","report":{"z":1,"a":[true,null],"m":"x"}})"))
      << second;
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(lines[i].find("report")->is_null()) << lines[i].dump();
  ::unsetenv(perf::kTimerProfileVariable);
}

}  // namespace

namespace {

// The commands as the web interface calls them.
TEST(PerfCommands, AnsweredByTheProgram) {
  testing_support::HeadlessSession program({"TESSIVAR_TIMER_PROFILE=True"});
  auto processes = program.call("perf_processes");
  ASSERT_TRUE(processes.find("ok")) << processes.dump();
  const auto& list = processes.find("ok")->as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].find("role")->as_string(), "host");
  EXPECT_EQ(list[0].find("name")->as_string(), "tessivar-deskto");  // comm keeps 15 bytes
  EXPECT_EQ(program.call("perf_timer_profiler_enabled").find("ok")->dump(), "true");
  EXPECT_EQ(program.call("perf_profile_report", json::obj({{"report", "[1]"}})).find("ok")->dump(), "null");
  // A headless window has no native handle, so the command must answer with an error instead of a
  // picture.
  auto shot = program.call("capture_feedback_screenshot");
  ASSERT_TRUE(shot.find("error")) << shot.dump();
  EXPECT_EQ(shot.find("error")->dump(), R"("Could not identify the Tessivar window: window has no native handle")");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
