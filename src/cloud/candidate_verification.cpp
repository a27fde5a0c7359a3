/*
 * Checks a reported candidate in stages and returns a JSON verdict. The input is validated first,
 * then git is asked which commit the branch names, and only when that equals the reported head is
 * the code host's compare fetched and judged. A check the candidate does not pass gives a
 * successful result with ok false and a reason, while bad input or a failed step gives an error.
 * The credential goes to git through environment variables and to the compare through a header;
 * the copies held in the command and request objects are zeroed after use.
 */
#include "cloud/candidate_verification.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "cloud/cloud_runner.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "local_harness/worktrees/repository_access.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace devin_cloud {

namespace {

constexpr std::chrono::seconds kLsRemoteLimit{60};
constexpr std::chrono::seconds kCompareLimit{30};

// The clone URL as parsed, when it is the lease repository's HTTPS address
// on the web host; else the validation message.
Result<url::Url> checked_clone_url(const VerifyDevinCandidateInput& input) {
  auto parsed = url::parse(text::trim(input.clone_url));
  if (!parsed) return fail("repository clone URL is invalid");
  // For repository "acme/tool" the path must be "/acme/tool.git". Case is ignored there because
  // GitHub treats owner and repository names that way. Credentials embedded in the URL are
  // refused, so the leased token stays the only one in play.
  const std::string expected_path = "/" + input.repository_full_name + ".git";
  if (parsed->scheme != "https" || parsed->host != acp_cloud::kGithubWebHost || !parsed->username.empty() ||
      parsed->password || parsed->query || !text::equals_ignore_ascii_case(parsed->path, expected_path))
    return fail("repository clone URL does not match the lease repository");
  return std::move(*parsed);
}

// A null extra_key leaves remoteSha out of the object; only the moved-branch verdict passes a
// value.
json::Value refusal(std::string_view reason, json::Value extra_key, std::string message) {
  json::Value v = json::obj({{"ok", false}, {"reason", reason}});
  if (!extra_key.is_null()) v.set("remoteSha", std::move(extra_key));
  v.set("message", std::move(message));
  return v;
}

}  // namespace

// --- The input record ------------------------------------------------------------

Result<VerifyDevinCandidateInput> read(const json::Value& v, json::Tag<VerifyDevinCandidateInput>) {
  using I = VerifyDevinCandidateInput;
  // The order of the entries matters as well as the names, because the array form of the input is
  // read by position.
  static const std::array<json::Field<I>, 7> kFields = {
      json::field("repositoryFullName", &I::repository_full_name, json::required),
      json::field("cloneUrl", &I::clone_url, json::required),
      json::field("username", &I::username, json::required),
      json::field("token", &I::token, json::required),
      json::field("branch", &I::branch, json::required),
      json::field("headSha", &I::head_sha, json::required),
      json::field("baseSha", &I::base_sha, json::required),
  };
  return json::read_record<I>(v, "VerifyDevinCandidateInput", kFields);
}

// --- Validation ---------------------------------------------------------------------

Status validate_verify_input(const VerifyDevinCandidateInput& input) {
  if (auto ok = require_repository_full_name(input.repository_full_name); !ok) return ok;
  if (auto clone = checked_clone_url(input); !clone) return fail(clone.error());
  // The token must be 20 to 4096 bytes long. Whitespace is refused because the token ends up in an
  // HTTP header value and in git's line-based credential exchange.
  if (input.username != "x-access-token" || input.token.size() < 20 || input.token.size() > 4096 ||
      local_harness::contains_whitespace(input.token))
    return fail("repository credential is invalid");
  if (!acp_cloud::is_safe_lane_branch(input.branch)) return fail("lane branch is not a Tessivar-authorized branch");
  // Lowercase is required because the head is later compared byte for byte with the lower-cased
  // commit read from the remote; an uppercase SHA would look like a moved branch.
  if (!acp_cloud::is_full_lower_sha(input.head_sha) || !acp_cloud::is_full_lower_sha(input.base_sha))
    return fail("candidate and base must be full lowercase SHAs");
  return {};
}

// --- The remote's branch ------------------------------------------------------------

