// System-audio capture: the conversion, the state and handler over a scripted
// capture layer, and a real capture from a private sound server.
#include "meetings/audio_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/files.hpp"
#include "core/panic.hpp"
#include "framework/application.hpp"
#include "framework/model_backend.hpp"
#include "support/headless_session.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace audio_capture;
using testing_support::sh;

// Builds the raw byte form of 32-bit float samples. Shifting the bits out lowest byte first gives
// little-endian data on any host: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  }
  return out;
}

// Reads pairs of bytes as little-endian signed samples: 01 80 becomes 0x8001, which is -32767. The
// `i + 1` bound drops an odd last byte and keeps an empty vector from being read.
std::vector<int16_t> samples(const std::vector<uint8_t>& pcm) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | pcm[i + 1] << 8)));
  return out;
}

// Frames of (l, r), each followed by two frames that the decimation drops.
std::string frames_kept(std::initializer_list<std::pair<float, float>> kept) {
  std::string out;
  // The filler frames lie far outside the range, so a conversion that picked one of them would
  // answer a clamped full-scale sample instead of the expected value.
  for (auto [l, r] : kept) out += floats({l, r, 9.0f, 9.0f, -9.0f, -9.0f});
  return out;
}

TEST(CaptureConversion, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int16_t> expected;
  };
  std::string frames_1024;
  std::vector<int16_t> expected_1024;
  for (int k = 0; k < 1024; ++k) {
    float v = static_cast<float>(k % 100) / 100.0f;
    frames_1024 += floats({v, v});
    // Only full groups of three frames give a sample. 1024 frames hold 341 groups; frame 1023 is
    // divisible by 3 but starts an incomplete group, and `k / 3 < 341` leaves it out.
    if (k % 3 == 0 && k / 3 < 341) expected_1024.push_back(static_cast<int16_t>(v * 32767.0f));
  }
  // Each kept frame is averaged over its two channels, clamped to [-1, 1], multiplied by 32767 and
  // truncated toward zero: 0.5 gives 16383.5 and then 16383, and -1 gives -32767, so -32768 is not
  // reached. A non-finite value gives 0, even when it sits in the frame after the kept one. A
  // stereo frame is 8 bytes, and an incomplete one at the end is ignored.
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"two frames (16 bytes)", floats({0.5f, 0.5f, 0.5f, 0.5f}), {}},
      {"three frames: the down-mix of frame 0", floats({0.5f, 0.5f, 1, 1, 1, 1}), {16383}},
      {"1024 frames", frames_1024, expected_1024},
      {"(1.5, 1.5) clamps", frames_kept({{1.5f, 1.5f}}), {32767}},
      {"(-1, -1) is -32767", frames_kept({{-1.0f, -1.0f}}), {-32767}},
      {"(0.5, 0.5) truncates", frames_kept({{0.5f, 0.5f}}), {16383}},
      {"(0.25, -0.25) is 0", frames_kept({{0.25f, -0.25f}}), {0}},
      {"NaN is 0", frames_kept({{nan, 0.0f}}), {0}},
      {"+inf is 0", frames_kept({{inf, inf}}), {0}},
      {"-inf is 0", frames_kept({{-inf, 0.0f}}), {0}},
      {"an infinite neighbour makes 0", floats({0.5f, 0.5f, inf, 0.0f, 0.0f, 0.0f}), {0}},
      {"one trailing byte ignored", frames_kept({{0.5f, 0.5f}}) + "\x01", {16383}},
      {"three trailing bytes ignored", frames_kept({{0.5f, 0.5f}}) + "\x01\x02\x03", {16383}},
      {"an unpaired float ignored", frames_kept({{0.5f, 0.5f}}) + floats({1.0f}), {16383}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples(convert_to_pcm16(c.bytes)), c.expected) << c.name;
  // Little-endian bytes.
  EXPECT_EQ(convert_to_pcm16(frames_kept({{-1.0f, -1.0f}})), (std::vector<uint8_t>{0x01, 0x80}));
}

