#pragma once
// The three texts that hold a sealed OpenCode run to its provider, model and
// permission rules: its configuration, the permission floor, and the context
// id that names the combination of the execution specification, the floor
// and a reference configuration.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace execution_spec {

// The compact configuration JSON of one sealed run, made from the built-in
// configuration fixture. Errors: "sealed OpenCode provider id is malformed",
// "sealed OpenCode model does not match its provider", and the fixture's
// pin and placeholder checks.
Result<std::string> opencode_spawn_config(std::string_view providerId, std::string_view modelId);
// The compact permission floor JSON, checked to deny by default and to deny
// the tools that reach outside the worktree.
Result<std::string> opencode_permission_floor();
// "opencode-local-sha256:" and the hex SHA-256 of the tag, the execution
// specification's exact text, the compact floor and the compact reference
// configuration (provider "anthropic", model "anthropic/claude-sonnet-5").
Result<std::string> opencode_local_execution_context_id();

// The same over given document texts, so that edits to the documents can be
// checked without rebuilding.
Result<std::string> opencode_spawn_config_from(std::string_view fixtureText, std::string_view providerId,
                                               std::string_view modelId);
Result<std::string> opencode_permission_floor_from(std::string_view floorText);
Result<std::string> opencode_local_execution_context_id_from(std::string_view specText, std::string_view floorText,
                                                             std::string_view fixtureText);

}  // namespace execution_spec
