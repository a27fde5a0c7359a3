/*
 * Records a meeting as two WAV files, one per audio source, and reports where they ended up.
 * start() picks a free pair of names and opens both writers, the chunk methods append raw bytes to
 * them, and finalize() goes back to fill in the sizes that were unknown while recording. A set
 * writer in AudioFileState is what marks a recording as active. The commands at the end wrap these
 * methods and take the shared lock for the whole call, so starting, writing and finalizing through
 * them cannot interleave. Errors travel up as text, with a prefix added at each level that knows
 * more.
 */
#include "meetings/audio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/app.hpp"

namespace audio_file {

namespace {

// Guards failure_hook, which is set and called under this one lock.
std::mutex hook_mutex;
FailureHook failure_hook;

// The errno a test asked this step to fail with, or 0.
int injected(FileStep step, const fs::path& path) {
  // The lock stays held while the hook runs, so a hook that calls set_failure_hook_for_tests would
  // lock the same mutex twice.
  std::lock_guard lock(hook_mutex);
  return failure_hook ? failure_hook(step, path) : 0;
}

constexpr const char* kLockPrefix = "Internal error: failed to acquire audio file lock: ";
constexpr const char* kPassesLimit = "recording passes the 4 GiB WAV limit";
// Enough for a recording restarted many times within one second.
constexpr int kMaxNameSuffix = 10000;

bool write_field(int fd, const void* data, size_t size) { return core::write_all(fd, data, size); }

// WAV numbers are little-endian, so the bytes are split by hand and do not depend on the machine:
// 16000 is 0x3E80 and goes out as 80 3E 00 00.
bool write_u32(int fd, uint32_t v) {
  const std::array<uint8_t, 4> b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return write_field(fd, b.data(), b.size());
}

bool write_u16(int fd, uint16_t v) {
  const std::array<uint8_t, 2> b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return write_field(fd, b.data(), b.size());
}

// Whether anything (a link included) already has the name.
bool name_taken(const fs::path& path) {
  // lstat looks at a link itself, so even a link that points nowhere takes the name. Any failure
  // of lstat counts as free; the exclusive open in WavWriter::create has the last word.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A document id names exactly one folder inside the recordings root; the
// empty id is the root itself.
bool is_plain_folder_name(std::string_view id) {
  // Without these checks ".." would climb out of the root and an id starting with a slash would
  // replace the whole path when joined. A zero byte would cut the name short once it is passed as
  // a C string.
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Status write_chunk(std::optional<WavWriter>& writer, std::span<const uint8_t> bytes, const char* prefix) {
  // With no writer open the chunk is dropped and the call succeeds, so audio arriving before start
  // or after finalize is no error.
  if (!writer) return {};
  auto written = writer->write_data(bytes);
  if (!written) return fail(prefix + written.error());
  return {};
}

}  // namespace

void set_failure_hook_for_tests(FailureHook hook) {
  std::lock_guard lock(hook_mutex);
  failure_hook = std::move(hook);
}

// --- WavWriter ---------------------------------------------------------------

Result<WavWriter> WavWriter::create(const fs::path& path) {
  // Asked before the open, so an injected failure leaves no file behind.
  if (int err = injected(FileStep::CreateFile, path)) return fail(core::os_error(err));
  // O_EXCL makes an existing name, links included, an error instead of truncating what is there.
  // Mode 0600 keeps the recording readable by its owner only.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fail(core::last_os_error());
  WavWriter writer(path, std::move(fd));
  // The placeholder header takes up the first 44 bytes and leaves the position right behind them,
  // where write_data starts appending.
  if (auto header = writer.write_wav_header(0); !header) return fail(header.error());
  return writer;
}

Status WavWriter::write_wav_header(uint32_t data_size) {
  const int fd = file_.get();
  // The chain stops at the first failed write, so errno still belongs to that write when it is
  // read below. The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of
  // format chunk and 8 of data chunk header make 36. One second of sound is 32000 data bytes,
  // giving a RIFF size of 32036 and a file of 32044 bytes.
  const bool ok = write_field(fd, "RIFF", 4) &&        //
                  write_u32(fd, data_size + 36) &&     // RIFF size
                  write_field(fd, "WAVE", 4) &&        //
                  write_field(fd, "fmt ", 4) &&        //
                  write_u32(fd, 16) &&                 // format chunk size
                  write_u16(fd, 1) &&                  // PCM
                  write_u16(fd, 1) &&                  // one channel
                  write_u32(fd, 16000) &&              // samples per second
                  write_u32(fd, 32000) &&              // bytes per second
                  write_u16(fd, 2) &&                  // bytes per frame
                  write_u16(fd, 16) &&                 // bits per sample
                  write_field(fd, "data", 4) &&        //
                  write_u32(fd, data_size);            // data size
  if (!ok) return fail(core::last_os_error());
  return {};
}

Status WavWriter::write_data(std::span<const uint8_t> bytes) {
  // The size fields are 32 bits wide: a chunk that would overflow them is
  // refused whole rather than leaving a header that lies.
  if (bytes.size() > static_cast<size_t>(kMaxDataLen - data_len)) return fail(kPassesLimit);
  if (int err = injected(FileStep::WriteData, path_)) return fail(core::os_error(err));
  // data_len grows only after the whole chunk is written, since finalize() puts this count into
  // the header.
  if (!core::write_all(file_.get(), bytes.data(), bytes.size())) return fail(core::last_os_error());
  data_len += static_cast<uint32_t>(bytes.size());
  return {};
}

Result<fs::path> WavWriter::finalize() && {
  // The writer is consumed: its file closes when it goes, on every path.
  if (int err = injected(FileStep::Finalize, path_)) return fail(core::os_error(err));
  // Back to the start, so the second header lands exactly on the first one. It has the same length
  // and touches no audio.
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return fail(core::last_os_error());
  TRY_STATUS(write_wav_header(data_len));
  file_.reset();
  return path_;
}

// --- AudioFileState ----------------------------------------------------------

json::Value to_json(const AudioFilePaths& paths) {
  return json::obj({{"mic", paths.mic}, {"system", paths.system}, {"directory", paths.directory}});
}

Status AudioFileState::start(const fs::path& app_data_dir, std::string_view document_id) {
  // Either writer alone is enough to refuse, because overwriting it here would drop a file that
  // has not been finalized.
  if (mic_writer || system_writer) return fail("Audio file recording already active");
  if (!is_plain_folder_name(document_id)) return fail("Refusing to record outside recordings root");
  const std::string stamp = timeutil::format_utc(timeutil::now(), "%Y%m%d_%H%M%S");
  fs::path dir = app_data_dir / kRecordingsDirName / fs::path(std::string(document_id));
  // Recordings are private: every folder made for them is the owner's only.
  int dir_err = injected(FileStep::CreateDir, dir);
  Status made = dir_err ? Status(fail(core::os_error(dir_err))) : files::create_private_dirs(dir);
  if (!made) return fail("Failed to create recordings directory: " + made.error());

  // Two starts within one second would name the same pair: the later one
  // takes the next free suffix, so no earlier recording is ever overwritten.
  fs::path mic_path, system_path;
  // Both names must be free, so a pair always shares one base: the first try is the bare stamp,
  // the second adds "-2", the third "-3". At 10000 the loop ends without looking, and if that name
  // is taken too, the exclusive create reports it.
  for (int k = 1;; ++k) {
    std::string base = k == 1 ? stamp : stamp + "-" + std::to_string(k);
    mic_path = dir / (base + "_mic.wav");
    system_path = dir / (base + "_system.wav");
    if (k == kMaxNameSuffix || (!name_taken(mic_path) && !name_taken(system_path))) break;
  }
  auto mic = WavWriter::create(mic_path);
  if (!mic) return fail("Failed to create mic WAV file: " + mic.error());
  mic_writer.emplace(std::move(*mic));
  auto system = WavWriter::create(system_path);
  if (!system) return fail("Failed to create system WAV file: " + system.error());
  system_writer.emplace(std::move(*system));
  // Set last, so the folder is recorded only once both files are open.
  recording_dir = std::move(dir);
  return {};
}

Status AudioFileState::write_mic_chunk(std::span<const uint8_t> bytes) {
  return write_chunk(mic_writer, bytes, "Failed to write mic audio chunk: ");
}

Status AudioFileState::write_system_chunk(std::span<const uint8_t> bytes) {
  return write_chunk(system_writer, bytes, "Failed to write system audio chunk: ");
}

Result<AudioFilePaths> AudioFileState::finalize() {
  AudioFilePaths paths;
  // The exchange empties the member before anything can fail. A plain move would leave the
  // optional engaged, and the next start() would still see an active recording.
  if (auto mic = std::exchange(mic_writer, std::nullopt)) {
    auto done = std::move(*mic).finalize();
    if (!done) return fail("Failed to finalize mic WAV: " + done.error());
    paths.mic = text::lossy_path(*done);
  }
  if (auto system = std::exchange(system_writer, std::nullopt)) {
    auto done = std::move(*system).finalize();
    if (!done) return fail("Failed to finalize system WAV: " + done.error());
    paths.system = text::lossy_path(*done);
  }
  // With nothing recorded all three paths stay empty and the call still succeeds.
  if (auto dir = std::exchange(recording_dir, std::nullopt)) paths.directory = text::lossy_path(*dir);
  return paths;
}

SharedAudioFileState create_shared_state() { return std::make_shared<core::Guarded<AudioFileState>>(); }

// --- Commands ----------------------------------------------------------------

Status start_audio_file_recording(const framework::AppHandle& app, const SharedAudioFileState& state,
                                  const std::string& document_id) {
  // Resolved before locking, so a failure here never touches the shared state.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("Failed to resolve app data directory: " + data_dir.error());
  auto lock = state->lock();
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->start(*data_dir, document_id);
}

Status save_mic_audio_chunk(const SharedAudioFileState& state, const std::vector<uint8_t>& chunk) {
  // The lock is held through the disk write, so a slow write delays every other user of the state.
  auto lock = state->lock();
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->write_mic_chunk(chunk);
}

Result<AudioFilePaths> finalize_audio_recording(const SharedAudioFileState& state) {
  auto lock = state->lock();
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->finalize();
}

}  // namespace audio_file
