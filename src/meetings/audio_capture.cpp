/*
 * Records system audio through a capture backend and passes it on as 16 kHz mono PCM. Starting
 * creates a stream whose handler joins the buffers of a sample, converts them, writes the result
 * to the shared audio file and emits it as an event. The handler shares the active flag and the
 * empty-buffer counter with CaptureState through shared pointers, so it needs neither the state
 * object nor its lock. The commands at the end take that lock and hold it for the whole call,
 * backend waits included.
 */
#include "meetings/audio_capture.hpp"

#include <cmath>
#include <cstring>

#include "core/diag.hpp"
#include "core/panic.hpp"

namespace audio_capture {

namespace {

constexpr const char* kLockPrefix = "Internal error: failed to acquire capture lock: ";

float float_at(std::string_view bytes, size_t index) {
  // The caller must make sure that four bytes exist at index * 4. Going through uint8_t keeps a
  // byte of 0x80 or more from being sign-extended over the higher bits, and the shifts fix
  // little-endian order on any host.
  uint32_t bits = static_cast<uint32_t>(static_cast<uint8_t>(bytes[index * 4])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[index * 4 + 1])) << 8 |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[index * 4 + 2])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[index * 4 + 3])) << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Clamped to [-1, 1], scaled, truncated toward zero with saturation; NaN is 0.
