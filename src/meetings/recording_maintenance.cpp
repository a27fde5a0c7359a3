// Sweeping old recordings and meeting logs, and deleting one recording folder
// inside the recordings root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/app.hpp"
#include "meetings/audio_file.hpp"
#include "meetings/meeting_session.hpp"

namespace audio_file {

namespace {

constexpr uint64_t kSecondsPerDay = 86'400;
constexpr uint64_t kDefaultMaxAgeSecs = 3 * kSecondsPerDay;

Result<uint32_t> read_dir_error(const fs::path& folder, int err) {
  return fail("read_dir " + folder.string() + ": " + core::os_error(err));
}

// Whether the time from `mtime` to now is strictly beyond the limit; a time
// in the future is never old.
bool older_than(const struct timespec& mtime, uint64_t max_age_secs) {
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeutil::now().time_since_epoch()).count();
  __int128 then_ns = static_cast<__int128>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec;
  __int128 elapsed = static_cast<__int128>(now_ns) - then_ns;
  if (elapsed < 0) return false;
  return elapsed > static_cast<__int128>(max_age_secs) * 1'000'000'000;
}

// Sweeps the open folder `fd` (named `shown` in errors). Entries are judged
// by their own metadata and sub-folders are opened relative to their parent
// without following a link, so the walk never leaves the tree.
Result<uint32_t> sweep_open_dir(core::UniqueFd fd, const fs::path& shown, uint64_t max_age_secs) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return read_dir_error(shown, errno);
  fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  const int dfd = ::dirfd(dir);

  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return read_dir_error(shown, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }

  uint32_t count = 0;
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      fs::path child_shown = shown / name;
      core::UniqueFd child(::openat(dfd, name.c_str(), files::kFolderNoFollowFlags));
      if (!child) return read_dir_error(child_shown, errno);
      auto removed = sweep_open_dir(std::move(child), child_shown, max_age_secs);
      if (!removed) return removed;
      count += *removed;  // modulo 2^32
      // Removes the folder only when it is empty now; anything else fails
      // and is left alone.
      (void)::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (!older_than(st.st_mtim, max_age_secs)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++count;
  }
  return count;
}

}  // namespace

uint64_t max_age_secs_for(std::optional<uint64_t> max_age_days) {
  if (!max_age_days) return kDefaultMaxAgeSecs;
  uint64_t days = *max_age_days < 1 ? 1 : *max_age_days;
  return core::saturating_mul(days, kSecondsPerDay);
}

Result<uint32_t> sweep_dir_recursive(const fs::path& folder, uint64_t max_age_secs) {
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return read_dir_error(folder, errno);
  return sweep_open_dir(std::move(fd), folder, max_age_secs);
}

Result<uint32_t> sweep_stale_local_recordings(const framework::AppHandle& app,
                                               const std::optional<uint64_t>& max_age_days) {
  const uint64_t max_age = max_age_secs_for(max_age_days);
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("Failed to resolve app data directory: " + data_dir.error());
  uint32_t total = 0;
  for (const char* name : {kRecordingsDirName, meeting_session::kWalDirName}) {
    fs::path folder = *data_dir / name;
    if (!files::exists_following_links(folder)) continue;
    auto removed = sweep_dir_recursive(folder, max_age);
    if (!removed) return removed;
    total += *removed;  // modulo 2^32
  }
  return total;
}

Result<bool> delete_local_recording_directory(const framework::AppHandle& app, const std::string& directory) {
  std::string_view trimmed = text::trim(directory);
  if (trimmed.empty()) return false;
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("Failed to resolve app data directory: " + data_dir.error());
  fs::path root = *data_dir / kRecordingsDirName;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root = real;
    std::free(real);
  }
  if (trimmed.find('\0') != std::string_view::npos)
    return fail("Invalid recording directory: file name contained an unexpected NUL byte");
  char* real = ::realpath(std::string(trimmed).c_str(), nullptr);
  if (!real) return fail("Invalid recording directory: " + core::last_os_error());
  fs::path target = real;
  std::free(real);
  if (!text::path_starts_with(target, root)) return fail("Refusing to delete path outside recordings root");
  // Removing the root would take every recording with it.
  if (text::path_equal(target, root)) return fail("Refusing to delete the recordings root");
  if (!files::is_directory_following_links(target)) return false;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return fail("Failed to delete recording directory: " + core::os_error(ec.value()));
  return true;
}

}  // namespace audio_file
