/*
 * Sets up the two private homes a Grok process runs with, and describes them to the launch code.
 * prepare_grok_runtime_isolation picks the paths and lets build create the folders, write both
 * configuration files and fill denied_paths; if build fails, both homes are removed again. The
 * finished GrokRuntimeIsolation is then read by grok_isolation_overlay for the launch
 * specification and by cleanup_grok_runtime_isolation when the homes are to go.
 * apply_grok_privacy_environment uses none of this state and only sets variables on a command.
 */
#include "local_harness/isolation/grok_isolation.hpp"

#include <array>

#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Must stay equal to required_minimum_version in kConfigToml: the environment takes its value from
// here, the configuration file from that text.
constexpr std::string_view kMinimumVersion = "1.0.4";

// Holds nothing that depends on the task, so it is written out unchanged; the deny list and the
// writable folder go into sandbox.toml instead.
constexpr std::string_view kConfigToml =
    "[cli]\n"
    "auto_update = false\n"
    "required_minimum_version = \"1.0.4\"\n"
    "\n"
    "[features]\n"
    "telemetry = false\n"
    "feedback = false\n"
    "codebase_indexing = false\n"
    "remote_fetch = false\n"
    "managed_config = false\n"
    "\n"
    "[telemetry]\n"
    "trace_upload = false\n"
    "mixpanel_enabled = false\n"
    "otel_enabled = false\n"
    "otel_metrics_exporter = \"none\"\n"
    "otel_logs_exporter = \"none\"\n"
    "\n"
    "[harness]\n"
    "disable_codebase_upload = true\n"
    "disable_workspace_teleport = true\n"
    "\n"
    "[diagnostics]\n"
    "crash_handler = false\n"
    "\n"
    "[session]\n"
    "load_envrc = false\n"
    "\n"
    "[tools]\n"
    "respect_gitignore = true\n"
    "\n"
    "[memory]\n"
    "enabled = false\n"
    "\n"
    "[compat.cursor]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.claude]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.codex]\n"
    "sessions = false\n"
    "\n"
    "[shell_environment_policy]\n"
    "inherit = \"core\"\n"
    "ignore_default_excludes = false\n"
    "exclude = [\"*KEY*\", \"*SECRET*\", \"*TOKEN*\", \"GROK_*\", \"XAI_*\", \"ANTHROPIC_*\", \"OPENAI_*\"]\n"
    "include_only = [\"PATH\", \"HOME\", \"TMPDIR\", \"LANG\", \"LC_ALL\", \"LC_CTYPE\", \"TERM\", "
    "\"TESSIVAR_TASK_ID\", \"TESSIVAR_LOCAL_PORT\", \"TESSIVAR_WORKTREE_PATH\", \"NODE_ENV\", \"CI\", "
    "\"NO_COLOR\", \"FORCE_COLOR\"]\n";

constexpr std::array<std::string_view, 12> kSandboxGlobs = {
    "**/.env",     "**/.env.*", "**/credentials.json", "**/service-account.json", "**/*service_account*",
    "**/*private_key*", "**/id_rsa", "**/id_ed25519", "**/secrets/**", "**/*.pem", "**/*.p12", "**/*.pfx"};

// The first entry must remain ".grok", because build skips it by position. The array size must
// match the entries: a larger number would add empty names, and home / "" would put the whole home
// on the deny list.
constexpr std::array<std::string_view, 25> kCredentialLocations = {
    ".grok",           ".claude",        ".codex",          ".cursor",          ".ssh",
    ".aws",            ".gnupg",         ".docker",         ".kube",            ".railway",
    ".supabase",       ".stripe",        ".vercel",         ".config/anthropic", ".config/devin",
    ".local/share/devin", ".devin",      ".config/gh",      ".config/gcloud",   "auth.json",
    "credentials.json", ".credentials.json", ".netrc",      ".git-credentials", ".npmrc"};

// A folder that already exists counts as success, and so does a link to one, which is why build
// follows up with require_real_dir for both homes.
Status create_with_parents(const fs::path& dir, std::string_view error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(std::string(error) + ": " + core::os_error(ec.value()));
  return {};
}