TEST(CaptureConversion, JoinSkipsHolesAndEmptyBuffers) {
  uint8_t a[] = {1, 2}, b[] = {3};
  // The second entry has a size but no memory, and the third has memory but no size. Neither may
  // add bytes, and the null one must not be read.
  std::vector<AudioBuffer> list = {{a, 2}, {nullptr, 8}, {b, 0}, {b, 1}};
  EXPECT_EQ(join_buffers(list), std::string("\x01\x02\x03"));
  EXPECT_EQ(join_buffers({}), "");
}

// --- A scripted capture layer --------------------------------------------------

struct Script {
  // Held by the scripted stream and backend while they use the fields below. The stream's
  // destructor takes it too, so a stream must not be destroyed by code that already holds this
  // lock.
  std::mutex mutex;
  // The optional errors are read at each call, so a test can set one, see the failure, reset it
  // and go on with the same state object. An unset error means that the call succeeds.
  std::optional<std::string> content_error;
  std::vector<std::string> displays = {"monitor-0"};
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  // Comparing these two counters shows whether the code under test still owns a stream, without
  // looking into its state.
  int streams_created = 0;
  int streams_released = 0;
  // Stopping does not clear this handler, which lets a test deliver a buffer after the stop and
  // check that it is dropped.
  OutputHandler handler;  // of the last started stream
};

class ScriptedStream final : public CaptureStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  // The count rises on destruction and not on `stop`, so it marks the moment the owner really lets
  // go of the stream.
  ~ScriptedStream() override {
    std::lock_guard lock(script_->mutex);
    ++script_->streams_released;
  }
  // The handler is only kept here; `start` publishes it to the script. It therefore has to be set
  // before the stream is started.
  void set_output_handler(OutputHandler handler) override { handler_ = std::move(handler); }
  Status start(std::chrono::milliseconds) override {
    std::lock_guard lock(script_->mutex);
    if (script_->start_error) return fail(*script_->start_error);
    // Reached only when the start succeeds, so a failed start leaves the handler of an earlier
    // stream in place.
    script_->handler = handler_;
    return {};
  }
  Status stop(std::chrono::milliseconds) override {
    std::lock_guard lock(script_->mutex);
    if (script_->stop_error) return fail(*script_->stop_error);
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
  OutputHandler handler_;
};

class ScriptedBackend final : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  Result<ShareableContent> shareable_content(std::chrono::milliseconds) override {
    std::lock_guard lock(script_->mutex);
    if (script_->content_error) return fail(*script_->content_error);
    return ShareableContent{script_->displays};
  }
  // Creation itself does not fail: a scripted failure comes from the content query before it or
  // from `start` after it. Each stream shares the script, so its counters outlive both stream and
  // backend.
  Result<std::unique_ptr<CaptureStream>> create_stream(const ShareableContent&, const std::string&) override {
    std::lock_guard lock(script_->mutex);
    ++script_->streams_created;
    return std::unique_ptr<CaptureStream>(new ScriptedStream(script_));
  }

 private:
  std::shared_ptr<Script> script_;
};

struct CaptureTest : testing::Test {
  // Has to be declared before `state`, whose initializer hands this script to the backend; members
  // are initialized in declaration order.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  SharedCaptureState state = create_shared_state(std::make_shared<ScriptedBackend>(script));
  audio_file::SharedAudioFileState files = audio_file::create_shared_state();
  framework::App app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  std::mutex events_mutex;
  std::vector<std::pair<std::string, json::Value>> events;

  void SetUp() override {
    // Records each event with a copy of its payload, in order of arrival. `payloads` later filters
    // this list by name under the same lock.
    app.handle().add_event_listener([this](std::string_view e, const json::Value& p) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(e), p);
    });
  }
  Status start() { return start_system_audio_capture(app.handle(), state, files); }
  Status stop() { return stop_system_audio_capture(state); }
  // Dereferences the result unchecked, so it fits only tests in which the state's lock is not
  // poisoned; `PoisonedLock` calls the command directly.
  bool status() { return *get_audio_capture_status(state); }
  // Delivers one buffer list the way the capture layer's queue does.
  void deliver(std::vector<AudioBuffer> list, bool audio = true) {
    // Needs an earlier successful start, which fills `script->handler`. The sample only views
    // `list`, and that vector ends with this call, so a handler must not keep the span.
    SampleBuffer sample;
    sample.is_audio = audio;
    sample.buffers = std::span<const AudioBuffer>(list);
    script->handler(sample);
  }
  std::vector<json::Value> payloads(std::string_view name) {
    std::lock_guard lock(events_mutex);
    std::vector<json::Value> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
};

