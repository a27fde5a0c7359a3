#pragma once
// The draft pull request of a pushed task branch, opened with the code
// host's command-line tool in the task's workspace, and the reading of a
// pull request's web address out of what that tool prints.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/finalize_records.hpp"

namespace local_harness {

inline constexpr std::string_view kPullRequestPrefix = "https://github.com/";
inline constexpr std::string_view kDefaultDraftPrBody =
    "Draft PR opened by Tessivar Desktop host finalizer after local subscription execute.";

// The first "https://github.com/{owner}/{name}/pull/{digits}" in the text
// (owner and name without "/", the digits not followed by a letter or
// digit), rebuilt without whatever followed the digits.
std::optional<std::string> extract_github_pr_url(std::string_view text);

// "gh pr view {branch} --repo {repository} --json url" in the directory: the
// "url" of its JSON answer when that is an https address, else the first
// pull-request address in the output. Errors: those of run_gh, "Could not
// resolve existing PR for {}: {}", "Existing PR for {} has no parseable URL".
Result<std::string> resolve_existing_pr_url(const std::filesystem::path& directory, std::string_view repository,
                                            std::string_view branch);

// Opens the draft pull request of a task whose host commit was pushed, or
// answers the one that already exists for its branch. Blocks while gh runs
// (at most gh's time limit); records nothing.
Result<OpenHostDraftPrOutput> open_host_draft_pr(LocalHarnessState& state, const OpenHostDraftPrInput& input);

}  // namespace local_harness
