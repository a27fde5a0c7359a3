/*
 * Gives each sealed Devin task its own private folders, builds the environment that points the
 * process at them, reads the API key from the user's own credential file and clears the folders
 * afterwards. Preparation fills in the two folders of the record but leaves its proxy empty; the
 * spawn environment is refused until a proxy has been set, and cleanup later takes the same
 * record. Preparation, environment and key reading each start with the data home check, so a
 * custom XDG_DATA_HOME stops them before a folder is made or the credential file is read.
 */
#include "local_harness/isolation/devin_isolation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/runtime/task_id.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateError = "create isolated Devin directory";
// 1 << 20 is 1048576 bytes, the 1 MiB named in the refusal of devin_acp_api_key.
constexpr size_t kCredentialsLimit = 1 << 20;

Status create_devin_dir(const fs::path& dir) { return create_isolation_dir(dir, kCreateError); }

}  // namespace

Result<fs::path> devin_temp_base() {
  auto base = files::private_temp_base();
  if (!base) return fail(std::string(kCreateError) + ": " + base.error());
  fs::path dir = *base / "tessivar-devin";
  // The tasks share this parent, so finding it already there is normal and EEXIST passes on to the
  // checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::string(kCreateError) + ": " + core::last_os_error());
  // Must come before the chmod, which follows links: a link standing under this name would
  // otherwise have the mode of its target changed.
  TRY_STATUS(require_real_dir(dir, kCreateError));
  // mkdir leaves the mode of an existing folder alone, so 0700 is set again on each call.
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail(std::string(kCreateError) + ": " + core::last_os_error());
  return dir;
}

Result<fs::path> devin_sealed_data_home() {
  auto home = user_home();
  if (!home) return fail("resolve user home for sealed Devin execution");
  fs::path standard = *home / ".local" / "share";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (!xdg) return standard;
  // Only an unset variable or one that names the standard folder passes. With the home /home/u,
  // "/home/u/.local/share" is accepted, while "/data" and an empty value are both refused.
  if (*xdg && text::path_equal(fs::path(xdg), standard)) return standard;
  return fail("custom XDG_DATA_HOME is unsupported for sealed Devin execution");
}

// Takes XDG_DATA_HOME as it stands, without judging it. The functions here that open or test the
// path call devin_sealed_data_home first, so for them a set value can only be the standard folder.
std::optional<fs::path> devin_credentials_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "devin" / "credentials.toml";
  auto home = user_home_or_account();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "devin" / "credentials.toml";
}

Result<DevinRuntimeIsolation> prepare_devin_runtime_isolation(const fs::path& app_data_dir, std::string_view task_id) {
  TRY_STATUS(devin_sealed_data_home());
  auto credentials = devin_credentials_path();
  if (!credentials) return fail("resolve Devin credentials path; `devin auth login` must have run at least once");
  // The id becomes a folder name under two parents, so it has to pass before it is joined to a
  // path.
  TRY_STATUS(validate_task_id(task_id));
  if (!files::is_regular_following_links(*credentials))
    return fail("Devin's credential store is missing; connect the seat with `devin auth login`.");

  DevinRuntimeIsolation isolation;
  isolation.private_home = app_data_dir / "provider-homes" / "devin" / std::string(task_id);
  // A mark left by an earlier run of the task says its places were never
  // kept to their owner (the program ended while that run's cleanup waited
  // for its processes to end). The new run's launcher would take the mark
  // over and, at its end, keep only what it saw change: everything there is
  // kept first.
  const fs::path unkept = sandbox_unkept_path(isolation.private_home);
  // symlink_status looks at the entry itself, so a mark that is a dangling link still counts as
  // present.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(unkept, ec))) {
    keep_devin_places_to_owner();
    fs::remove(unkept, ec);
  }
  // Gathers the failures of the steps in one status, so that the undo below is written once.
  // temp_root is set just before its folder is made: it is still empty when the shared base fails,
  // and the undo then skips it.
  auto made = [&]() -> Status {
    TRY_STATUS(create_devin_dir(isolation.private_home));
    TRY_STATUS(create_devin_dir(isolation.private_home / "tmp"));
    auto base = devin_temp_base();
    if (!base) return fail(base.error());
    isolation.temp_root = *base / std::string(task_id);
    return create_devin_dir(isolation.temp_root);
  }();
  // Errors of the undo are dropped, so the caller sees the error that stopped the preparation.
  if (!made) {
    (void)files::remove_tree(isolation.private_home);
    if (!isolation.temp_root.empty()) (void)files::remove_tree(isolation.temp_root);
    return fail(made.error());
  }
  return isolation;
}

