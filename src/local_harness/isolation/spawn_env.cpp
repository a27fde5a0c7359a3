/*
 * Builds the variable list an agent process starts with, and handles the few extra variables a
 * caller may name. collect_host_spawn_env works on one growing list, removing names before it
 * appends their replacements, so the order of its steps decides what survives. The caller's names
 * take a separate route: validate_spawn_env_allowlist judges them, and resolve_allowlisted_env
 * finds their values, first in the repository's env files through parse_env_file, then in this
 * process's environment. The two results are returned apart; nothing here joins them.
 */
#include "local_harness/isolation/spawn_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "brokers/verification_env_broker/broker.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// A ".env" file larger than this is not an environment file anyone wrote by
// hand; it is skipped rather than read into memory.
constexpr size_t kMaxEnvFileBytes = 1 << 20;

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGrokFixedEnv = {{
    {"GROK_MEMORY", "0"},
    {"GROK_SUBAGENTS", "0"},
    {"GROK_WEB_FETCH", "0"},
    {"GROK_WORKFLOWS", "0"},
    {"GROK_RESPECT_GITIGNORE", "1"},
    {"GROK_TELEMETRY_ENABLED", "false"},
    {"GROK_TELEMETRY_TRACE_UPLOAD", "false"},
    {"GROK_TELEMETRY_MIXPANEL_ENABLED", "false"},
    {"GROK_EXTERNAL_OTEL", "false"},
    {"GROK_FEEDBACK_ENABLED", "false"},
    {"GROK_CRASH_HANDLER", "false"},
    {"GROK_DISABLE_AUTOUPDATER", "1"},
    {"GROK_REQUIRED_MINIMUM_VERSION", "1.0.4"},
}};

