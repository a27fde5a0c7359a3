// Escape stripping and the reader threads of an agent's output streams.
#include "local_harness/runtime/output_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/event_recorder.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using namespace std::chrono_literals;
using testing_support::make_temp_dir;
using testing_support::Recorder;
namespace fs = std::filesystem;

// The table pairs raw bytes with the text that must survive, in groups: sequences opened by ESC,
// the same controls as two-byte UTF-8 characters, unfinished ones, and bytes that must be left
// alone. An unfinished CSI gives way at the newline, which survives, while an unfinished OSC
// swallows the rest of the input, newline included.
TEST(StripCsiOsc, Cases) {
  // Several literals are split in two, as in "\x07" "b", because C++ takes every hex digit that
  // follows \x into the escape: "\x07b" would be the single byte 0x7b.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1b[31mred\x1b[0m\n", "red\n"},
      {"\x1b[2K\r\n", "\r\n"},
      {"a\x1b]0;window title\x07" "b\n", "ab\n"},
      {"a\x1b]0;window title\x1b\\b\n", "ab\n"},
      {"a\x1b]0;title without end\n", "a"},
      {"\x1b(Btext", "text"},
      {"\x1b" "7", ""},
      {"\x1b\x1b[31m", "[31m"},
      {"\x1b[12\n", "\n"},
      {"x\xc2\x9b" "31my", "xy"},
      {"x\xc2\x9d" "title\xc2\x9cy", "xy"},
      {"x\xc2\x9d" "title\x1b\\y\n", "x"},
      {"x\x1b", "x"},
      {"\x1b[", ""},
      {"\x1b[1;2", ""},
      {"\x1b[?25l\x1b[?25hok", "ok"},
      {"\x1b[1 qA", "A"},     // intermediate then final
      {"\x1b[1 1mA", "1mA"},  // a parameter after an intermediate ends it
      {"\x1b[1\x1b[2mA", "A"},  // a sequence ended by a new one
      {"\x1b]x\x1b" "a\x07" "B", "B"},  // ESC inside a string drops itself and the next character
      {"\x1bP1$r\x1b\\Z", "Z"},
      {"\x1b_app\x07Z\x1bXsos\x07Y\x1b^pm\x07W", "ZYW"},
      {"\x1b" "\xc3\xa9" "A", "A"},      // ESC and a two-byte character
      {"\x1b(\xc3\xa9" "A", "A"},        // designation of a two-byte character
      {"\x07\x08\x7f\xc2\x90\xc2\x9c\t", "\x07\x08\x7f\xc2\x90\xc2\x9c\t"},  // other controls stay
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_csi_osc(c.in), c.out) << text::debug_quote(c.in);
    // Plain text is copied in runs: the same after long runs, at every offset.
    for (size_t at = 0; at < 10; ++at) {
      // The run is 8 to 17 letters long, so the row's bytes start at ten successive offsets.
      std::string before(at + 8, 'p');
      std::string line = before + c.in;
      // The in-place variant must give the same text as the copying one, with the leading run
      // untouched.
      strip_csi_osc_in_place(line);
      EXPECT_EQ(line, before + c.out) << at << " " << text::debug_quote(c.in);
    }
  }
}

// Each line of a coloured program's output, stripped, equals its plain
// output.
void expect_strips_to_plain(const proc::Command& coloured, const proc::Command& plain) {
  // The ASSERT lines return from this helper alone, so a caller goes on after a failure here.
  auto with = proc::run(coloured, 30s);
  auto without = proc::run(plain, 30s);
  ASSERT_TRUE(with && without);
  ASSERT_TRUE(with->status.success()) << with->err;
  // Without an escape in the output the comparison below would prove nothing. The check also means
  // the output is not empty, so pop_back has a character to remove.
  ASSERT_NE(with->out.find('\x1b'), std::string::npos) << "no colour to strip";
  std::string stripped;
  // Each piece gets a newline, one more than there were separators, and the last is dropped again:
  // "a\nb" gives "a\nb\n", then "a\nb".
  for (auto line : text::split(with->out, '\n')) stripped += strip_csi_osc(line) + "\n";
  stripped.pop_back();
  EXPECT_EQ(stripped, without->out);
}

