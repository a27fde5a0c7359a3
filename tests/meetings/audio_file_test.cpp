// WAV recording files: the header, the recording state, its failures and the
// commands through the real program.
#include "meetings/audio_file.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/time.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using audio_file::AudioFileState;
using audio_file::FileStep;
using testing_support::sh;

// Written the way `od -An -tx1` prints it, with a leading space and sixteen bytes per line,
// because the test compares the command's text output directly. The total is 44 bytes, the header
// length used throughout this file.
constexpr const char* kHeaderAtCreation =
    " 52 49 46 46 24 00 00 00 57 41 56 45 66 6d 74 20\n"
    " 10 00 00 00 01 00 01 00 80 3e 00 00 00 7d 00 00\n"
    " 02 00 10 00 64 61 74 61 00 00 00 00\n";

uint32_t u32_at(const std::string& bytes, size_t at) {
  // Each byte goes through `uint8_t` first: a plain char may be signed, and a byte like 0xFF would
  // then fill the upper bits with ones. The caller must make sure that four bytes exist from `at`
  // on.
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Fails the step on files whose name ends with `suffix`, every time.
void fail_on(FileStep step, std::string suffix, int err = EACCES) {
  // The hook answers an errno value to make the step fail, or 0 to let it run. It captures by
  // value because it is called long after this function has returned. Setting it again replaces
  // the previous hook, so one kind of failure is active at a time.
  audio_file::set_failure_hook_for_tests([=](FileStep s, const fs::path& p) {
    return s == step && p.string().ends_with(suffix) ? err : 0;
  });
}

struct AudioFileTest : testing::Test {
  fs::path data = *files::app_data_dir();
  // Only the path is computed here; the folder does not exist until a recording starts, which the
  // test of refused ids relies on.
  fs::path root = data / "recordings";
  AudioFileState state;
  void TearDown() override {
    // The hook and the clock are global, so they are reset even after a failed ASSERT; otherwise
    // the next test would inherit injected errors or a pointer to a clock that no longer exists.
    audio_file::set_failure_hook_for_tests(nullptr);
    timeutil::set_clock(nullptr);
  }
};

TEST_F(AudioFileTest, HeaderAtCreationFilesArePrivate) {
  ASSERT_TRUE(state.start(data, "doc-1"));
  ASSERT_TRUE(state.mic_writer && state.system_writer && state.recording_dir);
  EXPECT_EQ(*state.recording_dir, root / "doc-1");
  for (const auto& w : {state.mic_writer->path(), state.system_writer->path()}) {
    // Read straight after the start, with no chunk written and nothing finalized, so a complete
    // header must already be on disk.
    EXPECT_EQ(sh("od -An -tx1 " + w.string()).out, kHeaderAtCreation) << w;
    EXPECT_EQ(testing_support::file_mode(w), 0600u);
  }
  EXPECT_TRUE(state.mic_writer->path().filename().string().ends_with("_mic.wav"));
  EXPECT_EQ(state.system_writer->path().parent_path(), root / "doc-1");
  // Both the root and the document's own folder are created for the owner alone, not just the
  // innermost one.
  EXPECT_EQ(sh("stat -c %a " + root.string() + " " + (root / "doc-1").string()).out, "700\n700\n");
}

TEST_F(AudioFileTest, ChunksAreCountedAndFinalizedIntoTheHeader) {
  std::vector<uint8_t> none;
  EXPECT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1, 2, 3}));  // nothing open: dropped
  EXPECT_TRUE(state.write_system_chunk(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(state.start(data, ""));  // the empty id records in the root itself
  EXPECT_EQ(state.mic_writer->path().parent_path(), root);
  EXPECT_TRUE(state.write_mic_chunk(none));
  // Seven bytes are three and a half samples. The writer counts bytes and neither pads nor trims,
  // so two such chunks make 14.
  std::vector<uint8_t> odd = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(state.write_mic_chunk(odd));
  ASSERT_TRUE(state.write_mic_chunk(odd));
  ASSERT_TRUE(state.write_system_chunk(odd));
  auto mic = state.mic_writer->path();
  auto system = state.system_writer->path();
  // Checked before finalizing: the chunks are already in the file, and finalizing only has to
  // bring the header up to date.
  EXPECT_EQ(fs::file_size(mic), 44u + 14u);
  auto paths = state.finalize();
  ASSERT_TRUE(paths) << paths.error();
  // The directory ends in a slash because joining a path with the empty id appends a separator.
  EXPECT_EQ(audio_file::to_json(*paths).dump(),
            json::obj({{"mic", mic.string()}, {"system", system.string()}, {"directory", root.string() + "/"}}).dump());
  // The header holds the data length at offset 40 and that length plus 36 at offset 4. For the
  // microphone file these are 14 and 50, for the system file 7 and 43.
  for (auto [path, n] : {std::pair{mic, 14u}, std::pair{system, 7u}}) {
    std::string bytes = testing_support::read_text(path);
    ASSERT_EQ(bytes.size(), 44u + n);
    EXPECT_EQ(u32_at(bytes, 4), n + 36);
    EXPECT_EQ(u32_at(bytes, 40), n);
    EXPECT_EQ(bytes.substr(44, 7), std::string("\1\2\3\4\5\6\7"));
  }
  // Finalizing again with nothing open is a success with three nulls, not an error.
  EXPECT_EQ(audio_file::to_json(*state.finalize()).dump(), R"({"mic":null,"system":null,"directory":null})");
  EXPECT_TRUE(state.write_mic_chunk(odd));  // after finalizing: dropped
  EXPECT_EQ(fs::file_size(mic), 44u + 14u);
}

TEST_F(AudioFileTest, SecondStartLeavesTheOpenFilesAlone) {
  ASSERT_TRUE(state.start(data, "doc"));
  ASSERT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{9, 9}));
  auto mic = state.mic_writer->path();
  // The refusal comes before anything is created or replaced: the writer, its count and the folder
  // are unchanged, and no "other" folder appears.
  EXPECT_EQ(state.start(data, "other").error(), "Audio file recording already active");
  EXPECT_EQ(state.mic_writer->path(), mic);
  EXPECT_EQ(state.mic_writer->data_len, 2u);
  EXPECT_EQ(*state.recording_dir, root / "doc");
  EXPECT_FALSE(fs::exists(root / "other"));
  EXPECT_EQ(fs::file_size(mic), 46u);
}

