// Granola meeting folders: the folder commands through the real program on
// fixture trees, and the watcher's looks driven one tick at a time.
#include "meetings/granola_sync.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/os.hpp"
#include "event_log.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace granola_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace granola_sync;
using granola_sync::create_shared_state;
using testing_support::error_of;
using testing_support::HeadlessSession;
using testing_support::ok_of;
using testing_support::test_home;
using testing_support::write_text;

// Builds the path without creating anything, so a test can start with the folder missing.
fs::path granola() { return test_home() / ".config" / "Granola"; }

// Writes the metadata as raw text, valid JSON or not, and replaces what an earlier call wrote for
// the same folder.
void meeting(const std::string& name, const std::string& metadata) {
  fs::create_directories(granola() / name);
  write_text(granola() / name / "metadata.json", metadata);
}

// Opening a FIFO for reading normally blocks until a writer appears, so code that opens one
// carelessly would hang the test rather than fail it.
void fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << core::last_os_error(); }

std::string not_found() { return core::os_error(ENOENT); }

// Tells a true answer from a mere success: checking the Result alone would also accept one that
// holds false.
bool answered_true(const Result<bool>& r) { return r && *r; }

json::Value read_args(const std::string& path) { return json::obj({{"meetingPath", path}}); }

// --- The folder commands through the real program ---------------------------

TEST(GranolaFolders, ProbeAndListingOfMissingOrUnreadableFolders) {
  // The program starts before the folder exists, and the test changes the tree while it runs, so
  // each answer has to come from a fresh look at the disk.
  HeadlessSession program;
  const std::string base = granola().string();
  // A missing folder is an ordinary answer for the probe, with a null error, whereas listing the
  // meetings fails with the system's reason.
  EXPECT_EQ(ok_of(program.call("granola_probe")).dump(),
            R"({"installed":false,"readable":false,"meetingCount":null,"error":null,"basePath":")" + base + R"("})");
  EXPECT_EQ(ok_of(program.call("granola_is_installed")).dump(), "false");
  const std::string unreadable = "Cannot read Granola data directory (Full Disk Access may be required): ";
  EXPECT_EQ(error_of(program.call("granola_list_local_meetings")), unreadable + not_found());
  EXPECT_EQ(ok_of(program.call("granola_read_token")).dump(), "null");

  // A plain file where the folder should be: there, but not readable.
  fs::create_directories(granola().parent_path());
  write_text(granola(), "x");
  const std::string why = unreadable + core::os_error(ENOTDIR);
  auto probe = ok_of(program.call("granola_probe"));
  // Installed means that something exists at the path. Reading it as a folder fails with ENOTDIR,
  // and this time the probe carries the error text the listing would give.
  EXPECT_EQ(probe.dump(), json::obj({{"installed", true},
                                     {"readable", false},
                                     {"meetingCount", json::Value()},
                                     {"error", why},
                                     {"basePath", base}})
                              .dump());
  EXPECT_EQ(ok_of(program.call("granola_is_installed")).dump(), "true");

  // Only files, and folders without metadata.json: an empty list.
  fs::remove(granola());
  fs::create_directories(granola() / "no-metadata");
  write_text(granola() / "loose.json", "{}");
  write_text(granola() / "no-metadata" / "notes.md", "n");
  // An existing folder without meetings gives an empty list and a count of 0, distinct from the
  // error and the null count above.
  EXPECT_EQ(ok_of(program.call("granola_list_local_meetings")).dump(), "[]");
  EXPECT_EQ(ok_of(program.call("granola_probe")).find("meetingCount")->dump(), "0");
  EXPECT_EQ(program.finish(), 0);
  // The program's error output is searched after finish, when it can write no more.
  EXPECT_NE(program.stderr_text().find("[Granola] probe failed: " + why + "\n"), std::string::npos);
}

