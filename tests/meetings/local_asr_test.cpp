// On-device transcription: the model home filled from a loopback release
// server (real tar archives, checked digests), and a stand-in recogniser.
#include "meetings/local_asr.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "meetings/audio_file.hpp"
#include "support/headless_session.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_asr;
using testing_support::HttpTestServer;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using testing_support::sh;
using testing_support::write_text;

// A test home needs these four names to hold a complete model. The fixtures write them empty,
// because the asset tests compare paths and names, not contents.
const char* const kModelFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};

// Packs a staged folder with tar -cjf and answers the archive's bytes.
std::string pack(const fs::path& staged, const std::string& top) {
  // The archive goes beside the staged folder, not into it, so tar does not meet its own output.
  // Its name comes from top alone.
  fs::path archive = staged.parent_path() / (top + ".tar.bz2");
  auto r = sh("tar -cjf '" + archive.string() + "' -C '" + staged.string() + "' '" + top + "' 2>&1");
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(r.code, 0) << r.out;
  return read_text(archive);
}

// Keeps the archive bytes together with their hex digests, so that an asset table can pin exactly
// what the server hands out.
struct Release {
  std::string model, tool;  // archive bytes
  std::string model_sha, tool_sha;
};

// Packs once per process, in a function-local static. Tar records modification times, so packing
// again could give other bytes, and a digest pinned earlier would no longer match what is served.
const Release& release_archives() {
  static const Release r = [] {
    Release out;
    fs::path stage = make_temp_dir("stage-model");
    // The extra nested folder makes the model lookup descend: the paths found must end in
    // model/parakeet/nested, not directly under model.
    fs::create_directories(stage / "parakeet" / "nested");
    for (const char* f : kModelFiles) write_text(stage / "parakeet" / "nested" / f, "");
    out.model = pack(stage, "parakeet");
    fs::path tool = make_temp_dir("stage-tool");
    fs::create_directories(tool / "sherpa" / "bin");
    // The fixture program takes the file name the search looks for, so it can later be run as the
    // recogniser.
    fs::copy_file(testing_support::fixture_bin("fixture-tool"), tool / "sherpa" / "bin" / "sherpa-onnx-offline");
    out.tool = pack(tool, "sherpa");
    out.model_sha = crypto::sha256_hex(out.model);
    out.tool_sha = crypto::sha256_hex(out.tool);
    return out;
  }();
  return r;
}

// archives is declared before server, so the slow packing is over before the server can take a
// request. The home's label has a space in it, which carries paths with spaces through download,
// extraction and the recogniser's arguments.
struct Assets : testing::Test {
  const Release& archives = release_archives();
  HttpTestServer server{[this](const RecordedRequest& req) { return answer(req); }};
  fs::path home = make_temp_dir("parakeet home");

