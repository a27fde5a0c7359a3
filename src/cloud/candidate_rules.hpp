#pragma once
// The rules a candidate branch of a cloud session must pass before the
// desktop trusts it: which branch names it may verify, how the remote's refs
// are read, and how the code host's compare of base and head is judged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace acp_cloud {

// The code host: its web host (clone URLs) and its REST API host (compare).
inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubApiHost = "api.github.com";

// Exactly 40 characters of 0-9 and a-f.
bool is_full_lower_sha(std::string_view s);

// "tessivar/" and more; no "..", no trailing "/" or ".lock"; only ASCII
// letters, digits, "-", ".", "/" and "_".
bool is_safe_lane_branch(std::string_view branch);

// The commit of "refs/heads/{branch}" in `git ls-remote` output (lower-cased),
// or none.
std::optional<std::string> parse_ls_remote_head(std::string_view output, std::string_view branch);

struct VerifiedCompare {
  std::vector<std::string> changed_paths;  // ascending by bytes, each once
  uint64_t ahead_by = 0;
  friend bool operator==(const VerifiedCompare&, const VerifiedCompare&) = default;
};

// The compare must show the head strictly ahead of the base, descending from
// it, with 1 to 299 files. The error is the rejection message.
Result<VerifiedCompare> evaluate_compare(const json::Value& compare, std::string_view base_sha);

}  // namespace acp_cloud
