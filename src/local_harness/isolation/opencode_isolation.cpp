/*
 * Prepares the per-task home of a sealed OpenCode process, builds the environment that points into
 * it, and removes it afterwards. Preparation checks managed configuration, the model, the task id
 * and the credential store before it touches the disk, so those refusals leave no folder behind.
 * The record it returns has no egress proxy yet; one must be set before the environment is built,
 * which fails without it. Clean-up works from the home path in the same record. The test hooks are
 * process-wide state, one behind a mutex and one atomic.
 */
#include "local_harness/isolation/opencode_isolation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "launch/execution_spec/opencode.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/grok_isolation.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/task_id.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIsolatedDirError = "create isolated OpenCode directory";

std::mutex locations_mutex;
// Use the returned reference only while holding locations_mutex. An override holding an empty
// vector differs from no override: it leaves no locations to look at, so nothing is found, while
// an empty optional selects the built-in list.
std::optional<std::vector<fs::path>>& location_override() {
  static std::optional<std::vector<fs::path>> value;
  return value;
}
std::atomic<bool> fail_next_link{false};

std::vector<fs::path> managed_locations() {
  std::lock_guard lock(locations_mutex);
  if (location_override()) return *location_override();
  // The two macOS locations, then the Linux system folder.
  return {"/Library/Managed Preferences/ai.opencode.managed.plist", "/Library/Application Support/opencode",
          "/etc/opencode"};
}

bool is_model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// Stops at the first failure and leaves what it has made so far; prepare_opencode_process_home
// does the removal.
Status make_process_home(const fs::path& home, const fs::path& auth) {
  TRY_STATUS(create_isolation_dir(home, kIsolatedDirError));
  struct stat st{};
  // opencode_host_spawn_env names these same folders, so a change here needs one there.
  // ".local/share/opencode" must exist before the credential link can be made in it.
  for (const char* sub : {".config", ".cache", ".local/share/opencode", ".local/state", ".managed", "tmp"})
    TRY_STATUS(create_isolation_dir(home / sub, kIsolatedDirError));
  fs::path link = home / ".local" / "share" / "opencode" / "auth.json";
  // symlink fails when the name is taken, so a link from an earlier preparation of this home has
  // to go first. lstat also sees a link whose target is gone, and unlink takes away the link, not
  // the store it leads to.
  if (::lstat(link.c_str(), &st) == 0 && ::unlink(link.c_str()) != 0)
    return fail("replace OpenCode auth link: " + core::last_os_error());
  // exchange reads and clears the flag in one step, so a request fails a single link. The folders
  // exist by this point, which gives the caller's removal something to remove.
  if (fail_next_link.exchange(false)) return fail("link OpenCode provider auth store: " + core::os_error(EIO));
  if (::symlink(auth.c_str(), link.c_str()) != 0)
    return fail("link OpenCode provider auth store: " + core::last_os_error());
  return {};
}

}  // namespace

void set_opencode_managed_locations_for_tests(std::optional<std::vector<fs::path>> locations) {
  std::lock_guard lock(locations_mutex);
  location_override() = std::move(locations);
}

void fail_next_opencode_auth_link_for_tests() { fail_next_link = true; }

std::vector<std::string> opencode_managed_configuration_findings() {
  std::vector<std::string> found;
  for (const auto& location : managed_locations()) {
    struct stat st{};
    if (::lstat(location.c_str(), &st) == 0) found.push_back(text::lossy_path(location));
  }
  return found;
}

std::optional<fs::path> opencode_provider_auth_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "opencode" / "auth.json";
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "opencode" / "auth.json";
}

Status prepare_opencode_process_home(const fs::path& private_home, const fs::path& provider_auth_path) {
  auto made = make_process_home(private_home, provider_auth_path);
  // The result of the removal is dropped so that the caller sees the error that caused it. A home
  // that stood here before the call is removed too, not just what this call made.
  if (!made) (void)files::remove_tree(private_home);
  return made;
}