  // Static, and it reads nothing but the shared release, so it does not depend on the fixture's
  // state. A target not listed here gets the 404 at the end.
  static ScriptedResponse answer(const RecordedRequest& req) {
    const Release& r = release_archives();
    if (req.target == "/rel/model.tar.bz2") return {200, "OK", {}, r.model};
    if (req.target == "/rel/tool.tar.bz2") return {200, "OK", {}, r.tool};
    // The Location has no host, so the client must resolve it against the origin it asked.
    if (req.target == "/rel/moved") return {302, "Found", {{"Location", "/rel/model.tar.bz2"}}, ""};
    // 599 has no standard reason phrase. DownloadAnswers expects the client's own wording for it,
    // not the "Odd" sent here.
    if (req.target == "/rel/odd") return {599, "Odd", {}, "x"};
    // Announces 100000 bytes but sends the first 100 of the model archive, so the body ends before
    // its declared length.
    if (req.target == "/rel/cut")
      return {200, "OK", {{"Content-Length", "100000"}}, r.model.substr(0, 100), false, {}, true};
    // Declares 2147483648 bytes, twice the 1073741824 that the expected error names as the limit,
    // while sending a single byte. The refusal therefore has to come from the header.
    if (req.target == "/rel/huge") return {200, "OK", {{"Content-Length", "2147483648"}}, "x", false, {}, true};
    return {404, "Not Found", {}, "no"};
  }
  // The variable belongs to the whole process, so TearDown removes it again. A derived fixture
  // that overrides SetUp has to call this one before it asks for assets.
  void SetUp() override { ::setenv("TESSIVAR_PARAKEET_HOME", home.c_str(), 1); }
  void TearDown() override { ::unsetenv("TESSIVAR_PARAKEET_HOME"); }
  std::string release() const { return server.origin() + "/rel"; }
  // Returns a fresh table that matches the served archives. Tests that want a wrong digest or no
  // tool change their own copy.
  AssetTable table() const {
    return AssetTable{{"model.tar.bz2", archives.model_sha}, ReleaseAsset{"tool.tar.bz2", archives.tool_sha}};
  }
  // Counts from the server's start, not since the last call, so tests compare running totals: a
  // second step that fetches nothing leaves the number as it was.
  size_t requests() const { return server.requests().size(); }
  // Lays the files out loose, without an archive, like a model that was unpacked earlier into a
  // folder of some other name.
  void put_model_files(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* f : kModelFiles) write_text(dir / f, "");
  }
};

TEST_F(Assets, AnEmptyHomeIsFilledAndThenLeftAlone) {
  // Removes even the folder, so the install has to create it. fs::remove takes a folder only when
  // it is empty, which a new temporary one is.
  fs::remove(home);
  auto found = ensure_assets(release(), table());
  ASSERT_TRUE(found) << found.error();
  // One request for the model and one for the tool.
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(found->encoder, home / "model" / "parakeet" / "nested" / "encoder.int8.onnx");
  EXPECT_EQ(found->tokens, home / "model" / "parakeet" / "nested" / "tokens.txt");
  EXPECT_EQ(found->bin, home / "bin" / "sherpa" / "bin" / "sherpa-onnx-offline");
  for (const auto& p : {found->bin, found->encoder, found->decoder, found->joiner, found->tokens})
    EXPECT_TRUE(p.is_absolute() && fs::exists(p)) << p;
  // Both archives are kept; no partial file is left.
  EXPECT_EQ(read_text(home / "model.tar.bz2"), archives.model);
  // The tool was fetched as tool.tar.bz2 but is stored under this fixed name, so the local name
  // does not follow the asset's name in the table.
  EXPECT_EQ(read_text(home / "sherpa-onnx-osx.tar.bz2"), archives.tool);
  EXPECT_FALSE(fs::exists(home / "model.tar.part"));
  // The second call finds the unpacked files, so the total stays at 2.
  ASSERT_TRUE(ensure_assets(release(), table()));
  EXPECT_EQ(requests(), 2u);
}

TEST_F(Assets, PresentArchivesAreCheckedBeforeTheyAreUnpacked) {
  // A sound archive is unpacked without a request.
  write_text(home / "model.tar.bz2", archives.model);
  write_text(home / "sherpa-onnx-osx.tar.bz2", archives.tool);
  ASSERT_TRUE(ensure_assets(release(), table()));
  EXPECT_EQ(requests(), 0u);
  // A damaged one is replaced at once, in the same install.
  fs::remove_all(home);
  fs::create_directories(home);
  write_text(home / "model.tar.bz2", "not the archive");
  write_text(home / "sherpa-onnx-osx.tar.bz2", archives.tool);
  auto found = ensure_assets(release(), table());
  ASSERT_TRUE(found) << found.error();
  // Just the model is fetched again: the tool archive matched its digest and was used from disk.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(read_text(home / "model.tar.bz2"), archives.model);
}