// Both homes are checked as real folders before any mode is set or file written, so nothing lands
// behind a link. The caller undoes a partial result.
Status build(GrokRuntimeIsolation& isolation, const fs::path& guards, const fs::path& home,
             const std::optional<fs::path>& extra) {
  TRY_STATUS(create_with_parents(isolation.grok_home, "create isolated Grok home"));
  TRY_STATUS(require_real_dir(isolation.grok_home, "create isolated Grok home"));
  TRY_STATUS(create_with_parents(isolation.home, "create isolated process home"));
  TRY_STATUS(require_real_dir(isolation.home, "create isolated process home"));
  for (const fs::path* dir : std::initializer_list<const fs::path*>{&guards, &isolation.grok_home, &isolation.home})
    TRY_STATUS(set_private_mode(*dir, 0700));
  // Only the last folder of each path is set to 0700; ".local" keeps the mode it was created with,
  // but the 0700 home above it already keeps other users out.
  for (const char* sub : {".config", ".cache", ".local/share", ".local/state"}) {
    TRY_STATUS(create_with_parents(isolation.home / sub, "create isolated process directory"));
    TRY_STATUS(set_private_mode(isolation.home / sub, 0700));
  }
  TRY_STATUS(write_private_file(isolation.grok_home / "config.toml", kConfigToml));

  isolation.denied_paths = {isolation.grok_home, isolation.home};
  for (auto& p : desktop_user_credential_paths(home)) isolation.denied_paths.push_back(std::move(p));
  std::vector<std::string> deny;
  for (auto glob : kSandboxGlobs) deny.emplace_back(glob);
  // Depends on the order built above: indexes 0 and 1 are the private homes and 2 is the user's
  // .grok, so the sandbox list starts at .claude. It ends up with 12 patterns and 24 paths.
  // Putting anything in front of these entries means changing the 3.
  for (size_t i = 3; i < isolation.denied_paths.size(); ++i)
    deny.push_back(text::lossy_path(isolation.denied_paths[i]));
  std::optional<std::string> writable;
  if (extra) writable = text::lossy_path(*extra);
  TRY_STATUS(write_private_file(isolation.grok_home / "sandbox.toml", grok_sandbox_toml(deny, writable)));
  // Added only after the deny list is made, so the folder appears in denied_paths but not among
  // the sandbox denials, where it would contradict its own read_write line.
  if (extra) isolation.denied_paths.push_back(*extra);
  return {};
}

}  // namespace

std::string_view grok_cli_config_toml() { return kConfigToml; }

// Does not test whether the locations exist, so length and order are the same for every home, as
// build's index requires.
std::vector<fs::path> desktop_user_credential_paths(const fs::path& home) {
  std::vector<fs::path> out;
  out.reserve(kCredentialLocations.size());
  for (auto rel : kCredentialLocations) out.push_back(home / rel);
  return out;
}

std::string toml_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // as unsigned it is copied unchanged.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string grok_sandbox_toml(const std::vector<std::string>& deny_entries, const std::optional<std::string>& writable) {
  std::string deny_lines;
  for (const auto& e : deny_entries) deny_lines += "  " + toml_string(e) + ",\n";
  std::string w = writable ? "read_write = [ " + toml_string(*writable) + " ]\n" : "";
  std::string out = "# Generated per task by Tessivar. Do not weaken without security review.\n";
  out += "[profiles.tessivar-artifact]\nextends = \"workspace\"\n" + w;
  out += "restrict_network = true\ndeny = [\n" + deny_lines + "]\n\n";
  out += "[profiles.tessivar-verify]\nextends = \"read-only\"\n" + w;
  out += "restrict_network = true\ndeny = [\n" + deny_lines + "]\n";
  return out;
}

Result<GrokRuntimeIsolation> prepare_grok_runtime_isolation(const fs::path& worktree,
                                                            const std::optional<fs::path>& extra_writable_dir) {
  auto home = user_home();
  // Checked before managed_hook_dir is called, so a missing home ends the run before the guards
  // folder is involved.
  if (!home) return fail("resolve user home for Grok runtime");
  auto guards = managed_hook_dir(worktree);
  if (!guards) return fail(guards.error());
  GrokRuntimeIsolation isolation;
  isolation.grok_auth_path = *home / ".grok" / "auth.json";
  isolation.grok_home = *guards / "grok-runtime";
  isolation.home = *guards / "home";
  // The results of the two removals are dropped on purpose, so the caller sees the error that
  // stopped the build.
  if (auto st = build(isolation, *guards, *home, extra_writable_dir); !st) {
    (void)files::remove_tree(isolation.grok_home);
    (void)files::remove_tree(isolation.home);
    return fail(st.error());
  }
  return isolation;
}

// Only the location of the login file is passed on; its contents are not read here.
execution_spec::GrokIsolationOverlay grok_isolation_overlay(const GrokRuntimeIsolation& isolation) {
  execution_spec::GrokIsolationOverlay overlay;
  overlay.grokHome = text::lossy_path(isolation.grok_home);
  overlay.home = text::lossy_path(isolation.home);
  overlay.grokAuthPath = text::lossy_path(isolation.grok_auth_path);
  for (const auto& p : isolation.denied_paths) overlay.deniedPaths.push_back(text::lossy_path(p));
  return overlay;
}

void apply_grok_privacy_environment(proc::Command& command) {
  for (const char* name : {"GROK_TELEMETRY_ENABLED", "GROK_TELEMETRY_TRACE_UPLOAD", "GROK_TELEMETRY_MIXPANEL_ENABLED",
                           "GROK_EXTERNAL_OTEL", "GROK_FEEDBACK_ENABLED", "GROK_CRASH_HANDLER"})
    command.set_env(name, "false");
  // This switch is phrased the other way round from those above: it disables something, so it is
  // turned on.
  command.set_env("GROK_DISABLE_AUTOUPDATER", "1");
  command.set_env("GROK_REQUIRED_MINIMUM_VERSION", std::string(kMinimumVersion));
}

Status cleanup_grok_runtime_isolation(const GrokRuntimeIsolation& isolation) {
  // A failure here returns before the process home is touched; calling again is possible, since a
  // home already gone is no error.
  TRY_STATUS(remove_isolation_tree(isolation.grok_home, "remove isolated Grok home"));
  return remove_isolation_tree(isolation.home, "remove isolated process home");
}

}  // namespace local_harness
