/*
 * Decides whether a harness program may be launched, and with which path, arguments, folder and
 * environment; it starts nothing itself. Pinning resolves a program to its real path and stores
 * that for its harness. Approval resolves the requested path the same way, compares it with the
 * stored pin, confines the working folder to the worktree and merges the two environments. The
 * first rule that is broken ends the approval with its own message, so a returned launch has
 * passed them all.
 */
#include "local_harness/isolation/execution_monitor.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/spawn_env.hpp"

namespace execution_monitor {

namespace fs = std::filesystem;

namespace {

// The length 3 is needed: the set begins with NUL, and without a length the view would end there,
// be empty and match nothing.
bool has_nul_or_newline(std::string_view s) { return s.find_first_of(std::string_view("\0\n\r", 3)) != s.npos; }

// Names a caller may not set. The host may still supply them, as its entries are tested against
// env_key_denied only.
constexpr std::array<std::string_view, 11> kCallerReservedKeys = {
    "PATH",           "HOME",          "USER",           "LANG",          "CODEX_HOME",     "GROK_HOME",
    "GROK_AUTH_PATH", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};

bool caller_reserved(std::string_view key) {
  return std::find(kCallerReservedKeys.begin(), kCallerReservedKeys.end(), key) != kCallerReservedKeys.end() ||
         key.starts_with("GROK_") || key.starts_with("XDG_") || key.starts_with("OPENCODE_");
}

bool caller_approved(std::string_view key) {
  const auto& keys = local_harness::kApprovedCallerKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string display(HarnessKind kind) { return std::string(execution_spec::provider_key(kind)); }

}  // namespace

Result<fs::path> canonicalize_pinned_binary(const fs::path& path) {
  // A relative path would be resolved against the current folder of this process, so the same text
  // could mean different programs.
  if (!path.is_absolute()) return fail("bare-name PATH lookup is forbidden; pin a realpath instead of " + path.string());
  auto real = files::real_path(path);
  if (!real) return fail("resolve binary " + path.string() + ": " + real.error());
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return fail("inspect binary " + real->string() + ": " + core::last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("pinned binary is not a file: " + real->string());
  return real;
}

// A new pin replaces the earlier one of the same harness; a failed one leaves the earlier pin in
// place.
Status PinnedExecutables::pin(HarnessKind kind, const fs::path& path) {
  auto canonical = canonicalize_pinned_binary(path);
  if (!canonical) return fail(canonical.error());
  paths[kind] = std::move(*canonical);
  return {};
}

// Upper-cases ASCII letters first, so "ld_preload" is denied like "LD_PRELOAD". TOKEN counts
// anywhere in the name: "my_token_file" is denied. API_KEY counts as the whole name or after an
// underscore at the end, as in "my_api_key".
bool env_key_denied(std::string_view key) {
  std::string upper(key);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view prefix : {"DYLD_", "LD_", "PYTHON", "PERL", "AWS_"})
    if (upper.starts_with(prefix)) return true;
  for (std::string_view exact :
       {"ENV", "NODE_OPTIONS", "BASH_ENV", "SHELLOPTS", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND", "API_KEY"})
    if (upper == exact) return true;
  return upper.ends_with("_API_KEY") || upper.find("TOKEN") != std::string::npos;
}

Result<ApprovedLaunch> approve_launch(const LaunchRequest& request) {
  if (request.argv.empty()) return fail("argv must be a non-empty array, never a shell string");
  // Arguments reach a program as C strings, so an inner NUL would silently cut one short.
  for (size_t i = 0; i < request.argv.size(); ++i)
    if (request.argv[i].find('\0') != std::string::npos) return fail("argv[" + std::to_string(i) + "] contains NUL");

  // Resolved anew for each launch: if the requested path is a link that was pointed elsewhere
  // after pinning, its real path no longer equals the pin and the launch is refused.
  auto executable = canonicalize_pinned_binary(request.executable);
  if (!executable) return fail(executable.error());
  auto pinned = request.pins.paths.find(request.harness);
  if (pinned == request.pins.paths.end()) return fail("no pinned realpath for " + display(request.harness));
  if (!text::path_equal(*executable, pinned->second))
    return fail("binary is not in the pinned realpath set for " + display(request.harness) + ": requested " +
                executable->string() + " pinned " + pinned->second.string());

  // Both folders are resolved before they are compared, so neither ".." nor a link inside the
  // worktree can lead the working folder out of it.
  auto cwd = files::real_path(request.cwd);
  if (!cwd) return fail("resolve cwd " + request.cwd.string() + ": " + cwd.error());
  auto root = files::real_path(request.worktree_root);
  if (!root) return fail("resolve task worktree root " + request.worktree_root.string() + ": " + root.error());
  if (!text::path_starts_with(*cwd, *root))
    return fail("cwd escapes the task worktree root: " + cwd->string() + " vs " + root->string());

  std::map<std::string, std::string> merged;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : request.caller_env) {
    // Without this a repeated key would be settled silently, the last value winning in the map.
    if (!seen.insert(key).second) return fail("duplicate caller env key " + key);
    // Tested before the allowlist, so a denied or reserved name is refused even if it were on that
    // list. The reserved names match by exact case; another spelling, such as "Path", still has to
    // be on the allowlist.
    if (env_key_denied(key) || caller_reserved(key))
      return fail("caller must not supply credential or denied environment " + key);
    if (!caller_approved(key)) return fail("caller env key " + key + " is not on the allowlist");
    if (has_nul_or_newline(value)) return fail("caller env " + key + " contains NUL or newline");
    merged[key] = value;
  }
  // Merged after the caller's entries, so for a key present in both the host's value wins.
  for (const auto& [key, value] : request.host_env) {
    if (env_key_denied(key)) return fail("host-injected environment includes a denied key " + key);
    if (has_nul_or_newline(value)) return fail("host env " + key + " contains NUL or newline");
    merged[key] = value;
  }

  ApprovedLaunch approved;
  // The launch carries the resolved paths, not the requested ones, so what was checked is what is
  // handed on.
  approved.executable = std::move(*executable);
  approved.argv.assign(request.argv.begin(), request.argv.end());
  approved.cwd = std::move(*cwd);
  approved.env.assign(merged.begin(), merged.end());  // std::map orders by key bytes
  approved.own_process_group = true;
  return approved;
}

}  // namespace execution_monitor

namespace local_harness {

namespace fs = std::filesystem;

Result<PinnedHarnessExecutable> pin_harness_executable(execution_spec::HarnessKind harness, LocalHarnessKind kind,
                                                       const CommandResolver& resolve) {
  std::string name(harness_kind_info(kind).program);
  // An empty resolver selects the standard lookup; a given one replaces it entirely.
  CommandInvocationResolution found = resolve ? resolve(name) : command_invocation_resolution(name);
  if (!found.path) return fail("no executable for " + name);
  // Taken from the path as found, before links are resolved. If /opt/bin/tool links to
  // /opt/lib/tool/run, executable_dir is /opt/bin while executable is /opt/lib/tool/run.
  fs::path dir = found.path->parent_path();
  if (dir.empty()) return fail("no executable directory for " + name);
  // With a null buffer realpath allocates the result, which the pointer frees on each way out.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(found.path->c_str(), nullptr), &::free);
  if (!real) return fail("no realpath for " + name + ": " + core::last_os_error());

  PinnedHarnessExecutable out;
  // pin adds the check for a regular file, and executable is read back from the pins so that the
  // two agree.
  if (auto pinned = out.pins.pin(harness, real.get()); !pinned) return fail(pinned.error());
  out.executable = out.pins.paths.at(harness);
  out.executable_dir = std::move(dir);
  return out;
}

}  // namespace local_harness
