/*
 * Creates folders under application data, writes owner-only files and passes checkout folders to a
 * callback held in one mutex-guarded slot. Paths reported before a callback is installed are
 * dropped, not queued.
 */
#include "local_harness/runtime/private_files.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/files.hpp"
#include "core/os.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {
std::mutex noter_mutex;
// Built on first use, so a noter can be installed even during static initialisation; touch it only
// with noter_mutex held.
std::function<void(const fs::path&)>& noter_slot() {
  static std::function<void(const fs::path&)> noter;
  return noter;
}
}  // namespace

void set_checkout_root_noter(std::function<void(const fs::path&)> noter) {
  std::lock_guard lock(noter_mutex);
  noter_slot() = std::move(noter);
}

void report_checkout_root(const fs::path& path) {
  std::function<void(const fs::path&)> noter;
  {
    // Copied under the lock but called outside it, so a noter that re-enters these functions does
    // not deadlock.
    std::lock_guard lock(noter_mutex);
    noter = noter_slot();
  }
  if (noter) noter(path);
}

Result<fs::path> app_data_subdir(std::string_view name) {
  auto base = files::app_data_dir();
  if (!base) return fail("resolve app-data directory: " + base.error());
  fs::path dir = *base / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create app-data directory " + dir.string() + ": " + core::os_error(ec.value()));
  if (name == "managed-repositories" || name == "managed-worktrees") report_checkout_root(dir);
  return dir;
}

Status set_private_mode(const fs::path& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail("inspect private path " + path.string() + ": " + core::last_os_error());
  if (::chmod(path.c_str(), mode) != 0)
    return fail("secure private path " + path.string() + ": " + core::last_os_error());
  return {};
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  if (auto w = files::write_private_nofollow(path, bytes); !w)
    return fail("write private file " + path.string() + ": " + w.error());
  // A creation mode applies only to new files; this brings an existing one, say 0644, to 0600.
  return set_private_mode(path, 0600);
}

}  // namespace local_harness
