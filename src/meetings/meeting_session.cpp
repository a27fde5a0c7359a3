/*
 * Keeps one meeting session in memory behind a lock, and its lines in a private log file. Start
 * prepares the log first and then replaces the stored snapshot; the other commands act on whatever
 * snapshot is stored at that moment. The log path in the snapshot is the switch: without it,
 * append does nothing and read gives empty text. Append and read do their file work with the lock
 * held, so a stop can't take the path halfway through. Start and stop emit the snapshot, while
 * pause and resume change the phase silently.
 */
#include "meetings/meeting_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/app.hpp"

namespace meeting_session {

namespace {

// Writing and reading a phase share this table, so a name written by one is accepted by the other.
constexpr std::array<json::EnumName<MeetingSessionPhase>, 4> kPhaseNames = {{
    {"idle", MeetingSessionPhase::Idle},
    {"recording", MeetingSessionPhase::Recording},
    {"paused", MeetingSessionPhase::Paused},
    {"summarizing", MeetingSessionPhase::Summarizing},
}};

// Milliseconds since the epoch; 0 for a clock that reads earlier.
uint64_t epoch_millis_now() {
  int64_t ms = timeutil::unix_millis(timeutil::now());
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint32_t random_u32() {
  std::array<uint8_t, 4> bytes{};
  crypto::random_bytes(bytes);
  // The bytes join lowest first, so 1, 2, 0, 0 gives 513 on every machine. Each is widened before
  // its shift, because a promoted byte of 128 or more shifted by 24 would not fit a signed int.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void emit_change(const framework::AppHandle& app, const MeetingSessionSnapshot& snapshot) {
  (void)app.emit(kSessionChangeEvent, to_json(snapshot));
}

}  // namespace

std::string_view phase_name(MeetingSessionPhase phase) { return json::enum_name<MeetingSessionPhase>(phase, kPhaseNames); }

Result<MeetingSessionPhase> read(const json::Value& v, json::Tag<MeetingSessionPhase>) {
  return json::read_enum<MeetingSessionPhase>(v, kPhaseNames);
}

json::Value to_json(const MeetingSessionSnapshot& s) {
  return json::obj({
      {"sessionId", s.session_id},
      {"documentId", s.document_id},
      {"phase", phase_name(s.phase)},
      {"startedAtMs", s.started_at_ms},
      {"walPath", s.wal_path},
      {"chunkCount", s.chunk_count},
  });
}

std::string format_session_id(uint64_t epoch_ms, uint32_t random) {
  // The longest id is 16 digits, a dash, 8 digits and the closing zero, 26 bytes in all. A time of
  // 255 with random 16 gives "ff-10".
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llx-%x", static_cast<unsigned long long>(epoch_ms), random);
  return buf;
}

Result<MeetingSessionSnapshot> meeting_session_start(const framework::AppHandle& app, SharedMeetingSession& state,
                                                     const std::optional<std::string>& document_id) {
  // Each failure up to the folder sync returns before the shared state is touched, so a failed
  // start leaves the earlier snapshot stored.
  std::string session_id = format_session_id(epoch_millis_now(), random_u32());
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("app_data_dir: " + data_dir.error());
  // Meeting logs are private: the folder and each log are the owner's only.
  auto wal_dir = *data_dir / kWalDirName;
  if (auto made = files::create_private_dirs(wal_dir); !made) return fail("create wal dir: " + made.error());
  auto wal_path = wal_dir / (session_id + ".wal");
  if (auto init = files::write_private_nofollow(wal_path, ""); !init) return fail("init wal: " + init.error());
  // The new log's folder entry reaches the disk before any line is synced
  // into it.
  if (auto synced = files::sync_dir(wal_dir); !synced) return fail("init wal: " + synced.error());

  MeetingSessionSnapshot snapshot;
  snapshot.session_id = std::move(session_id);
  snapshot.document_id = document_id;
  snapshot.phase = MeetingSessionPhase::Recording;
  // The clock is read again here, so this value can be slightly later than the time inside the
  // session id.
  snapshot.started_at_ms = epoch_millis_now();
  snapshot.wal_path = text::lossy_path(wal_path);
  snapshot.chunk_count = 0;
  // A poisoned lock keeps the stored session; the new one is still answered.
  if (auto lock = state.inner.lock()) **lock = snapshot;
  // The lock is already released here, so a listener that asks for the state is not held up by
  // this call.
  emit_change(app, snapshot);
  return snapshot;
}

Result<MeetingSessionSnapshot> meeting_session_stop(const framework::AppHandle& app, SharedMeetingSession& state) {
  MeetingSessionSnapshot copy;
  // Both values outlive the locked block, so that the unlink and the event run without the lock.
  std::optional<std::string> taken;
  {
    auto lock = state.inner.lock();
    if (!lock) return fail(lock.error());
    (*lock)->phase = MeetingSessionPhase::Idle;
    // Taking the path out makes a second stop delete nothing. The id, document, start time and
    // chunk count stay in the snapshot.
    taken = std::exchange((*lock)->wal_path, std::nullopt);
    copy = **lock;
  }
  // The result is ignored, so a log that has already gone doesn't fail the stop.
  if (taken) (void)::unlink(taken->c_str());
  emit_change(app, copy);
  return copy;
}

Status meeting_session_pause(SharedMeetingSession& state) {
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  // In any other phase the call changes nothing and still succeeds, so a repeated pause is
  // harmless.
  if ((*lock)->phase == MeetingSessionPhase::Recording) (*lock)->phase = MeetingSessionPhase::Paused;
  return {};
}

Status meeting_session_resume(SharedMeetingSession& state) {
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  if ((*lock)->phase == MeetingSessionPhase::Paused) (*lock)->phase = MeetingSessionPhase::Recording;
  return {};
}

Status meeting_session_append_wal(SharedMeetingSession& state, const std::string& line) {
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  // The path decides here and not the phase, so lines are still accepted while paused.
  if (!(*lock)->wal_path) return {};
  // A log that has disappeared is created again for the owner alone, and a symbolic link in its
  // place makes the open fail.
  core::UniqueFd fd(
      ::open((*lock)->wal_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fail("open wal: " + core::last_os_error());
  std::string record = line;
  record.push_back('\n');
  // Synced before the command answers, so an appended line outlives a
  // power cut as well as a kill.
  if (auto written = files::write_synced(fd.get(), record); !written) return fail("write wal: " + written.error());
  // Counts appended records after a successful sync. A record "a\nb" adds one here, although it
  // reads back as two lines.
  ++(*lock)->chunk_count;
  return {};
}

Result<std::string> meeting_session_read_wal(SharedMeetingSession& state) {
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  if (!(*lock)->wal_path) return std::string();
  auto content = files::read_regular(*(*lock)->wal_path);
  if (!content) return fail("read wal: " + content.error());
  // One invalid sequence rejects the whole log; nothing is replaced or cut.
  if (!text::is_valid_utf8(*content)) return fail("read wal: stream did not contain valid UTF-8");
  return content;
}

Result<MeetingSessionSnapshot> meeting_session_get_state(SharedMeetingSession& state) {
  auto lock = state.inner.lock();
  if (!lock) return fail(lock.error());
  return **lock;
}

}  // namespace meeting_session
