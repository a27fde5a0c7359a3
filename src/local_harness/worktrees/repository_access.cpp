/*
 * Decides whether an address or a credential belongs to an expected repository, and runs git with
 * a credential that lives only in the child's environment. Addresses are reduced to a lower-case
 * "owner/name" by github_repository_from_remote, and both the credential check and the origin
 * check compare that form. The runner does not validate the access it is given, so
 * validate_managed_repository_access has to come first. Error texts pass through without_token
 * before they leave the runners, and only the variant that judges the exit status retries.
 */
#include "local_harness/worktrees/repository_access.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// --- The access record ---------------------------------------------------------

Result<ManagedRepositoryAccess> read(const json::Value& v, json::Tag<ManagedRepositoryAccess>) {
  static const std::array<json::Field<ManagedRepositoryAccess>, 4> kFields = {
      json::field("clone_url", &ManagedRepositoryAccess::clone_url, json::required),
      json::field("username", &ManagedRepositoryAccess::username, json::required),
      json::field("token", &ManagedRepositoryAccess::token, json::required),
      json::field("expires_at", &ManagedRepositoryAccess::expires_at, json::required),
  };
  return json::read_record<ManagedRepositoryAccess>(v, "ManagedRepositoryAccess", kFields);
}

// --- Validation ----------------------------------------------------------------

namespace {

bool is_identity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Trims, then demands exactly one slash with ASCII letters, digits, "-", "." or "_" on both sides,
// and lowers the case. " Owner/My.Repo " gives "owner/my.repo"; "a/b/c", "/b" and "a b/c" give
// nothing.
std::optional<std::string> exact_identity(std::string_view repository) {
  std::string_view r = text::trim(repository);
  size_t slash = r.find('/');
  if (slash == std::string_view::npos || r.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view owner = r.substr(0, slash), name = r.substr(slash + 1);
  if (owner.empty() || name.empty()) return std::nullopt;
  if (!std::all_of(owner.begin(), owner.end(), is_identity_char) ||
      !std::all_of(name.begin(), name.end(), is_identity_char))
    return std::nullopt;
  return text::ascii_lower(r);
}

// Slashes go first and ".git" second, once each in that order: "o/r.git/" becomes "o/r", while
// "o/r/.git" becomes "o/r/" and keeps its slash.
std::string_view strip_remote_suffixes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  return s;
}

}  // namespace

Status validate_managed_repository_access(const ManagedRepositoryAccess& access, std::string_view repository) {
  auto identity = exact_identity(repository);
  if (!identity) return fail("repository must be an exact GitHub owner/name identity");

  // Both length limits are inclusive. White space is refused because the credential helper answers
  // git in lines: a line break inside the token would end the password early and start another
  // line.
  if (access.username != "x-access-token" || access.token.size() < 20 || access.token.size() > 4096 ||
      contains_whitespace(access.token))
    return fail("managed repository credential is invalid");

  auto expiry = timeutil::parse_rfc3339(text::trim(access.expires_at));
  if (!expiry) return fail("managed repository credential expiry is invalid");
  // Counted in whole seconds: an expiry exactly 30 seconds ahead is refused, one 31 seconds ahead
  // passes.
  if (timeutil::unix_seconds(*expiry) <= timeutil::unix_seconds(timeutil::now()) + 30)
    return fail("managed repository credential is expired or too close to expiry");

  auto clone = url::parse(text::trim(access.clone_url));
  if (!clone) return fail("managed repository clone URL is invalid");
  if (clone->scheme != "https" || clone->host != kCodeHost || clone->has_credentials() || clone->query ||
      clone->fragment || github_repository_from_remote(clone->href) != identity)
    return fail("managed repository URL does not match the sealed GitHub repository");
  return {};
}

std::optional<std::string> github_repository_from_remote(std::string_view remote) {
  std::string_view s = strip_remote_suffixes(text::trim(remote));
  const std::string host(kCodeHost);
  const std::array<std::string, 3> prefixes = {"git@" + host + ":", "https://" + host + "/",
                                               "ssh://git@" + host + "/"};
  std::optional<std::string_view> rest;
  for (const auto& p : prefixes)
    if (s.starts_with(p)) {
      rest = s.substr(p.size());
      break;
    }
  if (!rest) return std::nullopt;
  auto parts = text::split(*rest, '/');
  if (parts.size() != 2) return std::nullopt;
  std::string_view owner = text::trim(parts[0]), name = text::trim(parts[1]);
  if (owner.empty() || name.empty()) return std::nullopt;
  return text::ascii_lower(owner) + "/" + text::ascii_lower(name);
}

// --- The origin check ------------------------------------------------------------

