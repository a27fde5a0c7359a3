// On-device transcription: one run of the offline recogniser per recording,
// the microphone's first.
#include "meetings/local_asr.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/process.hpp"
#include "core/text.hpp"

namespace local_asr {

namespace {

// The recogniser is waited for as long as it takes; this only bounds a
// recogniser that never ends.
constexpr std::chrono::hours kRecogniserLimit{24};

// A JSON object's "text" member, trimmed; nothing when the text is not one
// JSON object with a string "text".
std::optional<std::string> json_text(std::string_view s) {
  auto v = json::parse(s);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* t = v->find("text");
  if (!t || !t->is_string()) return std::nullopt;
  return std::string(text::trim(t->as_string()));
}

// Blank lines stay in the list as empty views, which the callers skip. The views point into the
// given text, so it must outlive them.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto line : text::split(s, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(text::trim(line));
  }
  return out;
}

}  // namespace

json::Value to_json(const LocalAsrUtterance& u) {
  return json::obj({{"speaker", u.speaker}, {"text", u.text}, {"startMs", u.start_ms}});
}

json::Value to_json(const LocalAsrResult& r) {
  json::Value list = json::Value::array();
  for (const auto& u : r.utterances) list.push(to_json(u));
  return json::obj({{"transcript", r.transcript}, {"utterances", std::move(list)}});
}

std::string recognised_text(std::string_view out_bytes, std::string_view err_bytes) {
  const std::string out = text::utf8_lossy(out_bytes);
  const std::string_view trimmed = text::trim(out);
  // This path is for output that is one JSON object as a whole. An empty "text" counts as an
  // answer too and ends the search with an empty result.
  if (!trimmed.empty() && trimmed.front() == '{')
    if (auto t = json_text(trimmed)) return *t;
  std::string from_out;
  // Each plain line replaces the one before, so the last one wins: "loading" followed by "hello
  // there" gives "hello there". Lines that start with a brace are passed over, so output of
  // several JSON lines leads on to standard error.
  for (auto line : lines_of(out))
    if (!line.empty() && line.front() != '{') from_out = std::string(line);
  if (!from_out.empty()) return from_out;
  // The recogniser as it ships prints its result on standard error: the WAV
  // path, one JSON line with "text", then a rule.
  const std::string err = text::utf8_lossy(err_bytes);
  auto err_lines = lines_of(err);
  // From the end backwards: the last JSON line that has a string "text" wins, and those without
  // one are passed over.
  for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it)
    if (!it->empty() && it->front() == '{')
      if (auto t = json_text(*it)) return *t;
  return "";
}

Result<std::string> transcribe_wav(const fs::path& bin, const fs::path& encoder, const fs::path& decoder,
                                   const fs::path& joiner, const fs::path& tokens, const fs::path& wav) {
  struct stat st{};
  // A missing recording is empty text and not an error, so that the other recording can still be
  // transcribed.
  if (::stat(wav.c_str(), &st) != 0) return std::string();
  std::string wav_arg = text::lossy_path(wav);
  // A file name that starts with "-" must never read as an option.
  if (wav_arg.starts_with("-")) wav_arg = "./" + wav_arg;
  proc::Command cmd(bin.string(), {"--encoder=" + text::lossy_path(encoder), "--decoder=" + text::lossy_path(decoder),
                                   "--joiner=" + text::lossy_path(joiner), "--tokens=" + text::lossy_path(tokens),
                                   "--model-type=nemo_transducer", wav_arg});
  cmd.env = proc::current_env();
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) return fail("Failed to run local ASR: " + child.error());
  auto output = proc::collect_output(*child, kRecogniserLimit);
  if (!output) return fail("Failed to run local ASR: " + output.error().detail);
  // The exit status comes first: what a failed run printed on standard output is not taken for a
  // transcript.
  if (!output->status.success()) return fail("Local ASR failed: " + text::utf8_lossy(output->err));
  return recognised_text(output->out, output->err);
}

Result<LocalAsrResult> transcribe_with(const std::string& release, const AssetTable& assets,
                                       const std::optional<std::string>& mic_path,
                                       const std::optional<std::string>& system_path) {
  auto found = ensure_assets(release, assets);
  if (!found) return fail(found.error());
  // A blank path counts as no recording; others are used untrimmed.
  auto usable = [](const std::optional<std::string>& p) -> std::optional<std::string> {
    if (!p || text::is_blank(*p)) return std::nullopt;
    return p;
  };
  const auto mic = usable(mic_path);
  const auto system = usable(system_path);
  if (!mic && !system) return fail("No local WAV files were captured for Parakeet");

  LocalAsrResult result;
  // The task runs on this thread and is over when the call returns, so it may hold references to
  // the locals here. The prefix is put before the message of a panic, not before an error that the
  // body returns.
  auto status = run_blocking_task(
      [&]() -> Status {
        const std::pair<const std::optional<std::string>*, const char*> recordings[] = {{&mic, "Me"},
                                                                                         {&system, "Them"}};
        for (auto [path, speaker] : recordings) {
          if (!*path) continue;
          auto text = transcribe_wav(found->bin, found->encoder, found->decoder, found->joiner, found->tokens,
                                     fs::path(**path));
          // The first error ends the run, and text already recognised from the microphone is
          // dropped with it.
          if (!text) return fail(text.error());
          // Empty text adds no utterance. The recogniser's text is read without times, so the
          // start is 0.
          if (!text->empty()) result.utterances.push_back({speaker, std::move(*text), 0});
        }
        return {};
      },
      "Local ASR task failed: ");
  if (!status) return fail(status.error());
  // With "hello" and "hi" recognised the transcript is "Me: hello", a line break and "Them: hi".
  // When neither recording gave text it is empty and the call still succeeds.
  for (const auto& u : result.utterances) {
    if (!result.transcript.empty()) result.transcript += "\n";
    result.transcript += u.speaker + ": " + u.text;
  }
  return result;
}

Result<LocalAsrResult> transcribe_local_parakeet(const std::optional<std::string>& mic_path,
                                                 const std::optional<std::string>& system_path) {
  return transcribe_with(kReleaseLocation, pinned_assets(), mic_path, system_path);
}

}  // namespace local_asr
