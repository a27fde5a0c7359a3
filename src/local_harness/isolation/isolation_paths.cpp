/*
 * Finds the user's home and creates, checks and removes private folders, with create_isolation_dir
 * running require_real_dir between creation and the mode change.
 */
#include "local_harness/isolation/isolation_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

std::optional<fs::path> user_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (auto account = core::account_home()) return fs::path(*account);
  // Reached only when HOME is set but empty and no account home exists; the result then holds an
  // empty path, which is not the same as nullopt.
  if (home) return fs::path(home);
  return std::nullopt;
}

std::optional<fs::path> user_home_or_account() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (auto account = core::account_home()) return fs::path(*account);
  return std::nullopt;
}

Status require_real_dir(const fs::path& dir, std::string_view error) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(std::string(error) + ": " + core::last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(std::string(error) + ": " + dir.string() + " is not a folder owned by this user");
  return {};
}

Status create_isolation_dir(const fs::path& dir, std::string_view create_error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(std::string(create_error) + ": " + core::os_error(ec.value()));
  // create_directories also succeeds on an existing folder or a link to one, so type and owner
  // must be checked before the mode is set.
  TRY_STATUS(require_real_dir(dir, create_error));
  return set_private_mode(dir, 0700);
}

// Invalid bytes give nullopt instead of a replacement, so any text returned names exactly the same
// path.
std::optional<std::string> utf8_path(const fs::path& path) {
  if (!text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

Status remove_isolation_tree(const fs::path& path, std::string_view error_prefix) {
  auto st = files::remove_tree(path);
  if (!st) return fail(std::string(error_prefix) + ": " + st.error());
  return {};
}

}  // namespace local_harness
