// The model home: where the speech model and the recogniser live, how a
// needed file is found there, and how the two archives are fetched (checked
// against their pinned digests) and unpacked.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "meetings/local_asr.hpp"

namespace local_asr {

namespace {

struct Needed {
  const char* name;
  const char* missing;
};
constexpr Needed kEncoder{"encoder.int8.onnx",
                          "On-device Parakeet model is not installed. Meetings will not fall back to Deepgram."};
constexpr Needed kDecoder{"decoder.int8.onnx", "On-device Parakeet decoder is missing."};
constexpr Needed kJoiner{"joiner.int8.onnx", "On-device Parakeet joiner is missing."};
constexpr Needed kTokens{"tokens.txt", "On-device Parakeet tokens.txt is missing."};
constexpr Needed kRecogniser{"sherpa-onnx-offline",
                             "sherpa-onnx-offline is not installed. Meetings will not fall back to Deepgram."};

// Finishing ends the hash, so this is called once per Sha256. The hex is lowercase because it is
// compared as text with the pinned digests.
std::string digest_hex(crypto::Sha256& sha) {
  crypto::Digest d = sha.finish();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The SHA-256 of a file, read in chunks; nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
  auto fd = files::open_regular(path, files::Links::Follow);
  if (!fd) return std::nullopt;
  crypto::Sha256 sha;
  // A buffer of 64 KiB (1 << 16 bytes) keeps a large archive from being held in memory whole.
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return digest_hex(sha);
}

// Installs into one model home never overlap.
std::mutex& home_mutex(const fs::path& home) {
  // This lock covers only the look-up in the map. The mutex it yields is locked by the caller
  // afterwards, so a long install in one home does not hold up another.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_home;
  std::lock_guard lock(guard);
  auto& slot = by_home[text::path_key(home)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::atomic<uint64_t> next_task_id{1};

// Extraction is waited for as long as it takes; this only bounds a tar that
// never ends.
constexpr std::chrono::hours kToolLimit{24};

// Fetches (unless a sound copy is present) and unpacks one archive.
Status install(const std::string& release, const ReleaseAsset& asset, const fs::path& archive, const fs::path& dir,
               std::string_view failed_prefix) {
  // An archive left from an earlier run is used again when its digest matches; download_file then
  // finds it in place and returns at once.
  if (files::exists_following_links(archive)) {
    auto digest = file_sha256(archive);
    if (!digest || *digest != asset.sha256) {
      // A damaged or foreign archive is never unpacked: fetch it again.
      diag::raw_line("[LocalAsr] archive does not match its digest, fetching it again: " + archive.string());
      std::error_code ec;
      // The file has to go first, because download_file takes anything at the destination as
      // already fetched.
      fs::remove(archive, ec);
    }
  }
  TRY_STATUS(download_file(release + "/" + asset.path, archive, asset.sha256));
  return run_blocking_task([&] { return extract_archive(archive, dir); }, failed_prefix);
}

}  // namespace

AssetTable pinned_assets() {
  AssetTable t;
  t.model = {"asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
             "5793d0fd397c5778d2cf2126994d58e9d56b1be7c04d13c7a15bb1b4eafb16bf"};
#if defined(__x86_64__)
  // Set on x86-64 alone. Elsewhere the tool stays empty, and the recogniser has to be in the model
  // home already.
  t.tool = ReleaseAsset{"v1.13.8/sherpa-onnx-v1.13.8-linux-x64-shared-no-tts.tar.bz2",
                        "d0f96c8b65c6cd0974fada22737e337de81bc8cd2abbec2e39caf358b1eec5fc"};
#endif
  return t;
}

Result<fs::path> parakeet_home() {
  // A value that is blank or not valid UTF-8 is treated as if it were not set.
  if (const char* v = std::getenv("TESSIVAR_PARAKEET_HOME"); v && text::is_valid_utf8(v) && !text::is_blank(v))
    return fs::path(v);
  auto data = files::app_data_dir();
  if (!data) return fail("Failed to resolve app data directory: " + data.error());
  return *data / "parakeet-v3";
}

std::optional<fs::path> walk_named(const fs::path& dir, std::string_view name, int depth) {
  // The root is depth 0, so folders down to depth 6 are read and their entries lie at most seven
  // levels down. The limit also ends the walk when links lead round in a circle.
  if (depth == kSearchDepth) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  while (const dirent* e = ::readdir(d.get())) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    fs::path path = dir / entry;
    if (text::utf8_lossy(entry) == name) return path;
    if (files::is_directory_following_links(path))
      if (auto found = walk_named(path, name, depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_named(const fs::path& root, std::string_view name) { return walk_named(root, name, 0); }

// The head callback opens the part file, the chunk callback hashes and writes, and after the
// stream the digest decides between rename and removal.
Status download_file(const std::string& url, const fs::path& dest, std::string_view sha256) {
  if (files::exists_following_links(dest)) return {};
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail("Failed to create download dir: " + core::os_error(ec.value()));
  fs::path part = dest;
  // Only the last extension changes: model.tar.bz2 becomes model.tar.part. It lies in the same
  // folder as the destination, which lets the later rename work in one step.
  part.replace_extension("part");

  http::ClientOptions options;
  options.follow_redirects = true;
  auto client = http::Client::create(options);
  if (!client) return fail("Download failed: " + client.error());
  http::Request request;
  request.url = url;
  request.max_body = kMaxDownloadBytes;

  core::UniqueFd out;
  crypto::Sha256 sha;
  // The callbacks can only stop the stream; the cause is kept in these two and looked at first
  // afterwards, before the client's own error.
  std::optional<int> refused_status;
  std::optional<std::string> own_error;
  auto on_head = [&](const http::Head& head) -> Status {
    if (!head.success()) {
      refused_status = head.status;
      return fail("status");
    }
    // Opened only after a good status, so that an error page is not saved. Truncating drops the
    // rest of an earlier broken download, and a symbolic link at this name is refused.
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) {
      own_error = "Failed to write download: " + core::last_os_error();
      return fail(*own_error);
    }
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    sha.update(chunk);
    if (!core::write_all(out.get(), chunk.data(), chunk.size())) {
      own_error = "Failed to write download: " + core::last_os_error();
      return fail(*own_error);
    }
    return {};
  };
  auto head = client->stream(request, on_head, on_chunk);
  if (refused_status) return fail("Download of " + url + " failed (" + http::status_text(*refused_status) + ")");
  if (own_error) return fail(*own_error);
  if (!head) {
    const http::Error& e = head.error();
    if (e.kind == http::ErrorKind::TooLarge)
      return fail("Download body failed: body larger than " + std::to_string(kMaxDownloadBytes) + " bytes");
    if (!e.head_received) return fail("Download failed: " + e.message);
    return fail("Download body failed: " + e.message);
  }
  if (!head->success()) return fail("Download of " + url + " failed (" + head->status_text() + ")");
  if (!out) {
    // An empty body that never reached the chunk callback.
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return fail("Failed to write download: " + core::last_os_error());
  }
  // A body with the wrong digest is deleted. After other failures the part file may stay, and the
  // next try overwrites it.
  if (digest_hex(sha) != sha256) {
    out.reset();
    fs::remove(part, ec);
    return fail("Download of " + url + " failed (checksum mismatch)");
  }
  // The destination name appears only with the complete file, so a download cut short is not taken
  // for a finished one by the check at the top.
  if (::rename(part.c_str(), dest.c_str()) != 0) return fail("Failed to finalize download: " + core::last_os_error());
  return {};
}

Status extract_archive(const fs::path& archive, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create extract dir: " + core::os_error(ec.value()));
  proc::Command tar("tar", {"-xjf", archive.string(), "-C", dir.string()});
  tar.env = proc::current_env();
  tar.in = proc::Stdio::Null;
  // Whatever tar says goes to our standard error: our standard output may
  // carry the bridge's protocol.
  tar.out = proc::Stdio::Pipe;
  tar.err = proc::Stdio::Pipe;
  auto child = proc::spawn(tar);
  if (!child) return fail("Failed to run tar: " + child.error());
  auto output = proc::collect_output(*child, kToolLimit);
  // Printed before the status is looked at, because the error below names just the archive and
  // tar's own words tell the reason. A failed write here does not fail the extraction.
  if (output) {
    (void)core::write_all(STDERR_FILENO, output->out.data(), output->out.size());
    (void)core::write_all(STDERR_FILENO, output->err.data(), output->err.size());
  }
  if (!output || !output->status.success()) return fail("tar failed extracting " + archive.string());
  return {};
}

// Calls the body directly and turns an exception into an error; an error that the body returns
// goes back without the prefix. If task 1 throws "boom" under "Model extract failed: ", the answer
// is: Model extract failed: task 1 panicked with message "boom".
Status run_blocking_task(const std::function<Status()>& body, std::string_view failed_prefix) {
  const uint64_t id = next_task_id.fetch_add(1);
  Status result;
  std::optional<std::string> panic_message;
  try {
    result = body();
  } catch (const core::Panic& p) {
    panic_message = p.message();
  } catch (const std::exception& e) {
    panic_message = e.what();
  } catch (...) {
    panic_message = "";
  }
  if (!panic_message) return result;
  std::string description = "task " + std::to_string(id) + " panicked";
  if (!panic_message->empty()) description += " with message " + text::debug_quote(*panic_message);
  return fail(std::string(failed_prefix) + description);
}

Result<LocalAsrAssets> ensure_assets(const std::string& release, const AssetTable& assets) {
  auto home = parakeet_home();
  if (!home) return fail(home.error());
  // Held over look-up, download, unpacking and the final search, so a second caller waits and then
  // finds the files installed.
  std::lock_guard one_install(home_mutex(*home));
  const fs::path model_dir = *home / "model";
  const fs::path bin_dir = *home / "bin";
  const fs::path model_archive = *home / "model.tar.bz2";
  const fs::path tool_archive = *home / "sherpa-onnx-osx.tar.bz2";

  // The encoder stands for the whole model: when it is there no model is fetched, and a missing
  // decoder, joiner or token file is then reported below.
  if (!find_named(*home, kEncoder.name))
    TRY_STATUS(install(release, assets.model, model_archive, model_dir, "Model extract failed: "));
  // Without a pinned tool for this machine nothing is fetched: the look-up
  // below answers the recogniser's missing text.
  if (!find_named(*home, kRecogniser.name) && assets.tool)
    TRY_STATUS(install(release, *assets.tool, tool_archive, bin_dir, "Binary extract failed: "));

  LocalAsrAssets out;
  // The order decides which message comes back when several files are missing: the encoder's
  // first, the recogniser's last.
  const std::pair<const Needed*, fs::path*> order[] = {
      {&kEncoder, &out.encoder}, {&kDecoder, &out.decoder},   {&kJoiner, &out.joiner},
      {&kTokens, &out.tokens},   {&kRecogniser, &out.bin},
  };
  for (auto [needed, slot] : order) {
    auto found = find_named(*home, needed->name);
    if (!found) return fail(needed->missing);
    *slot = std::move(*found);
  }
  return out;
}

}  // namespace local_asr
