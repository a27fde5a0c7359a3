// The meeting session and its write-ahead log, through the real program.
#include "meetings/meeting_session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/files.hpp"
#include "core/panic.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HeadlessSession;

// The tests filter the program's recorded events by this name and compare its payloads with
// command answers, so the name is part of what they check.
constexpr const char* kChange = "meeting:session-change";

// The result refers into the answer, so callers use it within the same expression or copy it with
// plain auto; a reference kept from a temporary answer would dangle. An answer without "ok" yields
// a marker string, which fails the comparison readably instead of dereferencing null.
const json::Value& ok(const json::Value& answer) {
  static const json::Value missing("<no ok>");
  const json::Value* v = answer.find("ok");
  return v ? *v : missing;
}

// An answer without an error text comes back with its whole dump, so a failed comparison shows
// what the command really answered.
std::string error(const json::Value& answer) {
  const json::Value* e = answer.find("error");
  return e && e->is_string() ? e->as_string() : "<no error> " + answer.dump();
}

TEST(MeetingSession, SessionIdIsHexWithoutPadding) {
  EXPECT_EQ(meeting_session::format_session_id(1'700'000'000'000, 255), "18bcfe56800-ff");
  EXPECT_EQ(meeting_session::format_session_id(0, 0), "0-0");
  // The largest inputs give 16 and 8 hex digits, so neither number may be narrowed on its way into
  // the id.
  EXPECT_EQ(meeting_session::format_session_id(UINT64_MAX, UINT32_MAX), "ffffffffffffffff-ffffffff");
}

TEST(MeetingSession, EmptySessionBeforeAnyStart) {
  HeadlessSession program;
  // Comparing the dump also fixes the key order and which unset fields are null: the session id is
  // an empty string, the document and log path are null.
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).dump(),
            R"({"sessionId":"","documentId":null,"phase":"idle","startedAtMs":null,"walPath":null,"chunkCount":0})");
  // Nothing to append to, nothing to read, nothing created.
  EXPECT_EQ(ok(program.call("meeting_session_append_wal", json::obj({{"line", "x"}}))).dump(), "null");
  EXPECT_EQ(ok(program.call("meeting_session_read_wal")).dump(), R"("")");
  EXPECT_EQ(ok(program.call("meeting_session_pause")).dump(), "null");
  EXPECT_EQ(ok(program.call("meeting_session_resume")).dump(), "null");
  // Neither pause nor resume may leave idle, although both have just answered without an error.
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("phase")->as_string(), "idle");
  EXPECT_FALSE(fs::exists(*files::app_data_dir() / "meeting-wal"));
  // Arguments are checked even without a session: a valid line is silently dropped, but an absent
  // or wrongly typed one is an error.
  EXPECT_NE(error(program.call("meeting_session_append_wal")).find("missing required key line"), std::string::npos);
  EXPECT_NE(error(program.call("meeting_session_append_wal", json::obj({{"line", 1}}))).find("invalid type"),
            std::string::npos);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(program.events_named(kChange).empty());
}