Result<proc::Env> devin_host_spawn_env(const DevinRuntimeIsolation& isolation) {
  TRY_STATUS(devin_sealed_data_home());
  // prepare_devin_runtime_isolation never sets the proxy; the caller has to store it in the record
  // before asking for the environment.
  if (!isolation.egress_proxy) return fail("sealed Devin spawn requires its loopback egress proxy");
  auto home = utf8_path(isolation.private_home);
  auto tmp = utf8_path(isolation.private_home / "tmp");
  if (!home || !tmp) return fail("isolated Devin path is not valid UTF-8");
  // TMPDIR is the "tmp" folder inside the private home, not temp_root.
  proc::Env env = {{"HOME", *home}, {"TMPDIR", *tmp}};
  for (auto& pair : opencode_egress::opencode_egress_proxy_env(isolation.egress_proxy->port))
    env.push_back(std::move(pair));
  return env;
}

Result<crypto::SecretBytes> devin_acp_api_key() {
  TRY_STATUS(devin_sealed_data_home());
  auto path = devin_credentials_path();
  if (!path) return fail("resolve Devin credentials path");
  auto read = files::read_regular(*path, kCredentialsLimit, files::Links::Follow);
  if (!read) return fail("read Devin credentials (devin auth login required): " + read.error());
  // The whole file goes into a zeroing buffer, not just the key. The views below point into it, so
  // it has to outlive the scan.
  crypto::SecretBytes content(std::move(*read));
  if (content.size() > kCredentialsLimit)
    return fail("read Devin credentials (devin auth login required): file is larger than 1 MiB");
  if (!text::is_valid_utf8(content.view()))
    return fail("read Devin credentials (devin auth login required): stream did not contain valid UTF-8");

  constexpr std::string_view kKey = "windsurf_api_key";
  std::string_view rest = content.view();
  // Scans line by line for the key name instead of parsing TOML. A last line without a newline is
  // still read: rest then becomes empty and ends the loop.
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (eol != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // For the line windsurf_api_key = "abc", what follows the name is ' = "abc"'; this loop leaves
    // '"abc"', and the quote loops leave 'abc'.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '='))
      value.remove_prefix(1);
    value = text::trim(value);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Copied into a buffer of its own, since value only points into content. An empty value does
    // not end the search; a later line may still carry the key.
    if (!value.empty()) return crypto::SecretBytes(std::string(value));
  }
  return fail("Devin credentials carry no windsurf_api_key; run `devin auth login`");
}

Status cleanup_devin_runtime_isolation(const DevinRuntimeIsolation& isolation) {
  remove_links_at_devin_places();
  remove_left_devin_journal_copies();
  // The launcher keeps what its run changed there to their owner as the run
  // ends, then removes its mark; where it was ended first, everything there
  // is looked at.
  std::error_code ec;
  // Tested before the removals start. The first removal that fails returns at once and leaves the
  // later ones undone; a repeated call can finish them, as what is already gone is no error.
  if (fs::exists(fs::symlink_status(sandbox_unkept_path(isolation.private_home), ec))) keep_devin_places_to_owner();
  TRY_STATUS(remove_sandbox_profile(isolation.private_home));
  TRY_STATUS(remove_isolation_tree(isolation.private_home, "remove isolated Devin home"));
  return remove_isolation_tree(isolation.temp_root, "remove isolated Devin temp root");
}

}  // namespace local_harness