TEST(StripCsiOsc, RealColouredOutput) {
  auto dir = make_temp_dir("coloured");
  // A folder, an executable, a link and an archive are kinds that ls colours differently.
  fs::create_directories(dir / "sub");
  testing_support::write_text(dir / "run.sh", "#!/bin/sh\n");
  fs::permissions(dir / "run.sh", fs::perms::owner_all);
  fs::create_symlink("sub", dir / "link");
  testing_support::write_text(dir / "notes.tar.gz", "x");
  // ls colours only for a terminal type it knows.
  proc::Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", testing_support::test_home().string()}, {"LC_ALL", "C"},
                   {"TERM", "xterm-256color"}};

  // The empty time format keeps timestamps out of the listing, so a folder touched between the two
  // runs makes no difference.
  proc::Command ls("ls", {"--color=always", "-la", "--time-style=+"});
  ls.env = env;
  ls.cwd = dir;
  proc::Command ls_plain = ls;
  // args leaves out the program name, so index 0 is the colour option. It has to stay first in the
  // list above.
  ls_plain.args[0] = "--color=never";
  expect_strips_to_plain(ls, ls_plain);

  auto git = [&](std::vector<std::string> args) {
    // commit needs an identity, which is given here so that no configuration file has to supply
    // one.
    proc::Command c("git", {"-c", "user.name=T", "-c", "user.email=t@example.com"});
    for (auto& a : args) c.args.push_back(std::move(a));
    c.env = env;
    c.cwd = dir;
    return c;
  };
  ASSERT_TRUE(proc::run(git({"init", "-q", "-b", "main"}), 30s)->status.success());
  ASSERT_TRUE(proc::run(git({"add", "-A"}), 30s)->status.success());
  ASSERT_TRUE(proc::run(git({"commit", "-q", "-m", "first"}), 30s)->status.success());
  ASSERT_TRUE(proc::run(git({"tag", "v1"}), 30s)->status.success());
  // Both runs read the same single commit, so hash and date agree and colour is the one
  // difference. The tag gives the decoration a second name beside the branch.
  expect_strips_to_plain(git({"-c", "color.ui=always", "log", "--decorate=short", "--stat"}),
                         git({"-c", "color.ui=never", "log", "--decorate=short", "--stat"}));
}