TEST_F(Assets, ADownloadWhoseDigestDiffersIsRefused) {
  AssetTable wrong = table();
  // The server still sends the right archive with status 200. Only the pinned digest is changed,
  // so the mismatch shows once the body has been read.
  wrong.model.sha256 = crypto::sha256_hex("something else");
  auto found = ensure_assets(release(), wrong);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Download of " + release() + "/model.tar.bz2 failed (checksum mismatch)");
  EXPECT_FALSE(fs::exists(home / "model.tar.bz2"));
  EXPECT_FALSE(fs::exists(home / "model.tar.part"));
  EXPECT_FALSE(fs::exists(home / "model"));
}

TEST_F(Assets, DownloadAnswers) {
  const fs::path dest = home / "model.tar.bz2";
  // The partial file's name replaces the last extension of the destination: model.tar.bz2 becomes
  // model.tar.part.
  const fs::path part = home / "model.tar.part";
  struct Case {
    std::string target, error;
    bool part_left;
  };
  const std::vector<Case> cases = {
      {"/rel/missing", "failed (404 Not Found)", false},
      {"/rel/odd", "failed (599 <unknown status code>)", false},
      {"/rel/huge", "Download body failed: body larger than 1073741824 bytes", false},
  };
  // The cases share one destination, so each has to leave it absent. A file left there would make
  // the next download succeed without a request, as the later step with /rel/missing shows.
  for (const auto& c : cases) {
    auto r = download_file(server.origin() + c.target, dest, archives.model_sha);
    ASSERT_FALSE(r) << c.target;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dest)) << c.target;
    EXPECT_EQ(fs::exists(part), c.part_left) << c.target;
  }
  EXPECT_EQ(download_file(server.origin() + "/rel/missing", dest, archives.model_sha).error(),
            "Download of " + server.origin() + "/rel/missing failed (404 Not Found)");
  // A body cut short keeps its partial file and leaves no archive.
  auto cut = download_file(server.origin() + "/rel/cut", dest, archives.model_sha);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Download body failed: ")) << cut.error();
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
  // A redirect is followed; the partial file is rewritten.
  ASSERT_TRUE(download_file(server.origin() + "/rel/moved", dest, archives.model_sha));
  EXPECT_EQ(read_text(dest), archives.model);
  EXPECT_FALSE(fs::exists(part));
  // Something already there is kept as it is.
  const size_t before = requests();
  // This target answers 404, so success can come only from the file already in place, and the
  // request count confirms it.
  EXPECT_TRUE(download_file(server.origin() + "/rel/missing", dest, archives.model_sha));
  EXPECT_EQ(requests(), before);
  // Nothing listens there.
  auto refused = download_file("http://127.0.0.1:1/x", home / "other.tar.bz2", archives.model_sha);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Download failed: ")) << refused.error();
}

TEST_F(Assets, WhatIsFetchedDependsOnWhatIsFound) {
  // The model is there but the joiner is not: nothing is fetched.
  put_model_files(home / "m");
  fs::remove(home / "m" / "joiner.int8.onnx");
  // An empty file is enough here, since the recogniser is looked up by name and not run.
  write_text(home / "bin" / "sherpa-onnx-offline", "");
  EXPECT_EQ(ensure_assets(release(), table()).error(), "On-device Parakeet joiner is missing.");
  EXPECT_EQ(requests(), 0u);
  // Only the recogniser is missing: only the tool is fetched, into bin.
  write_text(home / "m" / "joiner.int8.onnx", "");
  fs::remove_all(home / "bin");
  auto found = ensure_assets(release(), table());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/rel/tool.tar.bz2");
  EXPECT_EQ(found->bin, home / "bin" / "sherpa" / "bin" / "sherpa-onnx-offline");
  EXPECT_FALSE(fs::exists(home / "model.tar.bz2"));
  // A machine without a pinned tool asks for nothing and says it is missing.
  fs::remove_all(home / "bin");
  AssetTable no_tool = table();
  // The tool entry is optional, and resetting it stands for a platform with no recogniser to
  // download.
  no_tool.tool.reset();
  EXPECT_EQ(ensure_assets(release(), no_tool).error(),
            "sherpa-onnx-offline is not installed. Meetings will not fall back to Deepgram.");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Assets, SearchDepthAndKinds) {
  // The loop adds d1 to d6, so the file written there sits seven levels below home, the deepest
  // place the search still reaches.
  fs::path seven = home;
  for (int i = 1; i < 7; ++i) seven /= "d" + std::to_string(i);
  fs::create_directories(seven);
  write_text(seven / "encoder.int8.onnx", "");
  EXPECT_EQ(find_named(home, "encoder.int8.onnx"), seven / "encoder.int8.onnx");
  fs::create_directories(seven / "d7");
  // One folder further down the same file is at level eight and is no longer found.
  fs::rename(seven / "encoder.int8.onnx", seven / "d7" / "encoder.int8.onnx");
  EXPECT_EQ(find_named(home, "encoder.int8.onnx"), std::nullopt);
  // Exact names only; a folder counts.
  fs::create_directories(home / "x" / "tokens.txt");
  EXPECT_EQ(find_named(home, "tokens.txt"), home / "x" / "tokens.txt");
  EXPECT_EQ(find_named(home, "Tokens.txt"), std::nullopt);
  // A root that does not exist gives an empty result, not an exception.
  EXPECT_EQ(find_named(home / "missing", "tokens.txt"), std::nullopt);
}