TEST(MeetingSession, LifecycleAndLog) {
  HeadlessSession program;
  // Plain auto copies the session out of the answer; it is compared with files, later sessions and
  // events long after that answer is gone.
  auto first = ok(program.call("meeting_session_start"));
  ASSERT_TRUE(first.is_object()) << program.stderr_text();
  std::regex id_form("^[0-9a-f]+-[0-9a-f]+$");
  EXPECT_TRUE(std::regex_match(first.find("sessionId")->as_string(), id_form)) << first.dump();
  EXPECT_TRUE(first.find("documentId")->is_null());
  EXPECT_EQ(first.find("phase")->as_string(), "recording");
  EXPECT_EQ(first.find("chunkCount")->as_u64(), 0u);
  fs::path first_wal = first.find("walPath")->as_string();
  auto wal_dir = *files::app_data_dir() / "meeting-wal";
  EXPECT_EQ(first_wal, wal_dir / (first.find("sessionId")->as_string() + ".wal"));
  // The directory and the log are open to their owner alone, whatever the default file mode would
  // have allowed.
  EXPECT_EQ(testing_support::file_mode(wal_dir), 0700u);
  EXPECT_EQ(testing_support::file_mode(first_wal), 0600u);
  // The same modes as an outside program sees them. GNU stat prints one octal mode per path, in
  // argument order.
  EXPECT_EQ(testing_support::sh("stat -c %a " + wal_dir.string() + " " + first_wal.string()).out, "700\n600\n");

  // A restart replaces the session, keeps the old log and reports once.
  ASSERT_TRUE(ok(program.call("meeting_session_append_wal", json::obj({{"line", "old"}}))).is_null());
  auto second = ok(program.call("meeting_session_start", json::obj({{"documentId", "doc-1"}})));
  EXPECT_NE(second.find("sessionId")->as_string(), first.find("sessionId")->as_string());
  EXPECT_EQ(second.find("documentId")->as_string(), "doc-1");
  EXPECT_EQ(second.find("chunkCount")->as_u64(), 0u);
  // The restart came without a stop, so the first log is neither removed nor truncated, and the
  // second session writes to a file of its own.
  EXPECT_EQ(testing_support::read_text(first_wal), "old\n");
  fs::path wal = second.find("walPath")->as_string();

  // One command and the phase that must hold after it.
  struct Step {
    const char* cmd;
    json::Value args;
    const char* phase;
  };
  // The order matters, since each step starts from the phase the previous one left. Resuming while
  // recording and pausing twice succeed and change nothing.
  std::vector<Step> steps = {
      {"meeting_session_append_wal", json::obj({{"line", "a"}}), "recording"},
      {"meeting_session_resume", json::Value::object(), "recording"},
      {"meeting_session_pause", json::Value::object(), "paused"},
      {"meeting_session_pause", json::Value::object(), "paused"},
      {"meeting_session_append_wal", json::obj({{"line", "b"}}), "paused"},  // appends ignore the phase
      {"meeting_session_resume", json::Value::object(), "recording"},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(ok(program.call(step.cmd, step.args)).is_null()) << step.cmd;
    EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("phase")->as_string(), step.phase) << step.cmd;
  }
  EXPECT_EQ(ok(program.call("meeting_session_read_wal")).as_string(), "a\nb\n");
  // The two are "a" and "b"; the line "old" belonged to the replaced session and is not carried
  // over.
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("chunkCount")->as_u64(), 2u);

  // Empty lines and lines holding a line feed count once each.
  ok(program.call("meeting_session_append_wal", json::obj({{"line", ""}})));
  ok(program.call("meeting_session_append_wal", json::obj({{"line", "c\nd"}})));
  // The count follows appends, not lines of text: four appends leave five line feeds here, because
  // "c\nd" takes two lines. Counting lines in the file would give the wrong number.
  EXPECT_EQ(testing_support::read_text(wal), "a\nb\n\nc\nd\n");
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("chunkCount")->as_u64(), 4u);

  // Removed from outside: the next append creates it again.
  fs::remove(wal);
  // A session whose log has vanished is an error, unlike having no session, which reads as an
  // empty string.
  EXPECT_NE(error(program.call("meeting_session_read_wal")).find("read wal: No such file or directory (os error 2)"),
            std::string::npos);
  ok(program.call("meeting_session_append_wal", json::obj({{"line", "e"}})));
  // The new file starts empty and gets the private mode again, but the session's count goes on
  // from 4 to 5.
  EXPECT_EQ(testing_support::read_text(wal), "e\n");
  EXPECT_EQ(testing_support::file_mode(wal), 0600u);

  // Stop twice: both report, the second removes nothing.
  auto stopped = ok(program.call("meeting_session_stop"));
  // Stopping clears the phase and the log path and keeps the rest, so listeners can still tell
  // which session ended. The count of 5 is "a", "b", the empty line, "c\nd" and "e".
  EXPECT_EQ(stopped.find("phase")->as_string(), "idle");
  EXPECT_TRUE(stopped.find("walPath")->is_null());
  EXPECT_EQ(stopped.find("sessionId")->as_string(), second.find("sessionId")->as_string());
  EXPECT_EQ(stopped.find("documentId")->as_string(), "doc-1");
  EXPECT_EQ(stopped.find("chunkCount")->as_u64(), 5u);
  EXPECT_EQ(stopped.find("startedAtMs")->dump(), second.find("startedAtMs")->dump());
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_EQ(ok(program.call("meeting_session_stop")).dump(), stopped.dump());
  // With no log path left, an append succeeds without writing or counting, so a late line cannot
  // bring the removed file back.
  EXPECT_TRUE(ok(program.call("meeting_session_append_wal", json::obj({{"line", "late"}}))).is_null());
  EXPECT_EQ(ok(program.call("meeting_session_read_wal")).as_string(), "");
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("chunkCount")->as_u64(), 5u);
  EXPECT_EQ(ok(program.call("meeting_session_resume")).dump(), "null");
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("phase")->as_string(), "idle");
  EXPECT_FALSE(fs::exists(wal));
  // Stop removes the log of the current session; the one left by the restart stays on the disk.
  EXPECT_TRUE(fs::exists(first_wal));

  ASSERT_EQ(program.finish(), 0);
  auto changes = program.events_named(kChange);
  // Pauses, resumes and appends send no event. Each payload equals what the command answered, so a
  // listener needs no second query.
  ASSERT_EQ(changes.size(), 4u);  // two starts, two stops
  EXPECT_EQ(changes[0].find("payload")->dump(), first.dump());
  EXPECT_EQ(changes[1].find("payload")->dump(), second.dump());
  EXPECT_EQ(changes[2].find("payload")->dump(), stopped.dump());
  EXPECT_EQ(changes[3].find("payload")->dump(), stopped.dump());
}