TEST(GranolaFolders, MetadataTableAndDateOrder) {
  // Sits outside the Granola folder with valid metadata, so if a link to it is left out, the
  // reason is the link and not the content.
  const fs::path outside = testing_support::make_temp_dir("outside");
  write_text(outside / "metadata.json", R"({"title":"outside"})");
  // Three hundred nested arrays are well-formed JSON, so the depth alone makes this file
  // unacceptable.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  struct Case {
    std::string folder, metadata;
    std::optional<std::string> listed;  // id, title, date and attendees; nothing when left out
  };
  // Values of an unexpected type become null instead of dropping the meeting, and a mixed attendee
  // list keeps its strings. A null date falls back to "created_at", but an empty one counts as a
  // date and stays. Text that is not valid JSON, is nested too deeply or is not UTF-8 leaves the
  // meeting out.
  const std::vector<Case> cases = {
      {"empty", "{}", R"("id":null,"title":null,"date":null,"attendees":null)"},
      {"not-object", "[1,2]", R"("id":null,"title":null,"date":null,"attendees":null)"},
      {"created", R"({"date":null,"created_at":"2024-05-01"})", R"("id":null,"title":null,"date":"2024-05-01","attendees":null)"},
      {"blank-date", R"({"date":"","created_at":"2024-05-03"})", R"("id":null,"title":null,"date":"","attendees":null)"},
      {"mixed", R"({"id":"m1","title":"Plan","attendees":["ann",{"n":1},3,"bob"],"extra":true})",
       R"("id":"m1","title":"Plan","date":null,"attendees":["ann","bob"])"},
      {"one-attendee", R"({"id":7,"attendees":"ann"})", R"("id":null,"title":null,"date":null,"attendees":null)"},
      {"d-0502", R"({"date":"2024-05-02"})", R"("id":null,"title":null,"date":"2024-05-02","attendees":null)"},
      {"d-0510", R"({"date":"2024-05-10"})", R"("id":null,"title":null,"date":"2024-05-10","attendees":null)"},
      {"d-none", R"({"title":"undated"})", R"("id":null,"title":"undated","date":null,"attendees":null)"},
      {"d-0502T", R"({"date":"2024-05-02T09:00"})", R"("id":null,"title":null,"date":"2024-05-02T09:00","attendees":null)"},
      {"invalid", "{not json", std::nullopt},
      {"too-deep", deep, std::nullopt},
      {"not-utf8", "{\"title\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) meeting(c.folder, c.metadata);
  // Links out are not followed: a meeting folder, or its metadata.json.
  fs::create_directory_symlink(outside, granola() / "linked-folder");
  // Here the folder is real and just its metadata.json points outside, so checking the folder's
  // path alone would not catch it.
  fs::create_directories(granola() / "linked-file");
  fs::create_symlink(outside / "metadata.json", granola() / "linked-file" / "metadata.json");
  // A FIFO never holds the listing.
  fs::create_directories(granola() / "fifo");
  fifo(granola() / "fifo" / "metadata.json");
  // A link that stays inside is followed.
  fs::create_directory_symlink(granola() / "d-0510", granola() / "alias");

  HeadlessSession program;
  auto list = ok_of(program.call("granola_list_local_meetings"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  // Keyed by path because several meetings share a date or have none, and their order among
  // themselves is not something the test relies on.
  std::map<std::string, std::string> by_path;
  std::vector<std::string> dates;
  for (const auto& m : list.as_array()) {
    std::string path = m.find("path")->as_string();
    json::Value rest = json::obj({{"id", *m.find("id")},
                                  {"title", *m.find("title")},
                                  {"date", *m.find("date")},
                                  {"attendees", *m.find("attendees")}});
    by_path[path] = rest.dump();
    // Dumped rather than read as a string, so a missing date (null) stays distinct from an empty
    // one ("").
    dates.push_back(m.find("date")->dump());
  }
  for (const auto& c : cases) {
    auto it = by_path.find(granola().string() + "/" + c.folder);
    if (!c.listed) {
      EXPECT_EQ(it, by_path.end()) << c.folder;
      continue;
    }
    ASSERT_NE(it, by_path.end()) << c.folder;
    EXPECT_EQ(it->second, "{" + *c.listed + "}") << c.folder;
  }
  // The alias is listed under its own path, not the folder it points to, so the same meeting
  // appears twice.
  EXPECT_EQ(by_path.count(granola().string() + "/alias"), 1u);
  // Thirteen cases less the three unreadable ones leave ten, and the alias makes eleven. The two
  // outward links and the FIFO add nothing.
  EXPECT_EQ(list.as_array().size(), 11u);
  // Newest first by the dates' bytes, the empty date last of the dated, then
  // every undated meeting.
  const std::vector<std::string> expected = {R"("2024-05-10")", R"("2024-05-10")", R"("2024-05-02T09:00")",
                                             R"("2024-05-02")", R"("2024-05-01")", R"("")",
                                             "null",             "null",             "null",
                                             "null",             "null"};
  // "2024-05-02T09:00" comes before "2024-05-02" because a longer string sorts above its own
  // prefix. The first date appears twice, for the folder and its alias.
  EXPECT_EQ(dates, expected);
  // The probe's count agrees with the listing, so it too skips the entries that cannot be read.
  EXPECT_EQ(ok_of(program.call("granola_probe")).find("meetingCount")->dump(), "11");
  EXPECT_EQ(program.finish(), 0);
}

// Sets up one folder for each way a read can go, then reads them all in one session. The rule it
// pins: a bad file inside a valid folder gives null for that part, while a bad folder path fails
// the whole command.
TEST(GranolaFolders, ReadingOneMeeting) {
  const fs::path outside = testing_support::make_temp_dir("outside");
  write_text(outside / "notes.md", "private");
  fs::create_directories(granola() / "notes-only");
  write_text(granola() / "notes-only" / "notes.md", "# Notes\nline two\n");
  fs::create_directories(granola() / "full");
  write_text(granola() / "full" / "metadata.json", R"({"z":1,"a":[true,null]})");
  write_text(granola() / "full" / "notes.md", "notes");
  write_text(granola() / "full" / "transcript.md", "Me: hi");
  fs::create_directories(granola() / "bad-notes");
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so the notes cannot be returned as
  // text.
  write_text(granola() / "bad-notes" / "notes.md", "caf\xe9");
  write_text(granola() / "bad-notes" / "metadata.json", "{oops");
  fs::create_directories(granola() / "linked-notes");
  fs::create_symlink(outside / "notes.md", granola() / "linked-notes" / "notes.md");
  fs::create_directories(granola() / "fifo-notes");
  fifo(granola() / "fifo-notes" / "notes.md");
  fs::create_directory_symlink(outside, granola() / "way-out");
  // The sibling's name begins with "Granola", so comparing the paths as plain strings would take
  // it for a folder inside. The check has to go by whole path components.
  fs::create_directories(test_home() / ".config" / "GranolaX" / "m");
  write_text(granola() / "file.md", "x");

  HeadlessSession program;
  auto read = [&](const std::string& path) { return program.call("granola_read_meeting_data", read_args(path)); };
  const std::string base = granola().string();
  // The base folder itself counts as inside, and having none of the three files is no error.
  EXPECT_EQ(ok_of(read(base)).dump(), R"({"metadata":null,"notes":null,"transcript":null})");
  EXPECT_EQ(ok_of(read(base + "/notes-only")).dump(),
            R"({"metadata":null,"notes":"# Notes\nline two\n","transcript":null})");
  // Passed through as written, keys in the file's order; a path with dots
  // resolves.
  EXPECT_EQ(ok_of(read(base + "/notes-only/../full/")).dump(),
            R"({"metadata":{"z":1,"a":[true,null]},"notes":"notes","transcript":"Me: hi"})");
  EXPECT_EQ(ok_of(read(base + "/bad-notes")).dump(), R"({"metadata":null,"notes":null,"transcript":null})");
  // The link's target is readable, so null here means the link was refused, not that the file was
  // missing.
  EXPECT_EQ(ok_of(read(base + "/linked-notes")).dump(), R"({"metadata":null,"notes":null,"transcript":null})");
  EXPECT_EQ(ok_of(read(base + "/fifo-notes")).dump(), R"({"metadata":null,"notes":null,"transcript":null})");

  const std::string outside_text = "Meeting path is outside the Granola data directory";
  // The link lies inside the folder but resolves outside it, so the decision has to be made on the
  // resolved path.
  EXPECT_EQ(error_of(read(base + "/way-out")), outside_text);
  EXPECT_EQ(error_of(read(base + "X/m")), outside_text);
  EXPECT_EQ(error_of(read(base + "/missing")), "Meeting path not found: " + not_found());
  // The path exists and is inside, but it is a plain file, which gets an error of its own instead
  // of "not found".
  EXPECT_EQ(error_of(read(base + "/file.md")), "Meeting directory not found");
  EXPECT_EQ(error_of(program.call("granola_read_meeting_data")).find("missing required key meetingPath") !=
                std::string::npos,
            true);
  EXPECT_EQ(program.finish(), 0);
  const std::string err = program.stderr_text();
  // The log names the path as the caller wrote it, while the error sent back leaves the path out.
  EXPECT_NE(err.find("[Granola] refused meeting_path outside Granola base: " + base + "/way-out\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[Granola] refused meeting_path outside Granola base: " + base + "X/m\n"), std::string::npos);
}

TEST(GranolaFolders, ReadingWithoutAGranolaFolder) {
  // This folder exists, so its own lookup succeeds and the error that comes out is about the
  // missing Granola folder. The zero-byte path below fails earlier, with the base still missing,
  // which shows the meeting path is resolved first.
  const fs::path elsewhere = testing_support::make_temp_dir("elsewhere");
  auto data = granola_read_meeting_data(elsewhere.string());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "Cannot read Granola data directory: " + not_found());
  // A zero byte names no file.
  EXPECT_EQ(granola_read_meeting_data(granola().string() + std::string(1, '\0')).error(),
            "Meeting path not found: " + core::os_error(EINVAL));
}

// --- The watcher, one tick at a time ---------------------------------------

struct Watcher : testing::Test {
  framework::App app =
      std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  GranolaSyncState state = create_shared_state();
  // Holds the ticks in the order the watchers started. A replaced watcher's tick stays here, so a
  // test can still run it and see it end.
  std::vector<std::function<bool()>> timers;
  // Takes the place of a real timer: it checks the ten second period and stores the tick instead
  // of scheduling it, so no test has to wait.
  WatchTimer timer = [this](std::chrono::milliseconds period, std::function<bool()> tick) {
    EXPECT_EQ(period, 10s);
    timers.push_back(std::move(tick));
  };
  meetings_tests::EventLog events;

  void SetUp() override {
    // Starting a watcher fails while the folder is missing, so it has to exist before a test calls
    // start.
    fs::create_directories(granola());
    events.listen(app.handle());
  }
  Result<bool> start() { return granola_start_watching(app.handle(), state, timer); }
  // Runs the watcher's tick; answers the events it emitted.
  std::vector<std::string> tick(size_t watcher = 0, bool* live = nullptr) {
    // The tick answers whether the timer should go on; false means the watcher has been cancelled.
    // An index with no watcher throws instead of running something undefined.
    bool go = timers.at(watcher)();
    if (live) *live = go;
    return events.take();
  }
  // The title is inserted as raw JSON, so a caller passes null bare and a string with its quotes
  // and escapes.
  static std::string announced(const std::string& folder, const std::string& title) {
    return std::string(kNewMeetingEvent) + R"( {"eventType":"new_meeting","meetingPath":")" + granola().string() +
           "/" + folder + R"(","meetingTitle":)" + title + "}";
  }
};

