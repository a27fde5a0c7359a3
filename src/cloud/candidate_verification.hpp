#pragma once
// Verifying a candidate branch that a cloud session reported, with a
// short-lived repository credential leased for it: the remote's branch must
// name exactly the reported commit (git ls-remote), and the code host's
// compare of the sealed base with that head must show it strictly ahead,
// descending from the base and changing a bounded, non-empty set of files.
// Nothing is stored. The token reaches only git's environment (handed to git
// by an inline credential helper) and the compare request's Authorization
// header; the input's copy is zeroed when it goes away.
#include <optional>
#include <string>

#include "cloud/candidate_rules.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"

namespace devin_cloud {

struct VerifyDevinCandidateInput {
  std::string repository_full_name;
  std::string clone_url;
  std::string username;
  crypto::SecretString token;
  std::string branch;
  std::string head_sha;
  std::string base_sha;
};

// An object with the seven camelCase keys (others ignored; a repeated key
// refused) or an array of the seven texts in field order.
Result<VerifyDevinCandidateInput> read(const json::Value& v, json::Tag<VerifyDevinCandidateInput>);

// The first rule the input breaks: "repository must be an exact GitHub
// owner/name identity", "repository clone URL is invalid", "repository clone
// URL does not match the lease repository", "repository credential is
// invalid", "lane branch is not a Tessivar-authorized branch", "candidate and
// base must be full lowercase SHAs".
Status validate_verify_input(const VerifyDevinCandidateInput& input);

// The commit the remote's branch names, none when the remote has no such
// branch. Errors: "run git ls-remote: {}", "git ls-remote failed: {stderr}",
// "git ls-remote timed out" (60 s; the child's group is then killed).
Result<std::optional<std::string>> ls_remote_head(const VerifyDevinCandidateInput& input);

// The code host's compare JSON of base...head (one page, 30 s at most).
// Errors: "GitHub compare request failed: {}", "GitHub compare returned HTTP
// {status}", "GitHub compare response was not JSON: {}".
Result<json::Value> github_compare(const VerifyDevinCandidateInput& input);

// The verdict object, or the rejection of the input or of a step.
Result<json::Value> devin_cloud_verify_candidate(const VerifyDevinCandidateInput& input);

}  // namespace devin_cloud
