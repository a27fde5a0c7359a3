#pragma once
// On-device transcription: the speech model and the offline recogniser are
// fetched on first use into a folder of their own (the model home), every
// archive checked against its pinned SHA-256 before it is unpacked, and the
// recogniser is run once per recording.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace local_asr {

namespace fs = std::filesystem;

// One archive of the release: its path below the release location and the
// SHA-256 (lowercase hex) that its bytes must have.
struct ReleaseAsset {
  std::string path;
  std::string sha256;
};

// The model archive, and the recogniser tool archive when this machine's
// architecture has one.
struct AssetTable {
  ReleaseAsset model;
  std::optional<ReleaseAsset> tool;
};

inline constexpr const char* kReleaseLocation = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
// The pinned assets for this machine.
AssetTable pinned_assets();

// A download larger than this is refused.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{1} << 30;
// How deep below the model home a needed file is looked for.
inline constexpr int kSearchDepth = 7;

struct LocalAsrAssets {
  fs::path bin;
  fs::path encoder;
  fs::path decoder;
  fs::path joiner;
  fs::path tokens;
};

// $TESSIVAR_PARAKEET_HOME when set and not blank (used untrimmed), else
// "parakeet-v3" in the application data folder. Creates nothing.
Result<fs::path> parakeet_home();

// The first entry of that name at most seven levels below the root,
// depth-first in the folder's own order; folders count, links are followed.
std::optional<fs::path> find_named(const fs::path& root, std::string_view name);
std::optional<fs::path> walk_named(const fs::path& dir, std::string_view name, int depth);

// Streams `url` to a ".part" sibling of `dest`, checking the SHA-256 as the
// bytes arrive, and renames it onto `dest` when the digest matches. Success
// at once when something is at `dest`.
Status download_file(const std::string& url, const fs::path& dest, std::string_view sha256);

// `tar -xjf archive -C dir`, its output on our standard error.
Status extract_archive(const fs::path& archive, const fs::path& dir);

// Fetches and unpacks what is missing from the model home, then finds the
// five files. One install at a time per model home.
Result<LocalAsrAssets> ensure_assets(const std::string& release, const AssetTable& assets);

// Runs `body` as a blocking task: a panic inside answers "task <n>
// panicked with message \"...\"", n counted per process.
Status run_blocking_task(const std::function<Status()>& body, std::string_view failed_prefix);

struct LocalAsrUtterance {
  std::string speaker;
  std::string text;
  int64_t start_ms = 0;
};
json::Value to_json(const LocalAsrUtterance& u);

struct LocalAsrResult {
  std::string transcript;
  std::vector<LocalAsrUtterance> utterances;
};
json::Value to_json(const LocalAsrResult& r);

// The recogniser's text for one WAV file; empty when the file is missing or
// nothing could be read from the output.
Result<std::string> transcribe_wav(const fs::path& bin, const fs::path& encoder, const fs::path& decoder,
                                   const fs::path& joiner, const fs::path& tokens, const fs::path& wav);

// The text that a recogniser run printed: a JSON object's "text" or the last
// plain line of standard output, else the "text" of the last JSON line on
// standard error.
std::string recognised_text(std::string_view out, std::string_view err);

// The command: assets first, then the microphone ("Me") and the system
// audio ("Them") one after the other.
Result<LocalAsrResult> transcribe_local_parakeet(const std::optional<std::string>& mic_path,
                                                 const std::optional<std::string>& system_path);
Result<LocalAsrResult> transcribe_with(const std::string& release, const AssetTable& assets,
                                       const std::optional<std::string>& mic_path,
                                       const std::optional<std::string>& system_path);

}  // namespace local_asr