TEST_F(Watcher, AnnouncesEachFolderOnceWhenItHasMetadata) {
  // Present with metadata before the start, so it is known from the beginning. "pending" exists
  // too, but does not count as a meeting until its metadata.json appears.
  meeting("old", R"({"title":"Old"})");
  fs::create_directories(granola() / "pending");
  ASSERT_TRUE(answered_true(start()));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_TRUE(tick().empty());  // the first look: nothing new

  testing::internal::CaptureStdout();
  write_text(granola() / "pending" / "metadata.json", "{\"title\":\"a\\\"b\\nc\"}");
  // Unreadable metadata is still announced, with a null title, although the listing command leaves
  // such a meeting out.
  meeting("broken", "{nope");
  auto first = tick();
  // Both appear in the same look, and the order in which a directory is read is not fixed, so the
  // events are sorted before comparing.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{announced("broken", "null"), announced("pending", R"("a\"b\nc")")}));
  // Both folders are now known, including the one without a title, so a second look stays silent.
  EXPECT_TRUE(tick().empty());
  std::string out = testing::internal::GetCapturedStdout();
  // The log line escapes the quote and the line break, so a title cannot spread over several lines
  // of output.
  EXPECT_NE(out.find("[GranolaSync] New meeting detected: Some(\"a\\\"b\\nc\")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[GranolaSync] New meeting detected: None\n"), std::string::npos) << out;

  // Gone and back within one interval: no look missed it.
  fs::remove_all(granola() / "old");
  meeting("old", R"({"title":"Old"})");
  EXPECT_TRUE(tick().empty());
  // Gone for one look: announced again when it is back.
  fs::remove_all(granola() / "old");
  // This look sees the folder missing and forgets it, which is what makes its return count as new.
  EXPECT_TRUE(tick().empty());
  meeting("old", R"({"title":"Old"})");
  EXPECT_EQ(tick(), std::vector<std::string>{announced("old", R"("Old")")});
  // A link out is no meeting folder of the watcher either.
  const fs::path outside = testing_support::make_temp_dir("outside");
  write_text(outside / "metadata.json", "{}");
  fs::create_directory_symlink(outside, granola() / "way-out");
  EXPECT_TRUE(tick().empty());
}

