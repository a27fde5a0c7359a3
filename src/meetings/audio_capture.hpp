#pragma once
// System-audio capture: the sound the desktop plays, taken from the sound
// server's monitor of the default output, turned into 16 kHz mono 16-bit PCM,
// appended to the open system-audio WAV file and broadcast to the web
// interface as "system-audio-chunk".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "framework/app.hpp"
#include "meetings/audio_file.hpp"

namespace audio_capture {

inline constexpr const char* kChunkEvent = "system-audio-chunk";
inline constexpr const char* kWarningEvent = "audio-capture-warning";
// The longest start or stop waits for the sound server.
inline constexpr std::chrono::milliseconds kServerWait{5000};

// --- The capture layer ---------------------------------------------------------

// One buffer of a delivered list; `data` is null for a hole.
struct AudioBuffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// What the capture layer delivers: an output of some type with, for audio,
// its buffer list (absent: the sample carries none).
struct SampleBuffer {
  bool is_audio = true;
  std::optional<std::span<const AudioBuffer>> buffers;
};

using OutputHandler = std::function<void(const SampleBuffer&)>;

// Sound sources the capture can record from (displays, in the design the
// capture follows; here the monitors of the default output).
struct ShareableContent {
  std::vector<std::string> displays;
};

// A created capture stream: 48000 Hz, two channels of 32-bit floats. Errors
// are the capture layer's descriptions.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Samples go to the handler on the layer's own serial thread.
  virtual void set_output_handler(OutputHandler handler) = 0;
  virtual Status start(std::chrono::milliseconds limit) = 0;
  virtual Status stop(std::chrono::milliseconds limit) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<ShareableContent> shareable_content(std::chrono::milliseconds limit) = 0;
  virtual Result<std::unique_ptr<CaptureStream>> create_stream(const ShareableContent& content,
                                                               const std::string& display) = 0;
};

namespace platform {
// The sound server's asynchronous client: a recording stream on the monitor
// of the default output.
std::shared_ptr<CaptureBackend> pulse_backend();
}  // namespace platform

// --- Conversion ------------------------------------------------------------------

// The bytes of every buffer with data, in list order.
std::string join_buffers(std::span<const AudioBuffer> buffers);
// Interleaved stereo 32-bit little-endian floats at 48 kHz to mono signed
// 16-bit little-endian PCM at 16 kHz; each call starts at its own frame 0.
std::vector<uint8_t> convert_to_pcm16(std::string_view bytes);

// --- The state -------------------------------------------------------------------

class CaptureState {
 public:
  explicit CaptureState(std::shared_ptr<CaptureBackend> backend);

  Status start(const framework::AppHandle& app, const audio_file::SharedAudioFileState& audio_files);
  Status stop();
  bool is_active() const { return is_active_->load(); }
  bool has_stream() const { return stream_ != nullptr; }
  uint32_t empty_buffer_count() const { return empty_buffer_count_->load(); }

 private:
  std::shared_ptr<CaptureBackend> backend_;
  std::unique_ptr<CaptureStream> stream_;
  std::shared_ptr<std::atomic<bool>> is_active_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint32_t>> empty_buffer_count_ = std::make_shared<std::atomic<uint32_t>>(0);
};

using SharedCaptureState = std::shared_ptr<core::Guarded<CaptureState>>;
// With the sound server's capture layer.
SharedCaptureState create_shared_state();
SharedCaptureState create_shared_state(std::shared_ptr<CaptureBackend> backend);

// What the output handler shares with the commands and the recording.
struct HandlerContext {
  framework::AppHandle app;
  std::shared_ptr<std::atomic<bool>> is_active;
  std::shared_ptr<std::atomic<uint32_t>> empty_buffer_count;
  audio_file::SharedAudioFileState audio_files;
};
// The output handler's work for one sample; never takes the capture lock.
void handle_sample(const HandlerContext& context, const SampleBuffer& sample);

// The commands.
Result<bool> get_audio_capture_status(const SharedCaptureState& state);
Status start_system_audio_capture(const framework::AppHandle& app, const SharedCaptureState& state,
                                  const audio_file::SharedAudioFileState& audio_files);
Status stop_system_audio_capture(const SharedCaptureState& state);

}  // namespace audio_capture