TEST_F(AudioFileTest, DocumentIdsOutsideTheRootCreateNothing) {
  // The id with a zero byte needs its explicit length of 3, since a plain literal would end at "a"
  // and be an acceptable name.
  for (const std::string& id : std::vector<std::string>{"../x", "/tmp/x", "a/b", ".", "..", std::string("a\0b", 3), "x/"}) {
    EXPECT_EQ(state.start(data, id).error(), "Refusing to record outside recordings root") << id;
    EXPECT_FALSE(state.mic_writer || state.system_writer || state.recording_dir);
    // Not even the recordings root may exist, so the id has to be checked before any folder is
    // made.
    EXPECT_FALSE(fs::exists(root)) << id;
  }
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_TRUE(state.start(data, "..a"));  // dots inside a name are a plain name
}

TEST_F(AudioFileTest, SameSecondRestartTakesTheNextFreeName) {
  // File names carry the time to the second. A clock that stands still makes each restart collide
  // with the names before it.
  timeutil::ManualClock clock(*timeutil::parse_rfc3339("2024-05-01T10:15:00Z"));
  timeutil::set_clock(&clock);
  ASSERT_TRUE(state.start(data, "doc"));
  ASSERT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(state.finalize());
  std::vector<std::string> names;
  // The recording above took the plain name, so these two rounds get the suffixes -2 and -3.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(state.start(data, "doc"));
    names.push_back(state.mic_writer->path().filename().string());
    names.push_back(state.system_writer->path().filename().string());
    ASSERT_TRUE(state.finalize());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"20240501_101500-2_mic.wav", "20240501_101500-2_system.wav",
                                             "20240501_101500-3_mic.wav", "20240501_101500-3_system.wav"}));
  EXPECT_EQ(fs::file_size(root / "doc" / "20240501_101500_mic.wav"), 46u);  // never truncated

  // One taken name of a pair is enough to move on; a link counts as taken.
  clock.advance(std::chrono::seconds(1));
  // The link points nowhere, so a check that follows links would call the name free. Only the
  // system name is taken, yet the microphone file moves to -2 as well, which keeps the pair under
  // one stem.
  fs::create_symlink("/nonexistent", root / "doc" / "20240501_101501_system.wav");
  ASSERT_TRUE(state.start(data, "doc"));
  EXPECT_EQ(state.mic_writer->path().filename(), "20240501_101501-2_mic.wav");
  EXPECT_FALSE(fs::exists(root / "doc" / "20240501_101501_mic.wav"));
}

