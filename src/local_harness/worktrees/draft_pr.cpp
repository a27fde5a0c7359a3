/*
 * Opens a draft pull request through gh for a task whose finalized branch was pushed, and returns
 * its address. The branch is copied from the finalization record under its lock, then the
 * workspace is held and checked before gh runs in it. The address is searched for in gh's output,
 * and when gh reports that a pull request already exists, a second gh call looks that one up, so
 * asking twice can still succeed.
 */
#include "local_harness/worktrees/draft_pr.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// The pull-request address that begins right after a prefix at `at`.
std::optional<std::string> address_after_prefix(std::string_view s, size_t at) {
  // For "o/r/pull/12)" after the prefix, the first slash ends "o", the second ends "r", and the
  // digit count stops at 2, giving the prefix plus "o/r/pull/12". An empty owner or name yields
  // nothing.
  const size_t owner_end = s.find('/', at);
  if (owner_end == std::string_view::npos || owner_end == at) return std::nullopt;
  const size_t name_start = owner_end + 1;
  const size_t name_end = s.find('/', name_start);
  if (name_end == std::string_view::npos || name_end == name_start) return std::nullopt;
  std::string_view rest = s.substr(name_end + 1);
  if (!rest.starts_with("pull/")) return std::nullopt;
  rest.remove_prefix(5);
  size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  // A letter right after the number means it is not a clean number: "12a" is refused, while
  // "12/files" and "12." both give 12.
  if (digits == 0 || (digits < rest.size() && is_ascii_alnum(rest[digits]))) return std::nullopt;
  return std::string(kPullRequestPrefix) + std::string(s.substr(at, name_end - at)) + "/pull/" +
         std::string(rest.substr(0, digits));
}

// A status without an exit code is written as "None".
std::string exit_word(const proc::ExitStatus& status) {
  if (auto code = status.code()) return "Some(" + std::to_string(*code) + ")";
  return "None";
}

}  // namespace

// Returns the first occurrence that parses in full; a prefix that leads to something else, such as
// a plain repository link, is stepped over and the search goes on.
std::optional<std::string> extract_github_pr_url(std::string_view s) {
  for (size_t at = s.find(kPullRequestPrefix); at != std::string_view::npos;
       at = s.find(kPullRequestPrefix, at + kPullRequestPrefix.size()))
    if (auto found = address_after_prefix(s, at + kPullRequestPrefix.size())) return found;
  return std::nullopt;
}

Result<std::string> resolve_existing_pr_url(const fs::path& directory, std::string_view repository,
                                            std::string_view branch) {
  auto out = run_gh(directory, {"pr", "view", std::string(branch), "--repo", std::string(repository), "--json", "url"});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("Could not resolve existing PR for " + std::string(branch) + ": " +
                text::lossy_trimmed(out->stderr_bytes));
  const std::string answer = text::lossy_trimmed(out->stdout_bytes);
  const std::string unparseable = "Existing PR for " + std::string(branch) + " has no parseable URL";
  if (answer.empty()) return fail(unparseable);
  // The JSON field is taken as it stands if it is an https address. An answer that is not an
  // object, or lacks such a field, is searched as plain text instead.
  if (auto parsed = json::parse(answer); parsed && parsed->is_object()) {
    if (const json::Value* url = parsed->find("url"); url && url->is_string()) {
      const std::string& u = url->as_string();
      if (u.size() > 7 && u.starts_with("https://")) return u;
    }
  }
  if (auto found = extract_github_pr_url(answer)) return *found;
  return fail(unparseable);
}

Result<OpenHostDraftPrOutput> open_host_draft_pr(LocalHarnessState& state, const OpenHostDraftPrInput& input) {
  auto task = state.get_task(input.task_id);
  if (!task) return fail(task.error());
  const LocalTask& t = **task;
  std::string branch;
  {
    // The lock covers only the checks and the copy of the branch name, so it is not held while gh
    // runs.
    auto finalized = (*task)->finalized.lock();
    if (!finalized) return fail(finalized.error());
    const auto& record = **finalized;
    if (!record) return fail("worktree has not been host-finalized; refuse to open a draft PR");
    if (!record->pushed) return fail("worktree was finalized without a push; refuse to open a draft PR");
    branch = record->branch;
  }
  // The name becomes an argument of gh, so it is checked even though it comes from the task's own
  // record.
  auto valid = validate_managed_branch(branch);
  if (!valid) return fail(valid.error());
  // gh runs git in the workspace.
  auto hold = hold_workspace_for_host_git(**task);
  // The hold is a local that lasts until the function returns, so the checks below, the creation
  // and the lookup of an existing pull request all run under it.
  if (!hold) return fail(hold.error());
  IndexListing index(t.worktree_path, {t.base_sha, t.repo_root});
  TRY_STATUS(guard_workspace_git(t.worktree_path, &index));
  // gh's git reads the work tree too (it counts the uncommitted changes).
  if (auto looked = places_git_cannot_see(t.worktree_path, index); !looked) return fail(looked.error());

  // Absent and blank values both become empty, so a base of "  " falls back to "main" just as a
  // missing one does.
  auto given = [](const std::optional<std::string>& v) {
    return v ? std::string(text::trim(*v)) : std::string();
  };
  std::string base = given(input.base_branch);
  if (base.empty()) base = "main";
  std::string title(text::trim(input.title));
  if (title.empty()) title = "Local coding task: " + branch;
  std::string body = given(input.body);
  if (body.empty()) body = std::string(kDefaultDraftPrBody);

  // Naming the head explicitly keeps gh from offering to push or fork, which is why an unpushed
  // record was refused above.
  auto out = run_gh(t.worktree_path, {"pr", "create", "--draft", "--repo", t.repo_full_name, "--base", base, "--head",
                                      branch, "--title", title, "--body", body});
  if (!out) return fail(out.error());
  const std::string out_text = text::utf8_lossy(out->stdout_bytes);
  const std::string err_text = text::utf8_lossy(out->stderr_bytes);
  if (out->status.success()) {
    // Standard output is searched first and standard error only after it. If neither holds an
    // address this is an error, although the pull request exists by then.
    if (auto url = extract_github_pr_url(out_text)) return OpenHostDraftPrOutput{*url};
    if (auto url = extract_github_pr_url(err_text)) return OpenHostDraftPrOutput{*url};
    return fail("Host draft PR created but URL was not parseable: " + first_chars(out_text, 300));
  }
  // Standard error goes first so that gh's reason falls within the 500 characters kept for the
  // failure message.
  const std::string joined(text::trim(err_text + "\n" + out_text));
  const std::string lower = text::ascii_lower(joined);
  // Matched on a lower-case copy, leaving the original text for the message. When the lookup then
  // fails, its error is returned in place of gh's creation error.
  if (lower.find("already exists") != std::string::npos ||
      (lower.find("pull request") != std::string::npos && lower.find("exists") != std::string::npos)) {
    auto url = resolve_existing_pr_url(t.worktree_path, t.repo_full_name, branch);
    if (!url) return fail(url.error());
    return OpenHostDraftPrOutput{std::move(*url)};
  }
  return fail("Host draft PR creation failed (exit " + exit_word(out->status) + "): " + first_chars(joined, 500));
}

}  // namespace local_harness