TEST(MeetingSession, StartFailuresKeepTheStoredSession) {
  auto data = *files::app_data_dir();
  fs::create_directories(data);
  // A plain file sits where the directory belongs before the program starts, so creating the
  // directory fails with EEXIST, which is 17.
  testing_support::write_text(data / "meeting-wal", "a plain file");
  HeadlessSession program;
  EXPECT_EQ(error(program.call("meeting_session_start")), "create wal dir: File exists (os error 17)");
  // The failure comes before anything is stored or announced: the state is still the empty one and
  // no event goes out.
  EXPECT_EQ(ok(program.call("meeting_session_get_state")).find("sessionId")->as_string(), "");
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(program.events_named(kChange).empty());
}

// An appended line is on the disk before the command answers.
TEST(MeetingSession, AppendsAreSyncedBeforeTheyAreAcknowledged) {
  // The functions are called directly in this process, where the recorder can watch their syncs.
  auto app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  meeting_session::SharedMeetingSession state;
  auto started = meeting_session::meeting_session_start(app.handle(), state, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // Created after the start, so that whatever the start itself syncs is not counted.
  testing_support::DataSyncRecorder recorder;
  ASSERT_TRUE(meeting_session::meeting_session_append_wal(state, "first"));
  ASSERT_TRUE(meeting_session::meeting_session_append_wal(state, "second"));
  auto syncs = recorder.syncs();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].path, *started->wal_path);
  EXPECT_EQ(syncs[0].content, "first\n");
  // Each sync sees the file with its own line already written, so the write comes before the sync.
  // Batching the two appends would give one sync instead of two.
  EXPECT_EQ(syncs[1].content, "first\nsecond\n");
}

TEST(MeetingSession, PoisonedLock) {
  auto app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  std::vector<std::string> events;
  app.handle().add_event_listener([&](std::string_view e, const json::Value&) { events.emplace_back(e); });
  meeting_session::SharedMeetingSession state;
  try {
    // The exception leaves the block while the guard is alive, and releasing the lock during
    // unwinding is what poisons it.
    auto lock = state.inner.lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(meeting_session::meeting_session_stop(app.handle(), state).error(), poisoned);
  EXPECT_EQ(meeting_session::meeting_session_pause(state).error(), poisoned);
  EXPECT_EQ(meeting_session::meeting_session_resume(state).error(), poisoned);
  EXPECT_EQ(meeting_session::meeting_session_append_wal(state, "x").error(), poisoned);
  EXPECT_EQ(meeting_session::meeting_session_read_wal(state).error(), poisoned);
  EXPECT_EQ(meeting_session::meeting_session_get_state(state).error(), poisoned);
  // Start still creates its log, reports and answers the new session.
  auto started = meeting_session::meeting_session_start(app.handle(), state, "doc");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(fs::exists(*started->wal_path));
  // The one event is from the start; the stop that failed above announced nothing.
  EXPECT_EQ(events, std::vector<std::string>{kChange});
  // The new session is answered but not stored: behind the poisoned lock the old empty one
  // remains.
  EXPECT_EQ(state.inner.lock_ignoring_poison()->session_id, "");
}

}  // namespace