namespace {

// What the user's own configuration (global, system, our environment) makes
// of an address, with no repository's configuration involved: git runs in
// an empty private folder that no repository discovery can leave.
Result<std::string> expand_remote_outside_repositories(const std::string& address) {
  auto base = files::private_temp_base();
  if (!base) return fail(base.error());
  const fs::path dir = *base / "git-outside-repository";
  TRY_STATUS(files::create_private_dir(dir));
  auto program = trusted_git_program(dir);
  if (!program) return fail(program.error());
  // This form of ls-remote only prints the address after the insteadOf rules; it does not contact
  // the remote.
  const std::vector<std::string> args = {"ls-remote", "--get-url", address};
  auto full = git_command_args_outside_repositories(dir, args);
  if (!full) return fail(full.error());
  proc::Command cmd(program->string(), std::move(*full));
  // The current environment is the starting point, not the reduced one of the credential runs, so
  // that git finds the user's own configuration. The variables below are set after the redirects
  // are dropped and so stay in force.
  cmd.env = proc::current_env();
  drop_git_redirects(cmd.env);
  // The ceiling is the parent because git looks in its starting folder in any case and stops
  // before it enters a listed one.
  cmd.set_env("GIT_CEILING_DIRECTORIES", dir.parent_path().string());
  cmd.set_env("PATH", repository_child_path({program->parent_path()}, dir));
  cmd.cwd = dir;
  auto out = run_git_child(std::move(cmd), git_time_limit_seconds({}), "git", "git " + text::join(args, " "));
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  return text::lossy_trimmed(out->stdout_bytes);
}

}  // namespace

namespace {

// The origin's address as git uses it for fetching or for pushing must name
// the expected repository. The address as configured (the push address when
// one is set) counts instead only when the rules that rewrote it are the
// user's own, never the checkout's.
Status origin_names_repository(const fs::path& checkout, std::string_view expected, bool push) {
  const std::string wanted = text::ascii_lower(strip_remote_suffixes(text::trim(expected)));
  auto origin = git_success(checkout, push ? std::vector<std::string>{"remote", "get-url", "--push", "origin"}
                                           : std::vector<std::string>{"remote", "get-url", "origin"});
  if (!origin) return fail(origin.error());
  // The usual case ends here: the address git will really use already names the repository,
  // whichever rules produced it.
  if (github_repository_from_remote(*origin) == wanted) return {};

  const std::string mismatch =
      "local checkout origin does not match the sealed GitHub repository " + std::string(expected);
  // Starts as a failure so that a fetch check, which skips the push address, goes straight on to
  // the plain one. A push check falls back to it as well when no push address is set, as git does.
  Result<std::string> configured = fail("");
  if (push) configured = git_success(checkout, {"config", "--get-all", "remote.origin.pushurl"});
  if (!configured || configured->empty()) configured = git_success(checkout, {"config", "--get-all", "remote.origin.url"});
  if (!configured) return fail(mismatch);
  // An origin can have several addresses, printed one to a line. get-url without "--all" prints
  // only the first, so the first is the one to compare.
  std::string first(text::trim(text::split(*configured, '\n').front()));
  // When the written address equals the used one, no rule rewrote it and it simply names something
  // else.
  if (first == *origin || github_repository_from_remote(first) != wanted) return fail(mismatch);
  auto expanded = expand_remote_outside_repositories(first);
  if (!expanded || *expanded != *origin) return fail(mismatch);
  return {};
}

}  // namespace

Status validate_repository_origin(const fs::path& checkout, std::string_view expected) {
  return origin_names_repository(checkout, expected, false);
}

Status validate_repository_push_origin(const fs::path& checkout, std::string_view expected) {
  return origin_names_repository(checkout, expected, true);
}

// --- Credential-scoped runs ------------------------------------------------------

namespace {

// Looked for anywhere in a message already put in lower case, so an entry with a capital letter
// would never match.
constexpr std::array<std::string_view, 15> kTransientMarkers = {
    "timed out", "timeout", "connection reset", "connection refused", "could not resolve",
    "temporary failure", "early eof", "ssl", "tls", "http 5", "503", "502", "429",
    "network is unreachable", "broken pipe"};

// Guards the function object that retry_sleeper holds; take it for each access.
std::mutex sleeper_mutex;
std::function<void(std::chrono::milliseconds)>& retry_sleeper() {
  static std::function<void(std::chrono::milliseconds)> sleeper;
  return sleeper;
}

void pause_before_retry(std::chrono::milliseconds d) {
  // The sleeper is copied under the lock and called after its release, so a long pause blocks
  // nobody and a sleeper may itself replace the sleeper without a deadlock.
  std::function<void(std::chrono::milliseconds)> sleeper;
  {
    std::lock_guard lock(sleeper_mutex);
    sleeper = retry_sleeper();
  }
  if (sleeper) sleeper(d);
  else std::this_thread::sleep_for(d);
}

}  // namespace