int16_t to_sample(float v) {
  // NaN must be caught first: it would pass through the comparisons below as false, and converting
  // it to an integer is undefined.
  if (std::isnan(v)) return 0;
  if (v < -1.0f) v = -1.0f;
  if (v > 1.0f) v = 1.0f;
  // The scale is the same on both sides of zero, so -1.0 becomes -32767, and 0.5 gives 16383.5,
  // which is cut to 16383.
  float scaled = v * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace

// --- Conversion ------------------------------------------------------------------

std::string join_buffers(std::span<const AudioBuffer> buffers) {
  // Joining before conversion keeps a frame intact when it is split across two buffers. A hole is
  // skipped, not filled with silence.
  std::string joined;
  for (const auto& b : buffers)
    if (b.data && b.size > 0) joined.append(reinterpret_cast<const char*>(b.data), b.size);
  return joined;
}

std::vector<uint8_t> convert_to_pcm16(std::string_view bytes) {
  const size_t floats = bytes.size() / 4;  // up to three trailing bytes are ignored
  const size_t frames = floats / 2;        // a last unpaired float too
  constexpr double kRatio = 48000.0 / 16000.0;
  // One sample comes from three frames: 3840 bytes are 960 floats, 480 frames and 160 samples, or
  // 320 bytes of output. Frames left over are dropped, not carried into the next call, so 7 frames
  // give 2 samples, and fewer than 3 give none.
  const size_t out_count = static_cast<size_t>(std::floor(static_cast<double>(frames) / kRatio));
  std::vector<uint8_t> out;
  out.reserve(out_count * 2);
  // Averages left and right: 0.5 and 0.25 give 0.375, which to_sample turns into 12287.
  auto mono = [&](size_t frame) { return ((0.0f + float_at(bytes, 2 * frame)) + float_at(bytes, 2 * frame + 1)) * 0.5f; };
  for (size_t j = 0; j < out_count; ++j) {
    const double p = static_cast<double>(j) * kRatio;
    const size_t b = static_cast<size_t>(std::floor(p));
    const float current = mono(b);
    const float next = mono(b + 1);  // exists: 3j + 1 < frames
    const float weight = static_cast<float>(p - static_cast<double>(b));
    // The weight is 0 at this ratio, but the interpolation is kept literal:
    // an infinite neighbour makes the sample NaN, which becomes silence.
    const float v = current + (next - current) * weight;
    const int16_t s = to_sample(v);
    // Low byte first: 12287 is 0x2FFF and is stored as 0xFF, 0x2F. The cast to unsigned makes the
    // shift of a negative sample well defined.
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// --- Output handler ----------------------------------------------------------------

void handle_sample(const HandlerContext& context, const SampleBuffer& sample) {
  // Samples that still arrive once stop has cleared the flag are dropped here, before they are
  // counted or written.
  if (!sample.is_audio || !context.is_active->load()) return;
  if (!sample.buffers) return;  // no buffer list: not even an empty buffer
  std::string joined = join_buffers(*sample.buffers);
  if (sample.buffers->empty() || joined.empty()) {
    uint32_t n = context.empty_buffer_count->fetch_add(1) + 1;  // wraps modulo 2^32
    // Warns at the 50th empty sample, the 100th and so on. Sound in between does not reset the
    // count; the next start does.
    if (n % 50 == 0) {
      diag::raw_line("[AudioCapture] " + std::to_string(n) + " empty audio buffers received — possible silent recording");
      (void)context.app.emit(kWarningEvent, json::obj({{"type", "empty_buffers"}, {"count", n}}));
    }
    return;
  }
  std::vector<uint8_t> pcm = convert_to_pcm16(joined);
  // Input of fewer than three frames ends here, with no event and without counting as empty.
  if (pcm.empty()) return;
  // A failed lock or write is ignored, so the chunk is still broadcast. The guard's scope ends
  // with this statement, before the payload is built.
  if (auto lock = context.audio_files->lock()) (void)(*lock)->write_system_chunk(pcm);
  json::Value payload = json::Value::array();
  payload.as_array().reserve(pcm.size());
  // The event carries an array of byte values, not samples: 12287 arrives as 255, 47.
  for (uint8_t byte : pcm) payload.push(byte);
  (void)context.app.emit(kChunkEvent, payload);
}

// --- State -----------------------------------------------------------------------

CaptureState::CaptureState(std::shared_ptr<CaptureBackend> backend) : backend_(std::move(backend)) {}

Status CaptureState::start(const framework::AppHandle& app, const audio_file::SharedAudioFileState& audio_files) {
  if (is_active_->load()) return fail("System audio capture is already active");
  auto content = backend_->shareable_content(kServerWait);
  // No permission guards the sound here: the query fails when no sound
  // server answers.
  if (!content)
    return fail(
        "No sound server answered. System audio capture records what the sound server plays (PulseAudio, or "
        "PipeWire with its PulseAudio service); start one, then try again. (Error: " +
        content.error() + ")");
  if (content->displays.empty())
    return fail("No display found. System audio capture requires at least one active display.");
  auto stream = backend_->create_stream(*content, content->displays.front());
  if (!stream)
    return fail(
        "Failed to start system audio capture. Ensure screen recording permission is granted in System Settings → "
        "Privacy & Security → Screen & System Audio Recording. (Error: " +
        stream.error() + ")");
  // Set before the stream starts, because handle_sample drops whatever arrives while the flag is
  // false and the first samples would be lost. A failed start takes it back below.
  is_active_->store(true);
  empty_buffer_count_->store(0);
  // The handler keeps its own copy of this context, so the flag, the counter and the audio file
  // state stay alive as long as the handler does.
  HandlerContext context{app, is_active_, empty_buffer_count_, audio_files};
  (*stream)->set_output_handler([context](const SampleBuffer& sample) {
    (void)core::run_catching("audio-capture", [&] { handle_sample(context, sample); });
  });
  if (auto started = (*stream)->start(kServerWait); !started) {
    is_active_->store(false);
    // Releases just the new stream; stream_ has not been touched yet.
    stream->reset();
    return fail(
        "Failed to start system audio capture. Ensure screen recording permission is granted in System Settings → "
        "Privacy & Security → Screen & System Audio Recording. (Error: " +
        started.error() + ")");
  }
  // A stream left by a failed stop is released only now.
  stream_ = std::move(*stream);
  return {};
}

Status CaptureState::stop() {
  // Cleared before the wait, so nothing delivered while the stream is stopping gets recorded.
  is_active_->store(false);
  // Stopping when nothing was started counts as success.
  if (!stream_) return {};
  // On failure stream_ is kept while the flag stays false, so stop can be called again, and a new
  // start is not refused as already active.
  if (auto stopped = stream_->stop(kServerWait); !stopped)
    return fail("Failed to stop audio capture: " + stopped.error());
  stream_.reset();
  return {};
}

SharedCaptureState create_shared_state(std::shared_ptr<CaptureBackend> backend) {
  return std::make_shared<core::Guarded<CaptureState>>(std::in_place, std::move(backend));
}

SharedCaptureState create_shared_state() { return create_shared_state(platform::pulse_backend()); }

// --- Commands --------------------------------------------------------------------

Result<bool> get_audio_capture_status(const SharedCaptureState& state) {
  auto lock = state->lock();
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->is_active();
}

Status start_system_audio_capture(const framework::AppHandle& app, const SharedCaptureState& state,
                                  const audio_file::SharedAudioFileState& audio_files) {
  auto lock = state->lock();
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->start(app, audio_files);
}

Status stop_system_audio_capture(const SharedCaptureState& state) {
  auto lock = state->lock();
  // The capture lock is held while the backend stops. The handler must therefore never take it, or
  // a stop that waits for a running handler could not finish.
  if (!lock) return fail(kLockPrefix + lock.error());
  return (*lock)->stop();
}

}  // namespace audio_capture