// Close-on-exec keeps a program started meanwhile from inheriting the write end, which would hold
// off end of stream. The constructor aborts because gtest's ASSERT macros need a function that
// returns void.
struct Pipe {
  core::UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

const LocalExecutionBindingV1 kBinding{1, "attempt-1", "plan-1", "digest-1", 7};

TEST(OutputReader, NumbersKeptLinesAndReadsPastInvalidUtf8) {
  auto recorder = std::make_shared<Recorder>();
  Pipe pipe;
  auto counter = new_output_counter();
  auto [end_sender, end_receiver] = end_of_stream_channel();
  spawn_stripped_output_reader(std::move(pipe.read_end), Recorder::sink(recorder), "t-1", kBinding, counter,
                               std::move(end_sender));
  // Bytes that are not UTF-8 do not end the stream: everything after them
  // arrives too.
  std::string bytes = "a\n\n \t\r\n\x1b[31mred\x1b[0m\r\n\xff\xfe bad\n\x1b]0;title\x07\n";
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(core::write_all(pipe.write_end.get(), bytes.data(), bytes.size()));
  ASSERT_TRUE(core::write_all(pipe.write_end.get(), big.data(), big.size()));
  ASSERT_TRUE(core::write_all(pipe.write_end.get(), "last", 4));
  // The reader sees end of stream once the write end is closed. That is also what releases "last",
  // which has no newline to complete it.
  pipe.write_end.reset();

  auto reported = end_receiver.recv_for(30s);
  // The first write keeps three lines (a, red, bad) and drops three that are blank once stripped.
  // With 3000 numbered lines and the unfinished last one that makes 3 + 3000 + 1 = 3004.
  ASSERT_EQ(reported, 3004u);
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->events.size(), 3004u);
  const auto& first = recorder->events[0];
  EXPECT_EQ(first.first, "local-harness:output:t-1");
  EXPECT_EQ(first.second.dump(),
            R"({"line":"a\n","sequence":1,"execution_binding":{"version":1,"attempt_id":"attempt-1",)"
            R"("plan_revision_id":"plan-1","output_contract_digest":"digest-1","custody_fence":7}})");
  EXPECT_EQ(recorder->events[1].second.find("line")->as_string(), "red\r\n");
  // Each of the two invalid bytes becomes one replacement character.
  EXPECT_EQ(recorder->events[2].second.find("line")->as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD bad\n");
  EXPECT_EQ(recorder->events[3].second.find("line")->as_string(), "line 0\n");
  EXPECT_EQ(recorder->events[3002].second.find("line")->as_string(), "line 2999\n");
  EXPECT_EQ(recorder->events[3003].second.find("line")->as_string(), "last");
  // Numbers are given to kept lines, so the dropped blanks leave no gap.
  for (size_t i = 0; i < recorder->events.size(); ++i)
    ASSERT_EQ(recorder->events[i].second.find("sequence")->as_u64(), i + 1);
}

TEST(OutputReader, FeedsAndFinishesTheDriver) {
  Pipe to_agent;  // what the driver writes
  // Non-blocking, so that the read at the end of the test fails at once instead of hanging if the
  // driver wrote nothing.
  core::set_nonblocking(to_agent.read_end.get());
  auto driver = std::make_shared<core::Guarded<acp_driver::AcpDriver>>(
      std::in_place, std::move(to_agent.write_end), acp_driver::AcpDriverInput{"/w", "p", "bypass", {}, {}});
  ASSERT_TRUE((*driver->lock())->start());

  auto recorder = std::make_shared<Recorder>();
  Pipe out, err;
  // Both readers share this counter, so the report of the one that ends last covers the lines of
  // both streams: one from err and one from out give the 2 expected below.
  auto counter = new_output_counter();
  auto [out_end, out_report] = end_of_stream_channel();
  auto [err_end, err_report] = end_of_stream_channel();
  spawn_stripped_output_reader(std::move(out.read_end), Recorder::sink(recorder), "t", kBinding, counter,
                               std::move(out_end), driver);
  spawn_stripped_output_reader(std::move(err.read_end), Recorder::sink(recorder), "t", kBinding, counter,
                               std::move(err_end));
  // The answer to initialize on standard error is never fed; the same on
  // standard output is.
  std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  ASSERT_TRUE(core::write_all(err.write_end.get(), answer.data(), answer.size()));
  err.write_end.reset();
  // Waiting for this report first means the line on standard error has been handled, so the phase
  // check cannot pass merely by being early.
  ASSERT_TRUE(err_report.recv_for(30s));
  EXPECT_EQ((*driver->lock())->phase(), acp_driver::AcpPhase::Initializing);
  // The colour prefix shows that the driver gets the stripped line; with the escape in front it
  // would not be valid JSON.
  std::string coloured = "\x1b[1m" + answer;
  ASSERT_TRUE(core::write_all(out.write_end.get(), coloured.data(), coloured.size()));
  out.write_end.reset();
  EXPECT_EQ(out_report.recv_for(30s), 2u);

  auto locked = driver->lock();
  ASSERT_TRUE(locked);
  // End of standard output finishes the driver. It had been answered once but had no result yet,
  // hence this outcome and the closed input.
  EXPECT_EQ((*locked)->outcome(), acp_driver::AcpOutcome::exited_before_result());
  EXPECT_TRUE((*locked)->stdin_closed());
  char buf[1024];
  ssize_t n = ::read(to_agent.read_end.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("\"method\":\"session/new\""), std::string::npos);
}

TEST(OutputReader, EndOfStreamReportIsBounded) {
  auto [sender, receiver] = end_of_stream_channel();
  EXPECT_EQ(receiver.recv_for(10ms), std::nullopt);
  {
    // The sender now belongs to this block and is destroyed at its closing brace.
    auto gone = std::move(sender);
  }
  EXPECT_EQ(receiver.recv_for(30s), std::nullopt);  // the sender left without a report
}

}  // namespace