TEST_F(Assets, HomeFromTheEnvironment) {
  ::setenv("TESSIVAR_PARAKEET_HOME", "  \t", 1);
  // A value of nothing but blanks counts as unset and gives the default under the application data
  // folder.
  EXPECT_EQ(*parakeet_home(), *files::app_data_dir() / "parakeet-v3");
  ::setenv("TESSIVAR_PARAKEET_HOME", " lead", 1);
  // A value with other characters is taken as it stands: the leading space stays part of the path.
  EXPECT_EQ(*parakeet_home(), fs::path(" lead"));
}

TEST_F(Assets, ExtractionFailures) {
  // A damaged archive pinned by its own digest reaches tar, which refuses it.
  const std::string damaged = "BZh9 not really";
  // Pinning the digest of the damaged bytes lets them pass the checksum, so the error can come
  // only from the extraction.
  AssetTable table_of_damage{{"damaged.tar.bz2", crypto::sha256_hex(damaged)}, std::nullopt};
  write_text(home / "model.tar.bz2", damaged);
  EXPECT_EQ(ensure_assets(release(), table_of_damage).error(),
            "tar failed extracting " + (home / "model.tar.bz2").string());
  // Without tar on the search path.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", make_temp_dir("empty-path").c_str(), 1);
  auto r = extract_archive(home / "model.tar.bz2", home / "model");
  ::setenv("PATH", path.c_str(), 1);
  // PATH is put back before this check, because a failed ASSERT leaves the test at once and the
  // tests after it need their shell tools.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to run tar: ")) << r.error();
}

TEST(BlockingTasks, APanicIsDescribedWithItsTaskNumber) {
  auto r = run_blocking_task([]() -> Status { core::panic("boom \"x\""); }, "Model extract failed: ");
  ASSERT_FALSE(r);
  // The task number is not fixed by the test, so the message is checked from both ends around it.
  EXPECT_TRUE(r.error().starts_with("Model extract failed: task ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" panicked with message \"boom \\\"x\\\"\"")) << r.error();
  // An ordinary failure comes back unchanged, without the prefix that a panic gets.
  EXPECT_EQ(run_blocking_task([]() -> Status { return fail("plain"); }, "x").error(), "plain");
}

// --- The recogniser ----------------------------------------------------------