// Losing the whole folder is an error, not a look that found no meetings. The known set survives
// it, otherwise "kept" would be announced again once the folder is back.
TEST_F(Watcher, AFolderThatGoesAwayIsReportedEveryTick) {
  meeting("kept", "{}");
  ASSERT_TRUE(start());
  EXPECT_TRUE(tick().empty());
  // Renaming takes the folder away with its content intact, so the same meetings return with it.
  fs::rename(granola(), granola().string() + ".away");
  const std::string error = std::string(kWatchErrorEvent) + R"( {"eventType":"watch_error","meetingPath":")" +
                            granola().string() + R"(","meetingTitle":"Cannot read Granola data directory: )" +
                            not_found() + "\"}";
  EXPECT_EQ(tick(), std::vector<std::string>{error});
  // The error is not reported just once: the tick repeats it for as long as the folder cannot be
  // read.
  EXPECT_EQ(tick(), std::vector<std::string>{error});
  // Back with a new meeting: only that one is announced.
  fs::rename(granola().string() + ".away", granola());
  meeting("fresh", R"({"title":"Fresh"})");
  EXPECT_EQ(tick(), std::vector<std::string>{announced("fresh", R"("Fresh")")});
}

TEST_F(Watcher, ANewStartReplacesTheWatcherAndStopCancelsIt) {
  EXPECT_TRUE(answered_true(granola_stop_watching(state)));  // nothing to stop
  ASSERT_TRUE(start());
  // Added after the first start and before the second: new to the first watcher, already known to
  // the second. That tells which of them is still working.
  meeting("between", "{}");
  ASSERT_TRUE(start());
  ASSERT_EQ(timers.size(), 2u);
  testing::internal::CaptureStdout();
  bool live = true;
  // The replaced watcher notices at its next tick that it was cancelled. It ends before looking at
  // the folder, so "between" is not announced.
  EXPECT_TRUE(tick(0, &live).empty());
  EXPECT_FALSE(live);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[GranolaSync] Watcher cancelled\n");
  // The second watcher knew "between" from its start.
  EXPECT_TRUE(tick(1, &live).empty());
  EXPECT_TRUE(live);

  // A start that fails leaves the running watcher alone.
  fs::rename(granola(), granola().string() + ".away");
  // The folder is checked before the running watcher is replaced, so this failure cancels nothing,
  // as the next tick shows.
  EXPECT_EQ(start().error(), "Granola directory not found");
  fs::rename(granola().string() + ".away", granola());
  meeting("later", "{}");
  EXPECT_EQ(tick(1, &live), std::vector<std::string>{announced("later", "null")});
  EXPECT_TRUE(live);

  EXPECT_TRUE(answered_true(granola_stop_watching(state)));
  testing::internal::CaptureStdout();
  // Stopping does not remove the tick from the timer; the tick itself finds out when it next runs,
  // and answers false.
  EXPECT_TRUE(tick(1, &live).empty());
  EXPECT_FALSE(live);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[GranolaSync] Watcher cancelled\n");

  // A poisoned state refuses both commands.
  try {
    auto lock = state->lock();
    // An exception of any type poisons the lock when it leaves the scope of the held guard, not
    // just a core::Panic.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(start().error(), core::kPoisonedLock);
  EXPECT_EQ(granola_stop_watching(state).error(), core::kPoisonedLock);
  // None of the failed starts, with the folder missing or the state poisoned, handed a tick to the
  // timer.
  EXPECT_EQ(timers.size(), 2u);
}

TEST(GranolaWatching, CommandsThroughTheProgram) {
  HeadlessSession program;
  // Stopping with no watcher running succeeds, so a caller need not know whether one was started.
  EXPECT_EQ(ok_of(program.call("granola_stop_watching")).dump(), "true");
  EXPECT_EQ(error_of(program.call("granola_start_watching")), "Granola directory not found");
  meeting("m", "{}");
  EXPECT_EQ(ok_of(program.call("granola_start_watching")).dump(), "true");
  // The first look comes at once and finds nothing new; a meeting added now
  // would be announced within ten seconds.
  EXPECT_EQ(ok_of(program.call("granola_stop_watching")).dump(), "true");
  EXPECT_EQ(program.finish(), 0);
  // "m" existed before the watcher started, so it belongs to the known set and must not be
  // announced.
  EXPECT_TRUE(program.events_named(kNewMeetingEvent).empty());
}

}  // namespace
}  // namespace granola_test
