#pragma once
// Managed repositories: GitHub repositories that the harness clones and
// pushes with a short-lived token from the service. The token reaches git
// only through two variables of the child's environment, read by an inline
// credential helper; never through an argument, a URL, stored configuration
// or a message.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "local_harness/runtime/child_output.hpp"

namespace local_harness {

// The public web host of the code-hosting service.
inline constexpr std::string_view kCodeHost = "github.com";

// The inline credential helper, as the value of a "-c" argument: for "get"
// it prints the user name and password from TESSIVAR_GIT_USERNAME and
// TESSIVAR_GIT_TOKEN of git's environment, for every other action nothing.
// Put after an empty "credential.helper=", which clears the user's helpers.
inline constexpr std::string_view kCredentialHelperConfig =
    R"(credential.helper=!f() { test "$1" = get || exit 0; printf '%s\n' "username=$TESSIVAR_GIT_USERNAME" "password=$TESSIVAR_GIT_TOKEN"; }; f)";

// A last guard for messages that quote a child's output: every occurrence of
// the token is replaced by "[redacted]".
std::string without_token(std::string message, std::string_view token);
// Whether the text holds an ASCII or Unicode white-space character (a token
// never does).
bool contains_whitespace(std::string_view s);

// Read from a request, never written or stored. The token is zeroed when a
// record goes away (moved-from records included).
struct ManagedRepositoryAccess {
  std::string clone_url;
  std::string username;  // must be "x-access-token"
  crypto::SecretString token;
  std::string expires_at;  // RFC 3339
};

// An object with the four snake_case keys (others ignored) or an array of
// the four strings in field order.
Result<ManagedRepositoryAccess> read(const json::Value& v, json::Tag<ManagedRepositoryAccess>);

// Checks, in order: the repository is an exact owner/name identity; the
// credential's form; its expiry (RFC 3339, more than 30 s away); the clone
// URL (https, the code host, no credentials, query or fragment, naming the
// same repository). Errors: "repository must be an exact GitHub owner/name
// identity", "managed repository credential is invalid", "managed
// repository credential expiry is invalid", "managed repository credential
// is expired or too close to expiry", "managed repository clone URL is
// invalid", "managed repository URL does not match the sealed GitHub
// repository".
Status validate_managed_repository_access(const ManagedRepositoryAccess& access, std::string_view repository);

// The credential-scoped runner: the trusted git from the safe parent
// environment plus the repository child PATH, no terminal prompt, a low-speed
// abort, and the credential variables; every configured credential helper is
// cleared and replaced by the inline one, which answers only "get". The exit
// status is not judged. Errors: "failed to spawn credential-scoped git: {}",
// the trusted-git error, and the wait errors with the label
// "credential-scoped git {args}". `limit_seconds`, when given, replaces the
// usual time limit (git_time_limit_seconds).
Result<ChildOutput> git_with_repository_access(const std::filesystem::path& directory,
                                               const std::vector<std::string>& args,
                                               const ManagedRepositoryAccess& access,
                                               std::optional<uint64_t> limit_seconds = std::nullopt);

// Through the access when one is given, else the plain runner; the exit
// status is not judged.
Result<ChildOutput> git_maybe_with_access(const std::filesystem::path& directory,
                                          const std::vector<std::string>& args,
                                          const std::optional<ManagedRepositoryAccess>& access);

// As above, answering the trimmed standard output; a non-zero status is
// "credential-scoped git {args} failed: {stderr}". A network command whose
// failure text looks transient runs again after 400 ms and then 800 ms (at
// most three runs); a start, time-limit or wait error is never retried.
Result<std::string> git_with_repository_access_success(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& args,
                                                       const ManagedRepositoryAccess& access);

// The pause between attempts; tests record it instead of sleeping. nullptr
// restores the real sleep.
void set_retry_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper);

// "owner/name" in ASCII lower case for the code host's SSH short form, HTTPS
// form and SSH URL form (trailing "/" and ".git" ignored); nothing otherwise.
std::optional<std::string> github_repository_from_remote(std::string_view remote);

// The checkout's origin must name the expected repository (compared in lower
// case). git's own error passes through (a checkout without an origin);
// otherwise "local checkout origin does not match the sealed GitHub
// repository {expected as passed}". The origin is read as git uses it
// (insteadOf rules applied); an address rewritten only by the user's own
// (global or system) configuration counts by the address it was written as.
Status validate_repository_origin(const std::filesystem::path& checkout, std::string_view expected);
// The same for the address git pushes origin to ("remote get-url --push").
Status validate_repository_push_origin(const std::filesystem::path& checkout, std::string_view expected);

}  // namespace local_harness