Result<OpenCodeRuntimeIsolation> prepare_opencode_runtime_isolation(const fs::path& app_data_dir,
                                                                    std::string_view task_id,
                                                                    const std::optional<std::string>& sealed_model) {
  if (auto managed = opencode_managed_configuration_findings(); !managed.empty()) {
    return fail("OpenCode managed (MDM) configuration is present on this Mac (" + text::join(managed, ", ") +
                "); the sealed local route cannot run under device-managed overrides.");
  }
  // A missing model and one of blanks alone both end up empty and get the same refusal. The view
  // points into the caller's string, so the record takes copies at the end.
  std::string_view model = sealed_model ? text::trim(*sealed_model) : std::string_view();
  if (model.empty()) return fail("OpenCode local execution requires the sealed upstream model for this attempt");
  if (model.size() > 128) return fail("sealed OpenCode model id is malformed");
  for (char c : model)
    if (!is_model_char(c)) return fail("sealed OpenCode model id is malformed");
  // "acme/team/model-1" gives the provider "acme", since the first slash counts; "/model-1" gives
  // an empty provider and is refused.
  std::string_view provider = model.substr(0, model.find('/'));
  if (provider.empty()) return fail("sealed OpenCode model must be provider-qualified");
  // The id becomes a folder name under the application data below, so it has to pass before the
  // path is built.
  TRY_STATUS(validate_task_id(task_id));
  auto auth = opencode_provider_auth_path();
  if (!auth) return fail("resolve OpenCode provider credential store");
  // Links are followed, so a store the user keeps elsewhere behind a link is accepted, while a
  // folder at that name is not.
  if (!files::is_regular_following_links(*auth))
    return fail(
        "OpenCode's provider credential store is missing; connect an upstream provider with `opencode auth login`.");

  OpenCodeRuntimeIsolation isolation;
  isolation.private_home = app_data_dir / "provider-homes" / "opencode" / std::string(task_id);
  TRY_STATUS(prepare_opencode_process_home(isolation.private_home, *auth));
  // The path is moved only after the home has been linked to it; moving it earlier would hand the
  // link step a moved-from path.
  isolation.provider_auth_path = std::move(*auth);
  isolation.sealed_provider = std::string(provider);
  isolation.sealed_model = std::string(model);
  return isolation;
}

Result<proc::Env> opencode_host_spawn_env(const OpenCodeRuntimeIsolation& isolation) {
  constexpr const char* kNotUtf8 = "isolated OpenCode path is not valid UTF-8";
  auto home = utf8_path(isolation.private_home);
  if (!home) return fail(kNotUtf8);
  // The permission floor, the configuration and the proxy are all settled before the first pair is
  // added, so a failure in one of them returns its own error and no partial environment.
  auto floor = execution_spec::opencode_permission_floor();
  if (!floor) return fail(floor.error());
  auto config = execution_spec::opencode_spawn_config(isolation.sealed_provider, isolation.sealed_model);
  if (!config) return fail(config.error());
  if (!isolation.egress_proxy) return fail("sealed OpenCode spawn requires its loopback egress proxy");

  const fs::path& h = isolation.private_home;
  proc::Env env;
  // Adds a path under the given name, or refuses one that is not valid UTF-8 instead of passing on
  // an altered path.
  auto path_pair = [&](const char* name, const fs::path& p) -> Status {
    auto text = utf8_path(p);
    if (!text) return fail(kNotUtf8);
    env.emplace_back(name, *text);
    return {};
  };
  TRY_STATUS(path_pair("HOME", h));
  TRY_STATUS(path_pair("OPENCODE_TEST_HOME", h));
  TRY_STATUS(path_pair("TMPDIR", h / "tmp"));
  TRY_STATUS(path_pair("XDG_CONFIG_HOME", h / ".config"));
  TRY_STATUS(path_pair("XDG_CACHE_HOME", h / ".cache"));
  // This is the parent of the "opencode" folder, so auth.json in that folder under the data home
  // is the link made by make_process_home.
  TRY_STATUS(path_pair("XDG_DATA_HOME", h / ".local" / "share"));
  TRY_STATUS(path_pair("XDG_STATE_HOME", h / ".local" / "state"));
  env.emplace_back("OPENCODE_DISABLE_PROJECT_CONFIG", "1");
  env.emplace_back("OPENCODE_PURE", "1");
  env.emplace_back("OPENCODE_PERMISSION", std::move(*floor));
  env.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(*config));
  TRY_STATUS(path_pair("OPENCODE_DB", h / "opencode.db"));
  TRY_STATUS(path_pair("OPENCODE_TEST_MANAGED_CONFIG_DIR", h / ".managed"));
  // Thirteen pairs come before these, so the total of 21 given in the header holds as long as the
  // proxy adds eight.
  for (auto& pair : opencode_egress::opencode_egress_proxy_env(isolation.egress_proxy->port))
    env.push_back(std::move(pair));
  return env;
}

Status cleanup_opencode_runtime_isolation(const OpenCodeRuntimeIsolation& isolation) {
  // The profile lies beside the home, not in it, so removing the home would leave it behind. If
  // this step fails, the home stays and the same call can be repeated.
  TRY_STATUS(remove_sandbox_profile(isolation.private_home));
  return remove_isolation_tree(isolation.private_home, "remove isolated OpenCode home");
}

void cleanup_runtime_isolations(const GrokRuntimeIsolation* grok, const OpenCodeRuntimeIsolation* opencode,
                                const DevinRuntimeIsolation* devin) {
  // A null pointer means there is nothing to clean up for that tool. Dropping each error lets the
  // remaining clean-ups run after one has failed.
  if (grok) (void)cleanup_grok_runtime_isolation(*grok);
  if (opencode) (void)cleanup_opencode_runtime_isolation(*opencode);
  if (devin) (void)cleanup_devin_runtime_isolation(*devin);
}

}  // namespace local_harness
