/*
 * Judges candidate branches as pure functions over text and parsed JSON, with no I/O or shared
 * state. The name and SHA checks guard input before it is used, the ref parser turns git's listing
 * into one commit, and the compare judge turns the code host's reply into a sorted path list or a
 * rejection message. Missing or mistyped JSON fields fall back to values that lead to rejection.
 */
#include "cloud/candidate_rules.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "launch/json_rpc.hpp"

namespace acp_cloud {

namespace {

using json_rpc::member;

std::string text_or_empty(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

uint64_t unsigned_or(const json::Value* v, uint64_t fallback) {
  if (v && v->is_number() && v->number_kind() == json::NumberKind::Unsigned) return v->as_u64();
  return fallback;
}

// 299 listed files pass and 300 are refused, because a list of exactly 300 may have been cut off.
constexpr size_t kTruncatedFiles = 300;

}  // namespace

bool is_full_lower_sha(std::string_view s) { return s.size() == 40 && text::is_lower_hex(s); }

bool is_safe_lane_branch(std::string_view branch) {
  constexpr std::string_view kPrefix = "tessivar/";
  if (branch.size() < kPrefix.size() || !branch.starts_with(kPrefix)) return false;
  // The trailing slash test also rejects the bare prefix "tessivar/", which passes the check
  // above.
  if (branch.find("..") != std::string_view::npos || branch.ends_with('/') || branch.ends_with(".lock")) return false;
  return std::all_of(branch.begin(), branch.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
}

std::optional<std::string> parse_ls_remote_head(std::string_view output, std::string_view branch) {
  const std::string wanted = "refs/heads/" + std::string(branch);
  for (std::string_view line : text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = text::split_whitespace(line);
    // The whole ref name must match, since git's ls-remote patterns also match the tail of longer
    // ref names.
    if (fields.size() < 2 || fields[1] != wanted) continue;
    std::string sha = text::ascii_lower(fields[0]);
    if (is_full_lower_sha(sha)) return sha;
  }
  return std::nullopt;
}

Result<VerifiedCompare> evaluate_compare(const json::Value& compare, std::string_view base_sha) {
  const std::string status = text_or_empty(member(&compare, "status"));
  const uint64_t ahead = unsigned_or(member(&compare, "ahead_by"), 0);
  // An absent count becomes the largest value, so a reply without behind_by fails the zero test
  // instead of passing it.
  const uint64_t behind = unsigned_or(member(&compare, "behind_by"), std::numeric_limits<uint64_t>::max());
  if (status != "ahead" || behind != 0 || ahead < 1)
    return fail("candidate is not strictly ahead of the sealed base (status " + status + ", ahead " +
                std::to_string(ahead) + ", behind " + std::to_string(behind) + ")");
  if (!text::equals_ignore_ascii_case(text_or_empty(member(member(&compare, "merge_base_commit"), "sha")), base_sha))
    return fail("candidate does not descend from the sealed base commit");
  const json::Value* files = member(&compare, "files");
  const size_t count = files && files->is_array() ? files->size() : 0;
  if (count == 0) return fail("candidate changes no files");
  if (count >= kTruncatedFiles)
    return fail("candidate changes " + std::to_string(kTruncatedFiles) +
                " or more files; GitHub truncates the list, so Tessivar cannot prove its write scope");
  VerifiedCompare verified;
  verified.ahead_by = ahead;
  for (const auto& file : files->as_array()) {
    // A rename from a.txt to b.txt yields both paths, so the place a file left counts as changed
    // too.
    for (std::string_view key : {"filename", "previous_filename"}) {
      const json::Value* name = member(&file, key);
      if (!name || !name->is_string() || name->as_string().empty()) continue;
      auto& paths = verified.changed_paths;
      if (std::find(paths.begin(), paths.end(), name->as_string()) == paths.end()) paths.push_back(name->as_string());
    }
  }
  std::sort(verified.changed_paths.begin(), verified.changed_paths.end());
  return verified;
}

}  // namespace acp_cloud
