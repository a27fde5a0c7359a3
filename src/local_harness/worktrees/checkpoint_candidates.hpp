#pragma once
// Which changed or untracked files of a workspace may enter an encrypted
// checkpoint: credentials by name, place or content, anything that is not a
// plain regular file, and files too large to carry or inspect stay out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace local_harness {

// Per file, all taken files of one checkpoint, and the bytes of a file the
// content scan reads.
inline constexpr uint64_t kCheckpointFileLimitBytes = 26'214'400;
inline constexpr uint64_t kCheckpointTotalLimitBytes = 524'288'000;
inline constexpr uint64_t kCheckpointScanLimitBytes = 1'048'576;

// One file left out of a checkpoint.
struct CheckpointExclusion {
  std::string path;    // as git listed it
  std::string reason;  // "oversized", "secret", "unsafe" or "unscannable"
  friend bool operator==(const CheckpointExclusion&, const CheckpointExclusion&) = default;
};
json::Value to_json(const CheckpointExclusion& exclusion);

// nullopt: the file is taken and `total` has grown by its size (unchanged for
// a file that is gone, such as a deleted tracked file, or a link that leads
// nowhere). Otherwise the reason it is left out ("unscannable" for a path the
// system cannot look at, too long or below a folder it cannot search);
// `total` is then unchanged. Never fails.
std::optional<std::string> classify_checkpoint_candidate(const std::filesystem::path& worktree, std::string_view path,
                                                         uint64_t& total);

// The last path component, ASCII lower-cased, is a known dependency lockfile.
bool checkpoint_path_is_known_lockfile(std::string_view path);

// Reads at most the first MiB of a regular file (never through a link, never
// blocking) and looks for private keys, access tokens and API-key
// assignments. True also when the file cannot be inspected or read.
bool checkpoint_file_contains_secret(const std::filesystem::path& file);
// The same scan over bytes already read.
bool checkpoint_bytes_contain_secret(std::string_view bytes);

// A word (split at white space, trimmed of characters outside
// [A-Za-z0-9._-]) of three dot-separated base64url segments starting "eyJ".
bool checkpoint_contains_jwt_like_token(std::string_view text);

}  // namespace local_harness