TEST_F(CaptureTest, StartStopAndTheirFailures) {
  // The text of the failed content query is placed at the end of a longer explanation, so the
  // low-level cause stays visible to the user.
  const std::string no_server =
      "No sound server answered. System audio capture records what the sound server plays (PulseAudio, or "
      "PipeWire with its PulseAudio service); start one, then try again. (Error: Connection refused)";
  script->content_error = "Connection refused";
  EXPECT_EQ(start().error(), no_server);
  script->content_error.reset();
  // A query that succeeds but lists no display has its own refusal, given before a stream is
  // created.
  script->displays.clear();
  EXPECT_EQ(start().error(), "No display found. System audio capture requires at least one active display.");
  script->displays = {"monitor-0"};
  script->start_error = "timed out";
  EXPECT_EQ(start().error(),
            "Failed to start system audio capture. Ensure screen recording permission is granted in System Settings → "
            "Privacy & Security → Screen & System Audio Recording. (Error: timed out)");
  EXPECT_FALSE(status());
  // The stream whose start failed must be dropped at once and not kept in the state.
  EXPECT_EQ(script->streams_released, 1);
  script->start_error.reset();

  EXPECT_TRUE(stop());  // idle: nothing to stop
  ASSERT_TRUE(start());
  EXPECT_TRUE(status());
  EXPECT_EQ(start().error(), "System audio capture is already active");
  // One stream belongs to the start that timed out and one to the start that worked. The content
  // failures and the refused second start created none.
  EXPECT_EQ(script->streams_created, 2);

  // A failed stop keeps the stream; status is false and buffers are dropped.
  script->stop_error = "timed out";
  EXPECT_EQ(stop().error(), "Failed to stop audio capture: timed out");
  EXPECT_FALSE(status());
  EXPECT_TRUE(state->lock_ignoring_poison()->has_stream());
  deliver({});
  EXPECT_EQ(state->lock_ignoring_poison()->empty_buffer_count(), 0u);
  // The next start replaces it.
  script->stop_error.reset();
  // Taken as a baseline: the new start releases the stream kept by the failed stop (+1), and the
  // clean stop then releases the new stream (+2).
  int released = script->streams_released;
  ASSERT_TRUE(start());
  EXPECT_EQ(script->streams_released, released + 1);
  ASSERT_TRUE(stop());
  EXPECT_EQ(script->streams_released, released + 2);
  EXPECT_FALSE(state->lock_ignoring_poison()->has_stream());
}

TEST_F(CaptureTest, EmptyBuffersWarnEveryFifty) {
  ASSERT_TRUE(start());
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 101; ++i) {
    // Odd rounds deliver a list without buffers and even rounds one buffer without memory, so both
    // kinds have to feed the same counter. Going to 101 passes two multiples of fifty and ends
    // just after one.
    if (i % 2) deliver({});
    else deliver({AudioBuffer{nullptr, 4096}});  // a hole
    // Nothing at 49 and one event at 51 show that the warning comes during the run, around the
    // fiftieth buffer, and is not repeated for the next one.
    if (i == 49 || i == 51) {
      EXPECT_EQ(payloads(kWarningEvent).size(), i == 49 ? 0u : 1u);
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[AudioCapture] 50 empty audio buffers received — possible silent recording\n"
            "[AudioCapture] 100 empty audio buffers received — possible silent recording\n");
  auto warnings = payloads(kWarningEvent);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].dump(), R"({"type":"empty_buffers","count":50})");
  EXPECT_EQ(warnings[1].dump(), R"({"type":"empty_buffers","count":100})");

  // Samples without a list and other outputs are not counted; a stop keeps
  // the count, a start resets it.
  SampleBuffer no_list;
  // A default sample carries no buffer list at all, unlike `deliver({})`, which carries an empty
  // one and would count.
  script->handler(no_list);
  deliver({}, false);
  ASSERT_TRUE(stop());
  deliver({});
  // Still 101: neither the two uncounted samples nor the delivery after the stop changed it.
  EXPECT_EQ(state->lock_ignoring_poison()->empty_buffer_count(), 101u);
  ASSERT_TRUE(start());
  EXPECT_EQ(state->lock_ignoring_poison()->empty_buffer_count(), 0u);
}