Result<std::optional<std::string>> ls_remote_head(const VerifyDevinCandidateInput& input) {
  auto clone = checked_clone_url(input);
  if (!clone) return fail(clone.error());
  auto folder = files::private_temp_base();
  if (!folder) return fail("run git ls-remote: " + folder.error());
  // git by an absolute path, never one found inside a repository or a known
  // checkout.
  auto git = local_harness::trusted_git_program(*folder);
  if (!git) return fail("run git ls-remote: " + git.error());

  // The order of the options matters: an empty credential.helper clears the helpers configured so
  // far, and the inline one is then added as the only helper. With useHttpPath git includes the
  // repository path in what it asks the helper. The token itself is not among the arguments, which
  // other processes may be able to list.
  proc::Command cmd(git->string(),
                    {"-c", "credential.helper=", "-c", std::string(local_harness::kCredentialHelperConfig), "-c",
                     "credential.useHttpPath=true", "ls-remote", clone->href, "refs/heads/" + input.branch});
  local_harness::apply_env(cmd, local_harness::safe_parent_environment());
  // With prompting off, git fails on a rejected credential instead of asking on a terminal.
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("TESSIVAR_GIT_USERNAME", input.username);
  cmd.set_env("TESSIVAR_GIT_TOKEN", input.token);
  cmd.cwd = *folder;
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  // The child has its own environment by now, so the parent's values can go. This runs before the
  // spawn result is checked so that a failed spawn is wiped too; cmd cannot be spawned again
  // afterwards.
  for (auto& kv : cmd.env) crypto::secure_zero(kv.second);
  if (!child) return fail("run git ls-remote: " + child.error());
  // At the limit the child's whole group is killed and reaped.
  auto out = proc::collect_output(*child, kLsRemoteLimit);
  if (!out) {
    if (out.error().kind == proc::CollectFailure::TimedOut) return fail("git ls-remote timed out");
    return fail("run git ls-remote: " + out.error().detail);
  }
  // Git's error text is passed on for diagnosis, with the token removed in case git echoed it.
  if (!out->status.success())
    return fail(local_harness::without_token("git ls-remote failed: " + text::lossy_trimmed(out->err), input.token));
  // Without a matching ref git still exits with success and prints nothing, so a missing branch
  // arrives here and becomes an empty optional, not an error.
  return acp_cloud::parse_ls_remote_head(text::utf8_lossy(out->out), input.branch);
}

// --- The compare --------------------------------------------------------------------

Result<json::Value> github_compare(const VerifyDevinCandidateInput& input) {
  http::ClientOptions options;
  options.timeout = kCompareLimit;
  auto client = http::Client::create(options);
  if (!client) return fail("GitHub compare request failed: " + client.error());
  http::Request request;
  // The three-dot form compares the head with its merge base, which the reply names and
  // evaluate_compare then checks against the base.
  request.url = "https://" + std::string(acp_cloud::kGithubApiHost) + "/repos/" + input.repository_full_name +
                "/compare/" + input.base_sha + "..." + input.head_sha + "?per_page=100";
  request.headers = {{"Authorization", "Bearer " + input.token.str()},
                     {"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", "Tessivar-Desktop"}};
  auto response = client->send(request);
  // Authorization must stay the first header, since front() is what gets wiped. Doing it before
  // any return covers failed requests as well.
  crypto::secure_zero(request.headers.front().value);
  if (!response) {
    const std::string message = local_harness::without_token(response.error().message, input.token);
    // Once the response head has arrived, a failure concerns the reply's content, so it is
    // reported as a bad response and not as a failed request.
    if (response.error().head_received) return fail("GitHub compare response was not JSON: " + message);
    return fail("GitHub compare request failed: " + message);
  }
  if (!response->success()) return fail("GitHub compare returned HTTP " + std::to_string(response->status));
  auto body = json::parse(response->body);
  if (!body) return fail("GitHub compare response was not JSON: " + body.error());
  return std::move(*body);
}

// --- The command --------------------------------------------------------------------

Result<json::Value> devin_cloud_verify_candidate(const VerifyDevinCandidateInput& input) {
  // Validation has to come first: the later steps build a command line and a URL from these
  // fields.
  if (auto ok = validate_verify_input(input); !ok) return fail(ok.error());
  auto remote = ls_remote_head(input);
  if (!remote) return fail(remote.error());
  if (!*remote)
    return refusal("remote_branch_missing", json::Value(), input.branch + " does not exist on the remote");
  // The outer dereference opens the Result and the inner one the optional, which the check above
  // has shown to be filled. The verdict carries the commit actually found, so the caller can see
  // where the branch now points.
  if (**remote != input.head_sha)
    return refusal("remote_branch_moved", json::Value(**remote), "the remote branch does not point at the SHA Devin reported");
  auto compare = github_compare(input);
  if (!compare) return fail(compare.error());
  auto verified = acp_cloud::evaluate_compare(*compare, input.base_sha);
  // The rule's own message becomes the verdict's message, so a rejected compare is an answer about
  // the candidate, unlike a compare that could not be fetched.
  if (!verified) return refusal("compare_rejected", json::Value(), verified.error());
  json::Value paths = json::Value::array();
  for (auto& p : verified->changed_paths) paths.push(std::move(p));
  return json::obj({{"ok", true}, {"headSha", input.head_sha}, {"changedPaths", std::move(paths)}, {"aheadBy", verified->ahead_by}});
}

}  // namespace devin_cloud
