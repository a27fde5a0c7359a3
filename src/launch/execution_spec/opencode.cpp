/*
 * Checks bundled JSON texts against the rules a sealed run depends on and returns them in compact
 * form, or one error text. The spawn configuration confirms the fixture's pins and placeholders
 * first and only then writes in the provider and model. The permission floor is checked and
 * serialized again with its rules unchanged. The context id runs both of those steps with a fixed
 * reference model and hashes their results together with the raw specification text. The functions
 * ending in "_from" hold the logic and work on given texts; the others hand them the built-in
 * ones.
 */
#include "launch/execution_spec/opencode.hpp"

#include <algorithm>
#include <array>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "launch/execution_spec/spec_document.hpp"

namespace execution_spec {

namespace {

// Used for the context id alone, so that the id varies with the documents and not with the model
// of a particular run. It has to pass the checks of opencode_spawn_config_from itself, or no id
// can be made.
constexpr std::string_view kReferenceModelId = "anthropic/claude-sonnet-5";
constexpr std::string_view kContextTag = "opencode-local-execution-context.v1";
constexpr std::string_view kProviderPlaceholder = "__SEALED_PROVIDER_ID__";
constexpr std::string_view kModelPlaceholder = "__SEALED_MODEL_ID__";

bool is_id_char(char ch, bool allow_slash) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || (allow_slash && ch == '/');
}

// An id has 1 to 128 characters; the slash is accepted for model ids alone, where it ends the
// provider part.
bool is_id(std::string_view s, bool allow_slash) {
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [&](char ch) { return is_id_char(ch, allow_slash); });
}

// A null pointer and a value of another type both count as a mismatch, so callers can pass the
// result of find directly.
bool is_string(const json::Value* v, std::string_view expected) {
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

Result<std::string> opencode_spawn_config_from(std::string_view fixtureText, std::string_view providerId,
                                               std::string_view modelId) {
  if (!is_id(providerId, false)) return fail("sealed OpenCode provider id is malformed");
  // The slash belongs to the prefix so that part of a provider name cannot match: "anthro" looks
  // for "anthro/" and is refused for "anthropic/claude-sonnet-5".
  if (!is_id(modelId, true) || !modelId.starts_with(std::string(providerId) + "/"))
    return fail("sealed OpenCode model does not match its provider");

  auto parsed = json::parse(fixtureText);
  if (!parsed) return fail("bundled OpenCode config fixture is not JSON: " + parsed.error());
  json::Value& config = *parsed;
  if (!config.is_object()) return fail("OpenCode config fixture must be a JSON object");

  const json::Value* share = config.find("share");
  const json::Value* autoupdate = config.find("autoupdate");
  const json::Value* mcp = config.find("mcp");
  const json::Value* instructions = config.find("instructions");
  if (!is_string(share, "disabled")) return fail("OpenCode config fixture lost its share pin");
  // Only a present boolean false passes; a missing key or the text "false" is refused like true.
  if (!autoupdate || !autoupdate->is_bool() || autoupdate->as_bool())
    return fail("OpenCode config fixture lost its autoupdate pin");
  if (!mcp || !mcp->is_object() || mcp->size() != 0) return fail("OpenCode config fixture lost its mcp pin");
  if (!instructions || !instructions->is_array() || instructions->size() != 0)
    return fail("OpenCode config fixture lost its instructions pin");

  const json::Value* providers = config.find("enabled_providers");
  // The size test has to come before front(), which is undefined on an empty array.
  if (!providers || !providers->is_array() || providers->size() != 1 ||
      !is_string(&providers->as_array().front(), kProviderPlaceholder))
    return fail("OpenCode config fixture lost its enabled_providers placeholder");
  for (std::string_view key : {"model", "small_model"})
    if (!is_string(config.find(key), kModelPlaceholder))
      return fail("OpenCode config fixture lost its " + std::string(key) + " placeholder");

  // In place, so every member keeps its position.
  config.set("enabled_providers", json::arr({json::Value(providerId)}));
  // Both model slots get the same id, so the configuration names no second model.
  config.set("model", json::Value(modelId));
  config.set("small_model", json::Value(modelId));
  return config.dump();
}

Result<std::string> opencode_permission_floor_from(std::string_view floorText) {
  auto parsed = json::parse(floorText);
  if (!parsed) return fail("bundled OpenCode permission floor is not JSON: " + parsed.error());
  const json::Value& floor = *parsed;
  if (!floor.is_object()) return fail("OpenCode permission floor must be a JSON object");
  // The value must be exactly the text "deny"; an object of finer rules under one of these keys is
  // refused too.
  if (!is_string(floor.find("*"), "deny")) return fail("OpenCode permission floor must deny by default");
  for (std::string_view key : {"external_directory", "webfetch", "websearch", "task", "skill", "question", "doom_loop"})
    if (!is_string(floor.find(key), "deny")) return fail("OpenCode permission floor must deny " + std::string(key));
  return floor.dump();
}

Result<std::string> opencode_local_execution_context_id_from(std::string_view specText, std::string_view floorText,
                                                             std::string_view fixtureText) {
  // The text before the slash, here "anthropic", so provider and model agree by construction.
  std::string_view provider = kReferenceModelId.substr(0, kReferenceModelId.find('/'));
  auto floor = opencode_permission_floor_from(floorText);
  if (!floor) return fail(floor.error());
  auto config = opencode_spawn_config_from(fixtureText, provider, kReferenceModelId);
  if (!config) return fail(config.error());

  static constexpr char kZero = '\0';
  crypto::Sha256 digest;
  digest.update(kContextTag);
  // A zero byte between the parts marks where one ends, so moving text from the end of one
  // document to the start of the next changes the hashed bytes.
  digest.update(std::string_view(&kZero, 1));
  // Hashed as written, so even a whitespace edit changes the id, while the floor and the
  // configuration enter in compact form and reformatting them does not.
  digest.update(specText);
  digest.update(std::string_view(&kZero, 1));
  digest.update(*floor);
  digest.update(std::string_view(&kZero, 1));
  digest.update(*config);
  crypto::Digest d = digest.finish();
  return "opencode-local-sha256:" +
         text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> opencode_spawn_config(std::string_view providerId, std::string_view modelId) {
  return opencode_spawn_config_from(builtin_opencode_config_fixture_text(), providerId, modelId);
}

Result<std::string> opencode_permission_floor() {
  return opencode_permission_floor_from(builtin_opencode_permission_floor_text());
}

Result<std::string> opencode_local_execution_context_id() {
  return opencode_local_execution_context_id_from(builtin_spec_text(), builtin_opencode_permission_floor_text(),
                                                  builtin_opencode_config_fixture_text());
}

}  // namespace execution_spec