TEST(Recogniser, TextFromItsOutput) {
  // Output that is JSON as a whole gives its trimmed text, or an empty string when text is absent
  // or not a string. Other output gives its last line that is not blank, so a JSON line followed
  // by "plain after" yields the latter. With empty standard output, a JSON line on standard error
  // is used, but plain log lines there count as no text.
  struct Case {
    std::string out, err, text;
  };
  const std::vector<Case> cases = {
      {"  {\"text\": \"  hello there \"}\n", "", "hello there"},
      {"loading model\nlog: 12 ms\n  the last line  \n\n", "", "the last line"},
      {"{\"text\":\"json\"}\nplain after\n", "", "plain after"},
      {"{\"lang\":\"en\"}", "", ""},
      {"{\"text\": 5}", "", ""},
      {"first\r\nsecond \r\n", "", "second"},
      // As the recogniser ships: nothing on standard output.
      {"", "/tmp/a.wav\n{\"lang\": \"\", \"text\": \" from stderr \", \"timestamps\": []}\n----\n", "from stderr"},
      {"", "only logs\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recognised_text(c.out, c.err), c.text) << c.out << "|" << c.err;
}

struct Transcription : Assets {
  fs::path runs;
  // The base SetUp comes first, since ensure_assets finds the home through the variable it sets.
  // If the ASSERT fails, gtest does not run the test body.
  void SetUp() override {
    Assets::SetUp();
    auto found = ensure_assets(release(), table());
    ASSERT_TRUE(found) << found.error();
    const fs::path bin = found->bin;
    runs = fs::path(bin.string() + ".runs");
    // $6 is the recording, because five options come before it: encoder, decoder, joiner, tokens
    // and model type. Adding or moving an option means changing this script. A name that matches
    // no pattern prints nothing, which gives an empty text.
    write_text(fs::path(bin.string() + ".scenario"), R"(case "$6" in
  *fail.wav) printf '  broke\n' >&2; exit 3 ;;
  *a.wav) echo '  a  ' ;;
  *b.wav) echo '{"text":"b"}' ;;
  *x.wav) echo x ;;
  *) : ;;
esac
)");
  }
  Result<LocalAsrResult> run(std::optional<std::string> mic, std::optional<std::string> system) {
    return transcribe_with(release(), table(), mic, system);
  }
  std::string wav(const std::string& name) {
    fs::path p = home / name;
    write_text(p, "RIFF");
    return p.string();
  }
};

