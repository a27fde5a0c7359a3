#pragma once
// The checks of a worktree before a Grok process starts in it: repository
// owned Grok configuration, and files that look like credentials (telling
// names, extensions and places, links out of the worktree, and contents
// that hold private keys or API tokens). Files that the task's base commit
// already held, unchanged, are judged more leniently.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace local_harness {

// ".grok/config.toml", ".grok/hooks", ".grok/plugins", ".grok/agents",
// ".grok/lsp.json", ".grok/sandbox.toml": those present (links not
// followed), in that order.
std::vector<std::string> grok_unsafe_project_config_findings(const std::filesystem::path& worktree);

// Findings "{relative path} ({class})", sorted by bytes, without repeats.
// Never fails: what cannot be read yields nothing, and a failed git step only
// drops the baseline, so every file is judged as changed.
std::vector<std::string> grok_secret_findings(const std::filesystem::path& worktree, std::string_view base_commit);

namespace grok_secrets {

using Baseline = std::unordered_set<std::string>;

// Walks `dir` and everything below it (iteratively, never entering ".git"
// or following a link), appending findings.
void visit(const std::filesystem::path& worktree, const std::filesystem::path& canonical_root,
           const std::filesystem::path& dir, const Baseline* baseline, std::vector<std::string>& findings);

// Position zero, or the character before is Unicode white space or "=".
bool has_token_boundary(std::string_view text, size_t pos);

// Some occurrence of the prefix stands at a token boundary and is directly
// followed by at least `min_len` token characters (ASCII letters, digits,
// "_", and "-" when `hyphen` is set).
bool contains_prefixed_token(std::string_view text, std::string_view prefix, size_t min_len, bool hyphen);

// The content class of a text, or nothing.
std::optional<std::string_view> content_finding(std::string_view text);

// The baseline of the worktree against the base commit; nothing when the
// commit is not a full object id or a git step fails.
std::optional<Baseline> baseline_set(const std::filesystem::path& worktree, std::string_view base_commit);

}  // namespace grok_secrets

}  // namespace local_harness
