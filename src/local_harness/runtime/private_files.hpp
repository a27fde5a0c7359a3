#pragma once
// The harness's own files: per-purpose folders of the application data folder
// and files readable by their owner only.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

// The folder `name` inside the application data folder, created with its
// parents. "managed-repositories" and "managed-worktrees" are also noted as
// checkout roots, so that no program is ever picked from inside them.
// Errors: "resolve app-data directory: {}", "create app-data directory {}: {}".
Result<std::filesystem::path> app_data_subdir(std::string_view name);

// Where app_data_subdir reports the two managed folders. The checkout-root
// registry installs itself here.
void set_checkout_root_noter(std::function<void(const std::filesystem::path&)> noter);
// Hands a path to the installed checkout-root registry; nothing happens while
// none is installed. The task table reports task checkouts this way.
void report_checkout_root(const std::filesystem::path& path);

// Sets the permission bits of the path (links followed).
// Errors: "inspect private path {}: {}", "secure private path {}: {}".
Status set_private_mode(const std::filesystem::path& path, mode_t mode);

// Writes the whole file, ending at 0600. The file is created 0600 from the
// start and a link at the last component is not followed.
// Errors: "write private file {}: {}", else those of set_private_mode.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace local_harness