TEST_F(Transcription, BothRecordingsInOrder) {
  auto r = run(wav("a.wav"), wav("b.wav"));
  ASSERT_TRUE(r) << r.error();
  // The microphone's text comes first as "Me" and the padding around "a" is trimmed. Both start at
  // 0, so the second recording is not shifted by the length of the first.
  EXPECT_EQ(to_json(*r).dump(),
            R"({"transcript":"Me: a\nThem: b","utterances":[{"speaker":"Me","text":"a","startMs":0},)"
            R"({"speaker":"Them","text":"b","startMs":0}]})");
  const std::string log = read_text(runs);
  const std::string dir = (home / "model" / "parakeet" / "nested").string();
  EXPECT_NE(log.find("argv [--encoder=" + dir + "/encoder.int8.onnx] [--decoder=" + dir +
                     "/decoder.int8.onnx] [--joiner=" + dir + "/joiner.int8.onnx] [--tokens=" + dir +
                     "/tokens.txt] [--model-type=nemo_transducer] [" + (home / "a.wav").string() + "]\n"),
            std::string::npos)
      << log;
  // An empty text adds nothing; a missing file is not an error.
  r = run(wav("silent.wav"), wav("b.wav"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transcript, "Them: b");
  // A path that names no file still succeeds with an empty transcript, whereas blank or absent
  // paths are an error, as the next test checks.
  r = run((home / "none.wav").string(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(), R"({"transcript":"","utterances":[]})");
}

TEST_F(Transcription, FailuresAndOddPaths) {
  fs::remove(runs);
  auto r = run(wav("fail.wav"), wav("b.wav"));
  ASSERT_FALSE(r);
  // What the recogniser wrote to standard error is passed on as it is, with its leading blanks and
  // newline, unlike recognised text.
  EXPECT_EQ(r.error(), "Local ASR failed:   broke\n");
  // The system recording was never reached.
  EXPECT_EQ(read_text(runs).find("b.wav"), std::string::npos);
  EXPECT_EQ(run(" ", std::nullopt).error(), "No local WAV files were captured for Parakeet");
  EXPECT_EQ(run(std::nullopt, std::nullopt).error(), "No local WAV files were captured for Parakeet");

  // A relative name that starts with "-" reaches the recogniser as a path.
  const fs::path cwd = fs::current_path();
  fs::current_path(home);
  write_text(home / "-x.wav", "RIFF");
  r = run("-x.wav", std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript, "Me: x");
  // The "./" put in front keeps the recogniser from taking the name for an option.
  EXPECT_NE(read_text(runs).find(" [./-x.wav]\n"), std::string::npos);
}

// Real speech end to end: phrases spoken by espeak-ng, resampled and written by
// the recording writer, recognised by pocketsphinx bound to a grammar of three
// phrases; the recogniser's wrapper prints what the real one prints.
TEST_F(Transcription, RealSpeechFromRecordedFiles) {
  for (const char* tool : {"espeak-ng", "sox", "pocketsphinx_continuous"})
    if (sh(std::string("command -v ") + tool).code != 0) GTEST_SKIP() << tool << " is not installed";
  if (!fs::exists("/usr/share/pocketsphinx/model/en-us")) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  const std::string spoken_mic = "the meeting starts at noon";
  const std::string spoken_system = "the quarterly numbers look good today";
  const fs::path grammar = home / "phrases.jsgf";
  // The third phrase is not spoken by the test. It gives the recogniser a wrong answer to choose.
  write_text(grammar, "#JSGF V1.0;\ngrammar phrases;\npublic <s> = " + spoken_mic + " | " + spoken_system +
                          " | nothing to report here;\n");
  // Swaps .runs for .scenario, which overwrites the script from SetUp. The new one writes to
  // standard error alone, so the text has to be read from there.
  write_text(fs::path(runs).replace_extension("scenario"),
             "printf '%s\\n' \"$6\" >&2\n"
             "text=$(pocketsphinx_continuous -infile \"$6\" -jsgf '" + grammar.string() +
                 "' -logfn /dev/null 2>/dev/null)\n"
             "printf '{\"text\": \"%s\", \"timestamps\": [], \"tokens\": []}\\n----\\n' \"$text\" >&2\n");

  audio_file::AudioFileState recording;
  ASSERT_TRUE(recording.start(home / "data", "doc-1"));
  for (const auto& [phrase, mic] : {std::pair{spoken_mic, true}, std::pair{spoken_system, false}}) {
    const fs::path clip = home / "clip.wav", raw = home / "clip.raw";
    // sox strips the WAV header and gives 16 kHz mono samples of 16 bits, because the recording
    // writer is handed bare PCM and not a file.
    auto made = sh("espeak-ng -s 150 -w '" + clip.string() + "' '" + phrase + "' && sox '" + clip.string() +
                   "' -t raw -r 16000 -c 1 -b 16 -e signed-integer '" + raw.string() + "' 2>&1");
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string pcm = read_text(raw);
    // The span only views pcm, so the string has to stay alive until the chunk is written.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
    ASSERT_TRUE(mic ? recording.write_mic_chunk(bytes) : recording.write_system_chunk(bytes));
  }
  auto files = recording.finalize();
  ASSERT_TRUE(files) << files.error();
  auto r = run(files->mic, files->system);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript, "Me: " + spoken_mic + "\nThem: " + spoken_system);
}

TEST(TranscriptionProgram, AnswersThroughTheBridge) {
  fs::path home = make_temp_dir("parakeet");
  // The home is complete from the start, because this test has no release server to fetch from.
  for (const char* f : kModelFiles) write_text(home / "model" / f, "");
  write_text(home / "bin" / "sherpa-onnx-offline", "");
  testing_support::HeadlessSession program({"TESSIVAR_PARAKEET_HOME=" + home.string()});
  // Called without arguments, the command gives the same error as two absent recordings do in the
  // direct call.
  EXPECT_EQ(testing_support::error_of(program.call("transcribe_local_parakeet")),
            "No local WAV files were captured for Parakeet");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
