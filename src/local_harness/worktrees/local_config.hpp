#pragma once
// Files the user selected from an attached checkout, copied into a new task
// workspace; and the canonical form of a task's resource needs.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace local_harness {

// Copies each repository-relative file, in list order, from the checkout into
// the workspace; a file already in the workspace is left as it is. Neither
// root is ever left: every folder below either root on the way to the file
// must be a real folder (a link is refused as an unsafe path), missing
// folders in the workspace are made one at a time without following links,
// the source is opened without following a link and must be a regular file,
// and the copy is created new (never through a link). The first refusal ends
// the operation; earlier copies stay. Secret files (a name beginning ".env")
// are refused. Errors: "local config path must be a safe repo-relative file
// path: {}", "refusing to copy secret file into worktree: {} — pass env keys
// via spawn env_allowlist instead", "selected local config does not exist:
// {}", "inspect {}: {}", "local config must be a regular file: {}", "local
// config destination has no parent: {}", "create local config parent: {}",
// "copy {}: {}".
Status copy_selected_local_config_files(const std::filesystem::path& source_root,
                                        const std::filesystem::path& workspace, const std::vector<std::string>& paths);

// Each need with white space runs folded to one blank and trimmed, ASCII
// letters lowered; empty ones and repeats dropped; sorted by bytes.
std::vector<std::string> normalize_resource_needs(const std::vector<std::string>& needs);

}  // namespace local_harness
