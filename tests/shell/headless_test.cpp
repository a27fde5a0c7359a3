// The real program, driven through its headless bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/headless_session.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::run_headless;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The window layer: the window module, GTK, WebKitGTK and what only they
// pull in. It loads when windows open.
const std::vector<std::string> kWindowLayer = {
    "/libtessivar-desktop-gtk.", "/libgtk-3.",  "/libgdk-3.",        "/libwebkit2gtk-",
    "/libjavascriptcoregtk-",    "/libsoup-3.", "/libgstreamer-1.0."};

// The libraries of the window layer among `maps` (a /proc/<pid>/maps text).
std::vector<std::string> window_layer_in(const std::string& maps) {
  std::vector<std::string> found;
  for (const auto& library : kWindowLayer)
    if (maps.find(library) != std::string::npos) found.push_back(library);
  return found;
}

// The maps of `program` run with `args` at its first write to standard
// output: that goes to a pipe filled beforehand, so the program waits there,
// its start done, until the pipe is closed. "" when it never got there.
std::string maps_at_first_output(const std::string& program, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  core::UniqueFd read_end(fds[0]), write_end(fds[1]);
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(write_end.get(), block.data(), block.size()) > 0) {
  }
  ::fcntl(write_end.get(), F_SETFL, 0);
  proc::Command cmd(program, std::move(args));
  cmd.env = proc::inherit_env({"HOME", "PATH", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  testing_support::add_sanitizer_options(cmd.env);
  cmd.out = proc::Stdio::Fd;
  cmd.out_fd = write_end.get();
  cmd.err = proc::Stdio::Inherit;
  auto child = proc::spawn(cmd);
  if (!child) return "";
  write_end.reset();
  const std::string proc_dir = "/proc/" + std::to_string(child->pid());
  const std::string writing = std::to_string(SYS_write) + " 0x1 ";  // write(1, ...)
  std::string maps;
  for (int i = 0; i < 600 && maps.empty(); ++i) {
    if (testing_support::read_text(proc_dir + "/syscall").starts_with(writing))
      maps = testing_support::read_text(proc_dir + "/maps");
    else
      std::this_thread::sleep_for(50ms);
  }
  read_end.reset();  // the program's write fails and it ends
  if (maps.empty()) (void)child->kill();
  (void)child->wait();
  return maps;
}

// A headless run, --version and the sandbox launcher's probe (which the
// program runs at start) map none of the window layer; an idle headless run
// no HTTP library, sound client or Unicode library either.
TEST(Headless, MapsNoWindowLayer) {
  testing_support::HeadlessSession session;
  ASSERT_TRUE(testing_support::ok_of(session.call("list_tasks")).is_array());
  std::string maps = testing_support::read_text("/proc/" + std::to_string(session.pid()) + "/maps");
  ASSERT_NE(maps.find("/libc.so.6"), std::string::npos) << maps;
  EXPECT_EQ(window_layer_in(maps), std::vector<std::string>{}) << maps;
  // Nor the HTTP library, which loads on the first request, nor the sound
  // server's client, which loads on the first recording.
  EXPECT_EQ(maps.find("/libcurl."), std::string::npos) << maps;
  EXPECT_EQ(maps.find("/libpulse."), std::string::npos) << maps;
  // Nor the Unicode library, which loads on the first case mapping or
  // legacy encoding.
  EXPECT_EQ(maps.find("/libicu"), std::string::npos) << maps;
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();

  for (const auto& [program, args] :
       {std::pair<std::string, std::vector<std::string>>{TESSIVAR_BINARY_DIR "/tessivar-desktop", {"--version"}},
        {TESSIVAR_BINARY_DIR "/tessivar-sandbox", {"--probe"}}}) {
    maps = maps_at_first_output(program, args);  // the launcher is linked statically: no libc to look for
    ASSERT_FALSE(maps.empty()) << program << " never wrote its answer";
    EXPECT_EQ(window_layer_in(maps), std::vector<std::string>{}) << program << "\n" << maps;
  }
}

// Logs are the user's alone, those of earlier builds too.
TEST(Headless, LogsArePrivate) {
  auto run = run_headless({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  fs::path logs = *files::log_dir();
  EXPECT_EQ(testing_support::file_mode(logs), 0700u);
  EXPECT_EQ(testing_support::file_mode(logs / "perf-boot.jsonl"), 0600u);
  ::chmod(logs.c_str(), 0755);
  ::chmod((logs / "perf-boot.jsonl").c_str(), 0644);
  run = run_headless({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testing_support::file_mode(logs), 0700u);
  EXPECT_EQ(testing_support::file_mode(logs / "perf-boot.jsonl"), 0600u);
}

// Started at the usual soft limit of 1,024 descriptors, the program raises it
// to the hard limit.
TEST(Headless, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 1024) GTEST_SKIP() << "the hard descriptor limit here is " << ours.rlim_max;
  std::optional<testing_support::HeadlessSession> session;
  {
    rlimit lowered = ours;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    session.emplace();
    ::setrlimit(RLIMIT_NOFILE, &ours);
  }
  ASSERT_TRUE(testing_support::ok_of(session->call("list_tasks")).is_array());
  std::string limits = testing_support::read_text("/proc/" + std::to_string(session->pid()) + "/limits");
  std::string want = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
  size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  const std::string open_files = limits.substr(line + 14, limits.find('\n', line) - line - 14);
  auto fields = text::split_whitespace(open_files);
  ASSERT_GE(fields.size(), 2u) << limits;
  EXPECT_EQ(fields[0], want) << limits;
  EXPECT_EQ(fields[1], want) << limits;
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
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

// What an ended run's checkpoint builds left is removed at the start, but
// only by a copy that holds the data folder: one that could not take its
// lock may run beside another copy whose build still uses those files.
TEST(Headless, TheStartRemovesCheckpointLeftoversOnlyWhileItHoldsTheDataFolder) {
  auto data = *files::app_data_dir();
  const fs::path bundle = data / "checkpoint-staging/t1" / (std::string(64, 'a') + ".bundle");
  const fs::path view = data / "index-views/index-view-0123";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the lock held" : "no lock to be had");
    std::error_code ec;
    fs::remove_all(data / "instance.lock", ec);
    // A folder where the lock file goes: no lock can be taken on it.
    if (!held) fs::create_directories(data / "instance.lock");
    testing_support::write_text(bundle, "PLAIN WORK\n");
    testing_support::write_text(view, "INDEX\n");
    auto run = run_headless({json::obj({{"id", 1}, {"cmd", "perf_boot_marks"}})});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(fs::exists(bundle), !held);
    EXPECT_EQ(fs::exists(view), !held);
    EXPECT_EQ(run.err.find("cannot tell whether another copy runs") != std::string::npos, !held) << run.err;
  }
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

// A fatal signal leaves a private report and still ends the process the way
// the signal does.
TEST(Headless, FatalSignalsWriteACrashReportAndEndByTheSignal) {
  const fs::path spool = *files::log_dir() / "crash-reports";
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    const std::string name = sigabbrev_np(sig);
    std::error_code ec;
    fs::remove_all(spool, ec);
    proc::Command cmd("/bin/sh", {"-c", "ulimit -c 0; exec \"$0\" --headless </dev/null",
                                  std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop"});
    cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
    testing_support::add_sanitizer_options(cmd.env);
    cmd.set_env("TESSIVAR_TEST_FATAL_SIGNAL", "SIG" + name);
    auto out = proc::run(cmd, std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(out->status.signal(), sig) << name << ": " << out->err;

    std::vector<fs::path> reports;
    for (auto& e : fs::directory_iterator(spool, ec)) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u) << name;
    std::string file = reports[0].filename().string();
    EXPECT_TRUE(file.find("-fatal-") != std::string::npos && file.ends_with(".txt")) << file;
    std::string report = testing_support::read_text(reports[0]);
    EXPECT_TRUE(report.starts_with("signal: SIG" + name + " (" + std::to_string(sig) + ")\nfault address: 0x"))
        << report;
    EXPECT_NE(report.find("\nversion: tessivar-desktop@1.0.0-rc.73\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nbacktrace:\n"), std::string::npos) << report;
    EXPECT_GT(std::count(report.begin(), report.end(), '\n'), 6) << "frames of the backtrace\n" << report;
    if (sig == SIGSEGV) {
      EXPECT_NE(report.find("fault address: 0x0\n"), std::string::npos) << report;
    }
    EXPECT_EQ(testing_support::file_mode(reports[0]), 0600u);
    EXPECT_EQ(testing_support::file_mode(spool), 0700u);
    EXPECT_EQ(testing_support::file_mode(spool.parent_path()), 0700u);
  }
}

TEST(Headless, ARequestLineOverTheLimitIsRefusedAndReadingGoesOn) {
  auto run = run_headless({json::Value(std::string(64 * 1024 * 1024, 'x')),
                           json::obj({{"id", 2}, {"cmd", "plugin:app|version"}})});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.error(nullptr), "request too large");
  EXPECT_EQ(run.ok(2)->dump(), "\"1.0.0-rc.73\"");
}

// An argument of a mebibyte is shown cut short in the error that names it,
// whichever layer refuses it: the bridge, the command table, the argument
// reader or the command itself.
TEST(Headless, ErrorsShowAHugeArgumentCutShort) {
  const std::string big(1 << 20, 'a');
  auto run = run_headless({
      json::obj({{"id", 1}, {"cmd", "task_status"}, {"args", json::obj({{"taskId", big}})}}),
      json::obj({{"id", 2}, {"cmd", big}}),
      json::obj({{"id", 3}, {"inject", big}}),
      json::obj({{"id", 4}, {"cmd", "probe_local_harness"}, {"args", json::obj({{"harness", big}})}}),
      json::obj({{"id", 5},
                 {"cmd", "capture_wal_append"},
                 {"args", json::obj({{"input", json::obj({{"body", big}, {"kind", big}})}})}}),
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string shown = std::string(text::kEchoLimit, 'a') + "…";
  EXPECT_EQ(run.error(1), "task " + shown + " not found");
  EXPECT_EQ(run.error(2), "Command " + shown + " not found");
  EXPECT_EQ(run.error(3), "unknown injection " + shown);
  EXPECT_TRUE(run.error(4).starts_with("invalid args `harness` for command `probe_local_harness`: unknown variant `" +
                                       shown + "`, expected one of"))
      << run.error(4).substr(0, 300);
  EXPECT_EQ(run.error(5), "unsupported capture kind: " + shown);
  size_t lines = 0;
  for (auto line : text::split(run.out, '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
  }
  EXPECT_GE(lines, 5u);
}

// Reads the program's answer line from `fd` without holding it: its length,
// its head and its tail.
struct StreamedLine {
  size_t length = 0;
  std::string head, tail;
};
// The line that answers request 1; event lines before it are passed over.
std::optional<StreamedLine> read_answer_line(int fd) {
  StreamedLine line;
  std::vector<char> chunk(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    std::string_view got(chunk.data(), static_cast<size_t>(n));
    while (!got.empty()) {
      size_t nl = got.find('\n');
      std::string_view part = got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1);
      got.remove_prefix(part.size());
      if (line.head.size() < 64) line.head += part.substr(0, 64 - line.head.size());
      line.tail += part.substr(part.size() > 64 ? part.size() - 64 : 0);
      if (line.tail.size() > 64) line.tail.erase(0, line.tail.size() - 64);
      line.length += part.size();
      if (part.back() != '\n') continue;
      if (line.head.starts_with(R"({"id":1,)")) return line;
      line = StreamedLine{};  // an event line
    }
  }
}

// The largest file read_file_bytes accepts is answered as JSON text made
// while the file is read: no value per byte, and the text is not copied on
// its way out.
TEST(Headless, ReadFileBytesOfTheLargestFileStaysWithinFiveTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory bounds do not hold under a sanitizer (shadow memory, quarantine)";
#endif
  constexpr size_t kSize = 104857600;
  fs::path staging = *files::app_data_dir() / "ai-history-staging";
  fs::create_directories(staging);
  fs::path file = staging / "large.bin";
  size_t expected = 0;
  {
    std::string block(1 << 16, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
    core::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    for (size_t done = 0; done < kSize; done += block.size())
      ASSERT_TRUE(core::write_all(out.get(), block.data(), block.size()));
    for (size_t b = 0; b < 256; ++b) expected += (b < 10 ? 1 : b < 100 ? 2 : 3) + 1;
    expected = expected * (kSize / 256) - 1;  // no comma after the last
  }
  // A memory bound keeps a regression from taking the machine down with it.
  proc::Command cmd("/bin/sh", {"-c", "ulimit -v 8388608; exec \"$0\" --headless",
                                std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop"});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
  testing_support::add_sanitizer_options(cmd.env);
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  std::string request =
      json::obj({{"id", 1}, {"cmd", "read_file_bytes"}, {"args", json::obj({{"path", file.string()}})}}).dump() + "\n";
  ASSERT_TRUE(core::write_all(child->stdin_pipe().get(), request.data(), request.size()));
  auto line = read_answer_line(child->stdout_pipe().get());
  // The peak while the program still runs.
  std::string status = testing_support::read_text("/proc/" + std::to_string(child->pid()) + "/status");
  child->stdin_pipe().reset();
  auto exit = child->wait();
  ASSERT_TRUE(line) << "no answer";
  EXPECT_EQ(line->head.substr(0, 30), R"({"id":1,"ok":[0,1,2,3,4,5,6,7,)");
  EXPECT_TRUE(line->tail.ends_with(",252,253,254,255]}\n")) << line->tail;
  EXPECT_EQ(line->length, std::string(R"({"id":1,"ok":[)").size() + expected + 3);
  size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos) << status;
  uint64_t peak_kib = std::stoull(status.substr(at + 6));
  EXPECT_LT(peak_kib * 1024, 5 * kSize) << "peak resident memory " << peak_kib << " KiB";
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code(), 0);
}

}  // namespace