TEST_F(CaptureTest, CountWrapsAtTwoToTheThirtyTwo) {
  // The handler is called directly with a counter at its maximum, because reaching that value by
  // deliveries would take over four billion of them. Adding one wraps to 0, which is again a
  // multiple of fifty, so a warning with count 0 is sent.
  HandlerContext context{app.handle(), std::make_shared<std::atomic<bool>>(true),
                         std::make_shared<std::atomic<uint32_t>>(4'294'967'295u), files};
  testing::internal::CaptureStderr();
  handle_sample(context, SampleBuffer{true, std::span<const AudioBuffer>()});
  EXPECT_EQ(context.empty_buffer_count->load(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[AudioCapture] 0 empty audio buffers received — possible silent recording\n");
  EXPECT_EQ(payloads(kWarningEvent).at(0).dump(), R"({"type":"empty_buffers","count":0})");
}

TEST_F(CaptureTest, ChunksAreWrittenWhileARecordingIsOpenAndAlwaysEmitted) {
  ASSERT_TRUE(start());
  // Six stereo frames, that is two groups of three, give two samples. 16383 is 0x3FFF and is
  // stored as 255, 63; -32767 is 0x8001 and is stored as 1, 128.
  std::string bytes = floats({0.5f, 0.5f, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0});
  std::vector<uint8_t> raw(bytes.begin(), bytes.end());
  // The 48 bytes arrive in two halves with an empty buffer between them. A single chunk event
  // shows that the list is joined before it is converted.
  deliver({AudioBuffer{raw.data(), 24}, AudioBuffer{nullptr, 0}, AudioBuffer{raw.data() + 24, 24}});
  ASSERT_EQ(payloads(kChunkEvent).size(), 1u);
  EXPECT_EQ(payloads(kChunkEvent)[0].dump(), "[255,63,1,128]");  // 16383, -32767

  // The first delivery came before this point, so it was emitted but is not in the file.
  ASSERT_TRUE(audio_file::start_audio_file_recording(app.handle(), files, "doc"));
  deliver({AudioBuffer{raw.data(), raw.size()}});
  deliver({AudioBuffer{raw.data(), 16}});  // two frames: nothing at all
  EXPECT_EQ(payloads(kChunkEvent).size(), 2u);
  auto paths = audio_file::finalize_audio_recording(files);
  ASSERT_TRUE(paths);
  // The 44-byte header plus two 16-bit samples from the one full delivery made while the recording
  // was open. The microphone file stays at its header, since system audio goes to the other file.
  EXPECT_EQ(fs::file_size(*paths->system), 44u + 4u);
  EXPECT_EQ(fs::file_size(*paths->mic), 44u);
}

TEST_F(CaptureTest, PoisonedLock) {
  try {
    // The guard is destroyed while the panic unwinds, and that is what marks the lock as poisoned
    // for later callers.
    auto lock = state->lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  const std::string poisoned = "Internal error: failed to acquire capture lock: poisoned lock: another task failed inside";
  // All three commands must answer the poisoned lock as an ordinary error and not throw.
  EXPECT_EQ(start().error(), poisoned);
  EXPECT_EQ(stop().error(), poisoned);
  EXPECT_EQ(get_audio_capture_status(state).error(), poisoned);
}

// --- The real capture layer ---------------------------------------------------------

TEST(RealCapture, PlaysAndRecordsASpokenClip) {
  testing_support::SoundServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  // A machine without these tools skips the test, since it could neither make, play nor measure
  // the clip.
  for (const char* tool : {"espeak-ng", "paplay", "soxi", "sox"})
    if (sh(std::string("command -v ") + tool + " >/dev/null").code != 0) GTEST_SKIP() << tool << " is not installed";
  auto dir = testing_support::make_temp_dir("clip");
  auto clip = dir / "clip.wav";
  ASSERT_EQ(sh("espeak-ng -s 150 -w " + clip.string() + " 'The quarterly numbers look good today' 2>&1").code, 0);
  double clip_secs = std::stod(sh("soxi -D " + clip.string()).out);
  // With a clip longer than a second, the half-second tolerance used below cannot accept an empty
  // recording.
  ASSERT_GT(clip_secs, 1.0);

  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  // Created without a backend argument, so the real capture layer is used, with the private
  // server's address already in the environment.
  auto state = create_shared_state();
  auto files = audio_file::create_shared_state();
  auto app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  // The recording is opened before the capture starts, because chunks that arrive with no open
  // file are not written.
  ASSERT_TRUE(audio_file::start_audio_file_recording(app.handle(), files, "real"));
  auto started = start_system_audio_capture(app.handle(), state, files);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*get_audio_capture_status(state));
  auto played = sh("PULSE_SERVER=" + server.address() + " paplay " + clip.string() + " 2>&1");
  // The capture is stopped before the playback result is asserted: a failing ASSERT leaves the
  // test at once and would leave the capture running.
  auto stopped = stop_system_audio_capture(state);
  ::unsetenv("PULSE_SERVER");
  ASSERT_EQ(played.code, 0) << played.out;
  ASSERT_TRUE(stopped) << stopped.error();
  auto paths = audio_file::finalize_audio_recording(files);
  ASSERT_TRUE(paths && paths->system);
  const std::string wav = *paths->system;
  EXPECT_EQ(sh("soxi -r " + wav + "; soxi -c " + wav + "; soxi -b " + wav).out, "16000\n1\n16\n");
  double secs = std::stod(sh("soxi -D " + wav).out);
  // Capture starts before the playback and ends after it, so the lengths agree only roughly.
  EXPECT_NEAR(secs, clip_secs, 0.5);
  // A recording of silence would pass the format and length checks, so the signal level is
  // measured as well. sox prints its statistics on stderr, hence the redirection.
  auto stat = sh("sox " + wav + " -n stat 2>&1 | awk '/RMS     amplitude/ {print $3}'").out;
  EXPECT_GT(std::stod(stat), 0.005) << stat;
}

TEST(RealCapture, NoServerIsAnsweredAsAFailedContentQuery) {
  // The fresh folder holds no socket, so the address is well formed but nothing can answer there.
  auto dir = testing_support::make_temp_dir("nosound");
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "missing").string()).c_str(), 1);
  auto state = create_shared_state();
  auto app = std::move(*framework::Builder().build(framework::Context{}, std::make_shared<framework::ModelBackend>()));
  auto started = start_system_audio_capture(app.handle(), state, audio_file::create_shared_state());
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(started);
  // Only the start and the end of the message are compared: the explanation for a missing server,
  // and the cause reported by the real layer.
  EXPECT_TRUE(started.error().starts_with("No sound server answered.")) << started.error();
  EXPECT_TRUE(started.error().ends_with("(Error: Connection refused)")) << started.error();
  EXPECT_FALSE(*get_audio_capture_status(state));
}

TEST(CaptureCommands, ThroughTheProgram) {
  auto dir = testing_support::make_temp_dir("nosound");
  // The variable goes into the environment of the started program and leaves that of the test
  // process alone.
  testing_support::HeadlessSession program({"PULSE_SERVER=unix:" + (dir / "missing").string()});
  EXPECT_EQ(program.call("get_audio_capture_status").dump(), R"({"id":1,"ok":false})") << program.stderr_text();
  auto started = program.call("start_system_audio_capture");
  ASSERT_TRUE(started.find("error")) << started.dump();
  EXPECT_TRUE(started.find("error")->as_string().starts_with("No sound server answered.")) << started.dump();
  // Stopping with no capture running succeeds. The ids count the calls, so this is 3 because the
  // failed start used 2.
  EXPECT_EQ(program.call("stop_system_audio_capture").dump(), R"({"id":3,"ok":null})");
  EXPECT_EQ(program.call("get_audio_capture_status").dump(), R"({"id":4,"ok":false})");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
