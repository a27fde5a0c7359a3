/*
 * Checks three results used to launch OpenCode: the spawn configuration, the permission floor, and
 * a context id that binds both to the specification text. The plain functions work on the built-in
 * documents, while their _from forms take the text as arguments, so the tests can pass edited
 * copies and expect a refusal or a changed id. Refusal messages are compared as text, so rewording
 * one in the code means changing it here too.
 */
#include "launch/execution_spec/opencode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "launch/execution_spec/spec_document.hpp"

namespace {

using namespace execution_spec;

TEST(OpenCodeSpawnConfig, FillsTheSealedProviderAndModelInPlace) {
  auto config = opencode_spawn_config("anthropic", "anthropic/claude-sonnet-5");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config,
            R"({"$schema":"https://opencode.ai/config.json","share":"disabled","autoupdate":false,)"
            R"("enabled_providers":["anthropic"],"model":"anthropic/claude-sonnet-5",)"
            R"("small_model":"anthropic/claude-sonnet-5","mcp":{},"instructions":[]})");
  // Nothing has to follow the slash: an empty model name after the right provider is accepted.
  EXPECT_TRUE(opencode_spawn_config("anthropic", "anthropic/"));

  // The ids fail for being empty, for holding a slash, and for being 129 bytes long. The last two
  // models do match their provider, so the id itself is what gets refused.
  const std::pair<std::string, std::string> malformed_providers[] = {
      {"", "x/y"}, {"anth/ropic", "anth/ropic/x"}, {std::string(129, 'a'), std::string(129, 'a') + "/m"}};
  for (const auto& [provider, model] : malformed_providers)
    EXPECT_EQ(opencode_spawn_config(provider, model).error(), "sealed OpenCode provider id is malformed") << provider;
  // These fail in turn for another provider, an inner space, a length of 129 bytes (10 for
  // "anthropic/" plus 119), and a missing slash.
  for (std::string model : {std::string("openai/gpt-5"), std::string("anthropic/claude sonnet"),
                            "anthropic/" + std::string(119, 'm'), std::string("anthropic")})
    EXPECT_EQ(opencode_spawn_config("anthropic", model).error(), "sealed OpenCode model does not match its provider")
        << model;
}

TEST(OpenCodeSpawnConfig, FixtureEditsThatDropAPinAreRefused) {
  std::string fixture(builtin_opencode_config_fixture_text());
  // Swaps the first occurrence of a piece of the fixture. Text that is not found fails the
  // expectation and then makes replace throw std::out_of_range, so a changed fixture cannot let a
  // case run unedited.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string s = fixture;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The small_model edit includes the key, so that it hits that member and not another one holding
  // the same placeholder.
  const std::pair<std::string, std::string> cases[] = {
      {edited("\"disabled\"", "\"manual\""), "OpenCode config fixture lost its share pin"},
      {edited("\"autoupdate\": false", "\"autoupdate\": true"), "OpenCode config fixture lost its autoupdate pin"},
      {edited("\"mcp\": {}", "\"mcp\": {\"x\": 1}"), "OpenCode config fixture lost its mcp pin"},
      {edited("\"instructions\": []", "\"instructions\": null"), "OpenCode config fixture lost its instructions pin"},
      {edited("\"__SEALED_PROVIDER_ID__\"", "\"anthropic\""),
       "OpenCode config fixture lost its enabled_providers placeholder"},
      {edited("\"small_model\": \"__SEALED_MODEL_ID__\"", "\"small_model\": \"x\""),
       "OpenCode config fixture lost its small_model placeholder"},
      {"[]", "OpenCode config fixture must be a JSON object"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(opencode_spawn_config_from(text, "anthropic", "anthropic/m").error(), error);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the parser's own message after the prefix is left open.
  EXPECT_EQ(opencode_spawn_config_from("{", "anthropic", "anthropic/m").error().rfind(
                "bundled OpenCode config fixture is not JSON: ", 0),
            0u);
}

TEST(OpenCodePermissionFloor, CompactInDocumentOrderAndChecked) {
  auto floor = opencode_permission_floor();
  ASSERT_TRUE(floor) << floor.error();
  EXPECT_TRUE(floor->starts_with(R"({"*":"deny","read":{"*":"allow",)"));
  EXPECT_TRUE(floor->ends_with(R"("question":"deny","doom_loop":"deny"})"));
  auto reparsed = json::parse(builtin_opencode_permission_floor_text());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*floor, reparsed->dump());

  EXPECT_EQ(opencode_permission_floor_from(R"({"*": "allow"})").error(), "OpenCode permission floor must deny by default");
  // The default and external_directory are already denied here, which leaves webfetch as the entry
  // to refuse.
  EXPECT_EQ(opencode_permission_floor_from(R"({"*": "deny", "external_directory": "deny", "webfetch": "allow"})").error(),
            "OpenCode permission floor must deny webfetch");
  EXPECT_EQ(opencode_permission_floor_from("\"deny\"").error(), "OpenCode permission floor must be a JSON object");
}

TEST(OpenCodeContextId, StableAndBoundToEveryByteOfTheSpecification) {
  auto id = opencode_local_execution_context_id();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, *opencode_local_execution_context_id());
  // The prefix has 22 characters and the hexadecimal digest 64, so the id has 86.
  ASSERT_EQ(id->size(), std::string("opencode-local-sha256:").size() + 64);
  EXPECT_TRUE(id->starts_with("opencode-local-sha256:"));
  // Worked out apart from this code (SHA-256 of the tag, NUL, the document,
  // NUL, the compact floor, NUL, the compact reference configuration): the id
  // that peers see changes only with a deliberate edit of the documents.
  EXPECT_EQ(*id, "opencode-local-sha256:8d07f71ebf4aa409f0397299c75f97aab2d5d9f9bce712806d4b23dd1b7ed8ac");

  std::string spec(builtin_spec_text());
  std::string floor(builtin_opencode_permission_floor_text());
  std::string fixture(builtin_opencode_config_fixture_text());
  EXPECT_EQ(*opencode_local_execution_context_id_from(spec, floor, fixture), *id);

  // One byte of the built-in document, even white space, changes the id.
  for (size_t at : {size_t(0), spec.size() / 2, spec.size() - 1}) {
    std::string edited = spec;
    // A space becomes a tab and any other byte a space, so the byte is sure to differ. At position
    // 0 this destroys the opening brace, and an id is still expected: the specification counts as
    // raw text.
    edited[at] = edited[at] == ' ' ? '\t' : ' ';
    EXPECT_NE(*opencode_local_execution_context_id_from(edited, floor, fixture), *id) << at;
  }
  // The floor and the fixture count by content, not by layout.
  auto compact_floor = json::parse(floor)->dump();
  auto compact_fixture = json::parse(fixture)->dump();
  EXPECT_EQ(*opencode_local_execution_context_id_from(spec, compact_floor, compact_fixture), *id);
  std::string weaker = floor;
  // 28 is the length of the quoted rule being replaced. The top-level default stays "deny", so the
  // floor still passes its check and the weaker rule shows up as a different id.
  weaker.replace(weaker.find("\"*git*push*--force*\": \"deny\""), 28, "\"*git*push*--force*\": \"allow\"");
  EXPECT_NE(*opencode_local_execution_context_id_from(spec, weaker, fixture), *id);
  // An object without a "*" entry is refused like one that allows by default, and the id function
  // passes that error on.
  EXPECT_EQ(opencode_local_execution_context_id_from(spec, "{}", fixture).error(),
            "OpenCode permission floor must deny by default");
}

}  // namespace