bool contains_whitespace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = text::utf8_decode_at(s, i, cp);
    if (len != 0 && text::is_unicode_whitespace(cp)) return true;
    // A byte that does not decode counts as one step, so malformed text cannot stall the loop.
    i += len == 0 ? 1 : len;
  }
  return false;
}

std::string without_token(std::string message, std::string_view token) {
  // An empty token would be found at every position, and the loop below would never end.
  if (token.empty()) return message;
  // The search resumes at the replacement itself. It comes to an end because a validated token has
  // at least 20 bytes and "[redacted]" has 10, so each replacement shortens the text.
  for (size_t at = message.find(token); at != std::string::npos; at = message.find(token, at))
    message.replace(at, token.size(), "[redacted]");
  return message;
}

void set_retry_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper) {
  std::lock_guard lock(sleeper_mutex);
  retry_sleeper() = std::move(sleeper);
}

Result<ChildOutput> git_with_repository_access(const fs::path& directory, const std::vector<std::string>& args,
                                               const ManagedRepositoryAccess& access,
                                               std::optional<uint64_t> limit_seconds) {
  const uint64_t limit = limit_seconds.value_or(git_time_limit_seconds(args));
  auto program = trusted_git_program(directory);
  if (!program) return fail(program.error());

  // The order counts: the empty value clears the helpers listed before it, so placed second it
  // would clear the inline one too. These options also have to stand before the caller's
  // arguments, since git takes "-c" only ahead of the subcommand.
  std::vector<std::string> full = {"-c", "credential.helper=", "-c", std::string(kCredentialHelperConfig), "-c",
                                   "credential.useHttpPath=true"};
  full.insert(full.end(), args.begin(), args.end());
  auto command = git_command_args(directory, full);
  if (!command) return fail(command.error());
  proc::Command cmd(program->string(), std::move(*command));
  // Lays the base environment first; the values set after it replace inherited ones of the same
  // name.
  apply_env(cmd, safe_parent_environment());
  cmd.set_env("PATH", repository_child_path({program->parent_path()}, directory));
  // git fails instead of waiting for someone to type a password.
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  // Together these two make git give up an HTTP transfer that stays below 1000 bytes a second for
  // 30 seconds.
  cmd.set_env("GIT_HTTP_LOW_SPEED_LIMIT", "1000");
  cmd.set_env("GIT_HTTP_LOW_SPEED_TIME", "30");
  cmd.set_env("TESSIVAR_GIT_USERNAME", access.username);
  cmd.set_env("TESSIVAR_GIT_TOKEN", access.token);
  cmd.cwd = directory;
  auto out =
      run_git_child(std::move(cmd), limit, "credential-scoped git", "credential-scoped git " + text::join(args, " "));
  // Only the error text is cleared of the token. A child that ran, even with a non-zero status,
  // comes back with its output untouched, so a caller that quotes it must use without_token
  // itself.
  if (!out) return fail(without_token(std::move(out).error(), access.token));
  return out;
}

Result<ChildOutput> git_maybe_with_access(const fs::path& directory, const std::vector<std::string>& args,
                                          const std::optional<ManagedRepositoryAccess>& access) {
  return access ? git_with_repository_access(directory, args, *access) : git(directory, args);
}

Result<std::string> git_with_repository_access_success(const fs::path& directory,
                                                       const std::vector<std::string>& args,
                                                       const ManagedRepositoryAccess& access) {
  const bool network = git_args_are_network(args);
  for (int attempt = 1;; ++attempt) {
    auto out = git_with_repository_access(directory, args, access);
    if (!out) return fail(out.error());
    if (out->status.success()) return text::lossy_trimmed(out->stdout_bytes);
    // The token is taken out before the markers are looked for, so a token that happens to contain
    // "429" or "tls" cannot make a lasting failure look transient.
    std::string error = without_token(
        "credential-scoped git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes),
        access.token);
    const std::string lower = text::ascii_lower(error);
    const bool transient = std::any_of(kTransientMarkers.begin(), kTransientMarkers.end(),
                                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
    // A command that is not a network one gets a single run whatever its message says. For the
    // others the pauses follow attempts 1 and 2, and a failed attempt 3 returns its own error.
    if (!network || attempt >= 3 || !transient) return fail(std::move(error));
    pause_before_retry(std::chrono::milliseconds(400 * attempt));
  }
}

}  // namespace local_harness
