#pragma once
// A meeting's recording: a microphone and a system-audio WAV file (16 kHz
// mono 16-bit PCM) side by side in "recordings/<document id>", and the upkeep
// of the recordings and meeting logs on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace audio_file {

namespace fs = std::filesystem;

inline constexpr const char* kRecordingsDirName = "recordings";
inline constexpr size_t kWavHeaderSize = 44;
// The largest data size whose RIFF size (data + 36) still fits 32 bits.
inline constexpr uint32_t kMaxDataLen = 0xFFFFFFFFu - 36;

// One open WAV file, written forward after its header.
class WavWriter {
 public:
  // Creates the file exclusively (never over an existing one), private to
  // the owner, and writes the header with data size 0.
  static Result<WavWriter> create(const fs::path& path);

  // The 44-byte header at the current position, one write per field.
  Status write_wav_header(uint32_t data_size);
  // Appends the bytes and counts them; a failed write counts nothing.
  Status write_data(std::span<const uint8_t> bytes);
  // Rewrites the header with the counted size and closes the file (also on
  // failure); answers the path.
  Result<fs::path> finalize() &&;

  const fs::path& path() const { return path_; }

  // Data bytes written after the header.
  uint32_t data_len = 0;

 private:
  WavWriter(fs::path path, core::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
  fs::path path_;
  core::UniqueFd file_;
};

// The answer of finalizing: each path as text, or null.
struct AudioFilePaths {
  std::optional<std::string> mic;
  std::optional<std::string> system;
  std::optional<std::string> directory;
};
json::Value to_json(const AudioFilePaths& paths);

// The current recording.
struct AudioFileState {
  std::optional<WavWriter> mic_writer;
  std::optional<WavWriter> system_writer;
  std::optional<fs::path> recording_dir;

  Status start(const fs::path& app_data_dir, std::string_view document_id);
  Status write_mic_chunk(std::span<const uint8_t> bytes);
  // Called for every captured system-audio buffer; nothing open: nothing done.
  Status write_system_chunk(std::span<const uint8_t> bytes);
  Result<AudioFilePaths> finalize();
};

// The managed handle shared by the recording commands and the system-audio
// capture.
using SharedAudioFileState = std::shared_ptr<core::Guarded<AudioFileState>>;
SharedAudioFileState create_shared_state();

// The recording commands.
Status start_audio_file_recording(const framework::AppHandle& app, const SharedAudioFileState& state,
                                  const std::string& document_id);
Status save_mic_audio_chunk(const SharedAudioFileState& state, const std::vector<uint8_t>& chunk);
Result<AudioFilePaths> finalize_audio_recording(const SharedAudioFileState& state);

// --- Recording folder maintenance --------------------------------------------

// Removes files and links older than the age (by their own modification
// time) from the tree, and folders left empty; never enters a link. Answers
// the number of files removed, modulo 2^32.
Result<uint32_t> sweep_dir_recursive(const fs::path& folder, uint64_t max_age_secs);
// The age for `maxAgeDays`: three days when absent, at least one day,
// saturating at the largest 64-bit number.
uint64_t max_age_secs_for(std::optional<uint64_t> max_age_days);

Result<uint32_t> sweep_stale_local_recordings(const framework::AppHandle& app,
                                               const std::optional<uint64_t>& max_age_days);
Result<bool> delete_local_recording_directory(const framework::AppHandle& app, const std::string& directory);

// --- Failure injection for tests ----------------------------------------------

enum class FileStep { CreateDir, CreateFile, WriteData, Finalize };
// Answers an errno to fail the step with, or 0. nullptr removes the hook.
using FailureHook = std::function<int(FileStep step, const fs::path& path)>;
void set_failure_hook_for_tests(FailureHook hook);

}  // namespace audio_file