// Each row of the recording's states, reached through injected failures.
TEST_F(AudioFileTest, StatesReachedThroughFailures) {
  // Folder and first file.
  fail_on(FileStep::CreateDir, "doc");
  // The injected errno appears both as text and as a number after the name of the failed step.
  EXPECT_EQ(state.start(data, "doc").error(), "Failed to create recordings directory: Permission denied (os error 13)");
  fail_on(FileStep::CreateFile, "_mic.wav");
  EXPECT_EQ(state.start(data, "doc").error(), "Failed to create mic WAV file: Permission denied (os error 13)");
  // Neither failure left anything behind, so the following start is tried from an empty state.
  EXPECT_FALSE(state.mic_writer || state.system_writer || state.recording_dir);

  // Microphone only: refuses a start, takes microphone chunks, answers its path alone.
  fail_on(FileStep::CreateFile, "_system.wav", ENOSPC);
  EXPECT_EQ(state.start(data, "doc").error(), "Failed to create system WAV file: No space left on device (os error 28)");
  audio_file::set_failure_hook_for_tests(nullptr);
  ASSERT_TRUE(state.mic_writer);
  // The folder is recorded only once both files exist, which is why it is still unset beside an
  // open microphone writer.
  EXPECT_FALSE(state.system_writer || state.recording_dir);
  EXPECT_EQ(state.start(data, "doc").error(), "Audio file recording already active");
  EXPECT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(state.mic_writer->data_len, 4u);
  // Finalizing is also the way out of this half-open state: afterwards a new start is accepted.
  auto mic_only = state.finalize();
  ASSERT_TRUE(mic_only);
  EXPECT_TRUE(mic_only->mic && !mic_only->system && !mic_only->directory);

  // A failed chunk write counts nothing and keeps the writer.
  ASSERT_TRUE(state.start(data, "doc"));
  fail_on(FileStep::WriteData, "_mic.wav", EIO);
  EXPECT_EQ(state.write_mic_chunk(std::vector<uint8_t>{1}).error(),
            "Failed to write mic audio chunk: Input/output error (os error 5)");
  fail_on(FileStep::WriteData, "_system.wav", EIO);
  EXPECT_EQ(state.write_system_chunk(std::vector<uint8_t>{1}).error(),
            "Failed to write system audio chunk: Input/output error (os error 5)");
  audio_file::set_failure_hook_for_tests(nullptr);
  // A failed write must not advance the length, or the header would later promise more data than
  // the file holds.
  EXPECT_EQ(state.mic_writer->data_len, 0u);
  EXPECT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1}));
  EXPECT_EQ(state.mic_writer->data_len, 1u);

  // System writer and folder: the microphone finalize failed.
  fail_on(FileStep::Finalize, "_mic.wav");
  EXPECT_EQ(state.finalize().error(), "Failed to finalize mic WAV: Permission denied (os error 13)");
  audio_file::set_failure_hook_for_tests(nullptr);
  // The writer is given up even though its finalize failed. The system writer is not touched in
  // that call, so a second finalize can still close it.
  EXPECT_FALSE(state.mic_writer);
  ASSERT_TRUE(state.system_writer && state.recording_dir);
  EXPECT_EQ(state.start(data, "doc").error(), "Audio file recording already active");
  EXPECT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1}));  // dropped
  auto system_and_dir = state.finalize();
  ASSERT_TRUE(system_and_dir);
  EXPECT_TRUE(!system_and_dir->mic && system_and_dir->system && system_and_dir->directory);

  // Folder only: the system finalize failed; a start replaces the folder.
  ASSERT_TRUE(state.start(data, "doc"));
  fail_on(FileStep::Finalize, "_system.wav");
  // The microphone file was finalized first and successfully, but this call answers an error, and
  // later calls no longer report its path.
  EXPECT_EQ(state.finalize().error(), "Failed to finalize system WAV: Permission denied (os error 13)");
  audio_file::set_failure_hook_for_tests(nullptr);
  EXPECT_FALSE(state.mic_writer || state.system_writer);
  ASSERT_TRUE(state.recording_dir);
  EXPECT_TRUE(state.write_mic_chunk(std::vector<uint8_t>{1}));  // dropped
  // Only open writers block a start; a leftover folder does not.
  ASSERT_TRUE(state.start(data, "other"));
  EXPECT_EQ(*state.recording_dir, root / "other");
  ASSERT_TRUE(state.finalize());
  // The folder-only state is built a second time, now to see what finalizing it answers: the
  // folder alone, and after that nothing.
  ASSERT_TRUE(state.start(data, "doc"));
  fail_on(FileStep::Finalize, "_system.wav");
  ASSERT_FALSE(state.finalize());
  audio_file::set_failure_hook_for_tests(nullptr);
  auto dir_only = state.finalize();
  ASSERT_TRUE(dir_only);
  EXPECT_EQ(audio_file::to_json(*dir_only).dump(),
            json::obj({{"mic", nullptr}, {"system", nullptr}, {"directory", (root / "doc").string()}}).dump());
  EXPECT_EQ(audio_file::to_json(*state.finalize()).dump(), R"({"mic":null,"system":null,"directory":null})");
}

