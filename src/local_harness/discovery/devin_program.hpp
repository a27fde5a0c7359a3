#pragma once
// Which Devin executable may be run at all. Devin keeps its state, and the
// versions of its own command-line tool, under "~/.local/share/devin"; an
// agent run could plant an executable there. Only the updater's layout
// ("cli/_versions/{version}/bin/devin") or a location outside the state
// folder entirely is accepted.
#include <filesystem>

#include "core/result.hpp"

namespace local_harness {

// The canonical program path, or the refusal: "resolve user home for Devin
// CLI verification", "resolve Devin CLI path: {}", "resolved Devin CLI path
// {} is not a regular file", or one of the state-folder refusals (outside
// _versions, no version segment, updater staging, unexpected install path,
// linked version folder, re-pointed install).
Result<std::filesystem::path> verify_devin_program_path(const std::filesystem::path& program);

}  // namespace local_harness