// Appending to an EnvList does not replace an entry of the same name, so a name is dropped here
// before its new value is added. An absent name is no error.
void drop_keys(EnvList& env, std::initializer_list<std::string_view> keys) {
  std::erase_if(env, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
}

bool is_approved(std::string_view key) {
  return std::find(kApprovedCallerKeys.begin(), kApprovedCallerKeys.end(), key) != kApprovedCallerKeys.end();
}

// Decodes whole UTF-8 characters so that Unicode spaces count too. Where nothing decodes it moves
// on by one byte, without which the loop would never end.
bool has_whitespace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::utf8_decode_at(s, i, cp);
    if (text::is_unicode_whitespace(cp)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

// ".env" or ".env.<something>" without a sample, template or example segment.
bool is_env_file_name(std::string_view name) {
  if (name != ".env" && !(name.size() > 4 && name.starts_with(".env."))) return false;
  for (std::string_view segment : text::split(name, '.')) {
    std::string lower = text::ascii_lower(segment);
    // One such segment is enough to refuse, in any ASCII case: ".env.Example.local" is skipped,
    // while ".env.production" passes.
    if (lower == "sample" || lower == "template" || lower == "example") return false;
  }
  return true;
}

// A folder that cannot be opened yields an empty list, and an error midway keeps the files found
// so far. Within the shared and the local group, files stay in the order the directory gave them,
// which the standard leaves unspecified.
std::vector<fs::path> env_files_in(const fs::path& repo_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(repo_dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().native();
    if (!text::is_valid_utf8(name) || !is_env_file_name(name)) continue;
    if (!files::is_regular_following_links(path)) continue;
    files.push_back(path);
  }
  // Files naming "local" come last, so they override the shared ones.
  std::stable_partition(files.begin(), files.end(),
                        [](const fs::path& p) { return p.filename().native().find("local") == std::string::npos; });
  return files;
}

}  // namespace

Result<EnvList> collect_host_spawn_env(const HostSpawnEnvRequest& request) {
  EnvList env = safe_parent_environment();
  drop_keys(env, {"CI", "PATH", "TERM", "NO_COLOR", "COLORTERM", "FORCE_COLOR"});
  env.emplace_back("PATH", request.path);
  env.emplace_back("TERM", "dumb");
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("CI", "1");
  env.emplace_back("TESSIVAR_TASK_ID", request.task_id);
  env.emplace_back("TESSIVAR_LOCAL_PORT", std::to_string(request.task_port));
  env.emplace_back("TESSIVAR_WORKTREE_PATH", request.worktree_path);
  if (request.codex_home && text::is_valid_utf8(request.codex_home->native()))
    env.emplace_back("CODEX_HOME", request.codex_home->native());
  if (request.grok) {
    for (auto& pair : request.grok->host_credential_env()) env.push_back(std::move(pair));
    for (const auto& [key, value] : kGrokFixedEnv) env.emplace_back(key, value);
  }
  if (request.opencode) {
    drop_keys(env, {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"});
    auto pairs = opencode_host_spawn_env(*request.opencode);
    // A failed overlay gives up the whole list, so the caller never receives one with the home
    // variables dropped and nothing in their place.
    if (!pairs) return fail(pairs.error());
    env.insert(env.end(), pairs->begin(), pairs->end());
  }
  if (request.devin) {
    // This also removes a HOME that the OpenCode pairs added above, so with both isolations set
    // the Devin pairs decide it.
    drop_keys(env, {"TMPDIR", "HOME"});
    auto pairs = devin_host_spawn_env(*request.devin);
    if (!pairs) return fail(pairs.error());
    env.insert(env.end(), pairs->begin(), pairs->end());
  }
  if (request.verification_proxy_port) {
    auto pairs = verification_env_broker::verification_proxy_env(*request.verification_proxy_port);
    env.insert(env.end(), pairs.begin(), pairs.end());
  }
  return env;
}

// Goes through every name before failing, so that the message lists each refused one: " CI ", "",
// "PATH", "ci" gives "PATH, ci".
Status validate_spawn_env_allowlist(std::span<const std::string> keys) {
  std::string refused;
  for (const std::string& key : keys) {
    std::string_view name = text::trim(key);
    if (name.empty() || is_approved(name)) continue;
    if (!refused.empty()) refused += ", ";
    refused += name;
  }
  if (refused.empty()) return {};
  return fail("local spawn refused non-approved environment key(s): " + refused);
}

std::map<std::string, std::string> parse_env_file(std::string_view content) {
  std::map<std::string, std::string> pairs;
  for (std::string_view line : text::split(content, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only "export" with a plain space after it is taken off; with a tab the word stays in the
    // key, and the whitespace check below skips the line.
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, eq));
    if (key.empty() || has_whitespace(key)) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends. Trimming came first, so
    // spaces inside the quotes survive; no escapes are read, and a trailing # remark stays in the
    // value.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    pairs[std::string(key)] = std::string(value);
  }
  return pairs;
}

// Names are taken as given; refusing unapproved ones is the work of validate_spawn_env_allowlist.
std::map<std::string, std::string> resolve_allowlisted_env(const fs::path& repo_dir,
                                                           std::span<const std::string> keys) {
  std::set<std::string, std::less<>> wanted;
  for (const std::string& key : keys) {
    std::string_view name = text::trim(key);
    if (!name.empty()) wanted.emplace(name);
  }
  std::map<std::string, std::string> resolved;
  if (wanted.empty()) return resolved;

  for (const fs::path& file : env_files_in(repo_dir)) {
    // Opened non-blocking and read only when regular: a FIFO planted under a
    // ".env" name cannot hold the spawn.
    auto content = files::read_regular(file, kMaxEnvFileBytes, files::Links::Follow);
    // An unusable file is skipped whole, and the others still count.
    if (!content || content->size() > kMaxEnvFileBytes || !text::is_valid_utf8(*content)) continue;
    for (auto& [key, value] : parse_env_file(*content))
      if (wanted.contains(key)) resolved[key] = std::move(value);
  }
  for (const std::string& key : wanted) {
    // A key that a file sets to nothing counts as found: after "CI=" our own CI is not consulted.
    if (resolved.contains(key)) continue;
    const char* value = std::getenv(key.c_str());
    if (value && text::is_valid_utf8(value)) resolved[key] = value;
  }
  return resolved;
}

}  // namespace local_harness