TEST_F(AudioFileTest, ChunksPastTheFourGigabyteLimitAreRefusedWhole) {
  ASSERT_TRUE(state.start(data, "doc"));
  // The counters are moved close to the limit by hand, so no huge file has to be written. Three
  // bytes of room remain.
  for (auto* writer : {&*state.mic_writer, &*state.system_writer}) writer->data_len = audio_file::kMaxDataLen - 3;
  std::vector<uint8_t> four(4, 7), three(3, 7);
  EXPECT_EQ(state.write_mic_chunk(four).error(),
            "Failed to write mic audio chunk: recording passes the 4 GiB WAV limit");
  EXPECT_EQ(state.write_system_chunk(four).error(),
            "Failed to write system audio chunk: recording passes the 4 GiB WAV limit");
  // The refused chunk left no bytes behind: it is not written up to the limit and then cut off.
  EXPECT_EQ(fs::file_size(state.mic_writer->path()), 44u);
  ASSERT_TRUE(state.write_mic_chunk(three));
  // The limit is 4294967295 - 36, the largest data length for which the length plus 36 still fits
  // into 32 bits.
  EXPECT_EQ(state.mic_writer->data_len, 4'294'967'259u);
  EXPECT_FALSE(state.write_mic_chunk(std::vector<uint8_t>{1}));
  // An empty chunk still succeeds at the limit, because it adds nothing.
  EXPECT_TRUE(state.write_mic_chunk({}));
  auto mic = state.mic_writer->path();
  ASSERT_TRUE(state.finalize());
  std::string bytes = testing_support::read_text(mic);
  // 4294967259 + 36 is exactly 0xFFFFFFFF. The header follows the counter and not the real file
  // size, which is only 47 bytes here.
  EXPECT_EQ(u32_at(bytes, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(bytes, 40), 4'294'967'259u);
}

TEST_F(AudioFileTest, PoisonedLockIsAnswered) {
  auto shared = audio_file::create_shared_state();
  try {
    // The guard must still be alive when the panic leaves the block; its destruction during
    // unwinding poisons the lock.
    auto lock = shared->lock();
    throw core::Panic("inside");
  } catch (const core::Panic&) {
  }
  const std::string poisoned = "Internal error: failed to acquire audio file lock: poisoned lock: another task failed inside";
  EXPECT_EQ(audio_file::save_mic_audio_chunk(shared, {1}).error(), poisoned);
  EXPECT_EQ(audio_file::finalize_audio_recording(shared).error(), poisoned);
}

TEST(AudioFileCommands, ThroughTheProgram) {
  if (sh("command -v soxi >/dev/null").code != 0) GTEST_SKIP() << "soxi (sox) is not installed";
  testing_support::HeadlessSession program;
  auto answer = program.call("start_audio_file_recording", json::obj({{"documentId", "doc-9"}}));
  ASSERT_EQ(answer.dump(), R"({"id":1,"ok":null})") << program.stderr_text();
  EXPECT_EQ(program.call("start_audio_file_recording", json::obj({{"documentId", "doc-9"}})).find("error")->as_string(),
            "Audio file recording already active");
  json::Value chunk = json::Value::array();
  // The values run through the full byte range, 0 to 255, so both ends have to be accepted. Two
  // such chunks are 32000 bytes, that is 16000 samples of 16 bits, or one second.
  for (int i = 0; i < 16000; ++i) chunk.push(i % 256);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(program.call("save_mic_audio_chunk", json::obj({{"chunk", chunk}})).find("ok")->dump(), "null");
  // A number with a fraction part, a negative one, one above 255, a string element and a value
  // that is no array. They are refused as arguments while the recording is open, and the exact
  // length measured below shows that none added data.
  for (json::Value bad : {json::arr({1.0}), json::arr({-1}), json::arr({256}), json::arr({"1"}), json::Value("1")}) {
    auto refused = program.call("save_mic_audio_chunk", json::obj({{"chunk", bad}}));
    ASSERT_TRUE(refused.find("error")) << bad.dump();
    EXPECT_TRUE(refused.find("error")->as_string().starts_with("invalid args `chunk` for command `save_mic_audio_chunk`"))
        << refused.dump();
  }
  // The document id is left out here. The check accepts any error, and the recording must go on
  // undisturbed.
  EXPECT_TRUE(program.call("start_audio_file_recording").find("error"));
  auto finalized = program.call("finalize_audio_recording");
  const json::Value* paths = finalized.find("ok");
  ASSERT_TRUE(paths && paths->is_object()) << finalized.dump();
  // The test works out the folder by itself, so the test process and the started program have to
  // agree on the app data directory.
  auto dir = *files::app_data_dir() / "recordings" / "doc-9";
  EXPECT_EQ(paths->find("directory")->as_string(), dir.string());
  std::string mic = paths->find("mic")->as_string();
  // An outside tool reads the file: the rate, channel count, sample size and length must follow
  // from the header alone.
  EXPECT_EQ(sh("soxi -r " + mic + "; soxi -c " + mic + "; soxi -b " + mic + "; soxi -D " + mic).out,
            "16000\n1\n16\n1.000000\n");
  // No system chunk was sent, so this file is a valid recording of zero length.
  EXPECT_EQ(sh("soxi -D " + paths->find("system")->as_string()).out, "0.000000\n");
  EXPECT_EQ(program.call("finalize_audio_recording").find("ok")->dump(), R"({"mic":null,"system":null,"directory":null})");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
