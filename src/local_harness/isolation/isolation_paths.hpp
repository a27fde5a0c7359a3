#pragma once
// What the private tool homes share: the user's home as the tools see it,
// private folders, paths as text, and removal that never follows a link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

// HOME when it is set and not empty, else the home folder of this user's
// account record, else HOME even when empty; nothing when HOME is unset and
// the account record names no home.
std::optional<std::filesystem::path> user_home();
// The same when HOME is set and not empty, else the account record's home
// only (an empty HOME counts as no home).
std::optional<std::filesystem::path> user_home_or_account();

// The path must be a real folder (not a link to one) owned by this user, so
// that private modes and sandbox access never land elsewhere; else
// `{error}: {path} is not a folder owned by this user`.
Status require_real_dir(const std::filesystem::path& dir, std::string_view error);

// Creates the folder with its missing parents (0777 less the creation mask),
// checks it with require_real_dir, then sets it to exactly 0700. A creation
// failure is `{create_error}: {os error}`; a mode failure is
// set_private_mode's error.
Status create_isolation_dir(const std::filesystem::path& dir, std::string_view create_error);

// The path as UTF-8 text, when it is valid UTF-8.
std::optional<std::string> utf8_path(const std::filesystem::path& path);

// Removes the tree when something is there (links never followed);
// failure is `{error_prefix}: {os error}`.
Status remove_isolation_tree(const std::filesystem::path& path, std::string_view error_prefix);

}  // namespace local_harness
