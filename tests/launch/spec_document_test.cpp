/*
 * Checks the documents built into the program and the reader that turns a provider specification
 * into argument nodes. The built-in texts are compared with the repository files and with their
 * own pretty form, then the parsed result is probed by entry and node counts. The reader is also
 * run on small made-up documents, for its exact error texts and for what it skips or tolerates.
 * Editing a built-in document therefore means updating the sizes and counts here as well.
 */
#include "launch/execution_spec/spec_document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace {

using namespace execution_spec;
using testing_support::read_text;

// Reads from the source tree named by a compile-time macro, so the comparison is against the file
// in the repository and does not depend on the working directory.
std::string builtin_file(std::string_view name) {
  return read_text(std::filesystem::path(TESSIVAR_SOURCE_DIR) / "src/launch/builtin" / name);
}

// Counts a node and then everything nested in it, taking both branches of a mode switch although
// they are alternatives. An optional holding two constants gives 1 + 2 = 3, and a mode switch with
// one constant in each branch gives 1 + 1 + 1 = 3.
size_t count_nodes(const ArgNodes& nodes) {
  size_t n = 0;
  for (const ArgNode& node : nodes) {
    ++n;
    if (auto* o = std::get_if<ArgNode::Optional>(&node.node)) n += count_nodes(o->nodes);
    if (auto* r = std::get_if<ArgNode::Repeat>(&node.node)) n += count_nodes(r->nodes);
    if (auto* m = std::get_if<ArgNode::ModeSwitch>(&node.node)) n += count_nodes(m->artifact) + count_nodes(m->verify);
  }
  return n;
}

TEST(BuiltinDocuments, AreTheRepositoryFilesByteForByte) {
  EXPECT_EQ(builtin_spec_text().size(), 15320u);
  EXPECT_TRUE(builtin_spec_text().ends_with("}\n"));
  EXPECT_EQ(builtin_spec_text(), builtin_file("provider-execution-spec.v1.json"));

  EXPECT_EQ(builtin_opencode_permission_floor_text().size(), 10770u);
  EXPECT_EQ(builtin_opencode_permission_floor_text(), builtin_file("opencode-permission-floor.json"));
  EXPECT_EQ(builtin_opencode_config_fixture_text(), builtin_file("opencode-config.fixture.json"));

  // The exact layout is the two-space pretty form of the content.
  for (std::string_view text : {builtin_spec_text(), builtin_opencode_permission_floor_text(),
                                builtin_opencode_config_fixture_text()}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error();
    // Parsing and printing again must give back the same bytes, so key order, indentation and the
    // single final newline are all fixed. A hand edit with other spacing fails here even if its
    // content is right.
    EXPECT_EQ(v->dump(2) + "\n", text);
    // The texts must be plain ASCII, so a byte count is also a character count.
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80u);
  }
}

TEST(BuiltinDocuments, PermissionFloorHoldsTheListedRules) {
  auto floor = json::parse(builtin_opencode_permission_floor_text());
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->size(), 17u);
  EXPECT_EQ(floor->find("read")->size(), 21u);
  EXPECT_EQ(floor->find("edit")->size(), 26u);
  const json::Value& bash = *floor->find("bash");
  // Stops the test on a wrong count, before the lines below index into the rules.
  ASSERT_EQ(bash.size(), 357u);
  // First, second and last keys are checked by position, because the parsed object keeps document
  // order.
  EXPECT_EQ(bash.as_object().front().key, "*");
  EXPECT_EQ(bash.as_object()[1].key, "*git*push*--force*");
  EXPECT_EQ(bash.as_object().back().key, "*disown*");
  EXPECT_EQ(*bash.find("*rm*-rf*..*"), json::Value("deny"));
  EXPECT_EQ(*bash.find("*rsync*:*"), json::Value("deny"));
  EXPECT_EQ(*bash.find("*>`*"), json::Value("deny"));
}

TEST(BuiltinSpec, ParsesOnceIntoTheSixEntries) {
  const ProviderExecutionSpecV1& spec = builtin_spec();
  // Equal addresses show that both calls return one shared object and not a fresh parse.
  EXPECT_EQ(&spec, &builtin_spec());
  EXPECT_EQ(spec.version, 1u);
  ASSERT_EQ(spec.providers.size(), 6u);
  // Node totals include nested nodes, so a node lost deep inside an optional or a repeat is
  // noticed too.
  const std::pair<const char*, size_t> counts[] = {{"claude", 43}, {"codex", 32}, {"cursor", 18},
                                                   {"grok", 37},   {"opencode", 11}, {"devin", 2}};
  for (auto [key, count] : counts) {
    const ProviderArgvSpec* entry = spec.find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(count_nodes(entry->argv), count) << key;
    if (std::string_view(key) == "devin")
      EXPECT_EQ(entry->stdinProtocol, "acp");
    else
      EXPECT_FALSE(entry->stdinProtocol) << key;
  }
  // Provider keys are matched with case.
  EXPECT_EQ(spec.find("Claude"), nullptr);
}

// A minimal document around one provider entry.
std::string doc(std::string_view version, std::string_view argv = R"([{"type": "const", "value": "x"}])",
                std::string_view extra_entry = "") {
  // The extra entry goes in front of argv and must bring its own trailing comma. The version value
  // starts at column 13, after the 12 characters of the opening, which helps when working out the
  // columns expected below.
  return std::string(R"({"version": )") + std::string(version) + R"(, "providers": {"t": {)" +
         std::string(extra_entry) + R"("argv": )" + std::string(argv) + "}}}";
}

TEST(ParseProviderSpec, RefusesWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read when the fault is reported. For -1 the value
  // fills columns 13 and 14, so 14 is expected. A duplicate field is reported at the end of its
  // second value: the repeated version has its 1 at column 27. A missing field is reported at the
  // closing brace of its object, which is column 14 for a document with just a version.
  const Case cases[] = {
      {doc("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {doc("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {doc("\"1\""), "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {doc("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": 1, "version": 1, "providers": {}})", "duplicate field `version` at line 1 column 27"},
      {doc("1", "[]", R"("argv": [], )"), "duplicate field `argv` at line 1 column 57"},
      {doc("1", R"([{"type": "const", "value": "a", "value": "b"}])"),
       "duplicate field `value` at line 1 column 88"},
      {doc("1", R"([{"type": "const", "type": "const", "value": "a"}])"),
       "duplicate field `type` at line 1 column 77"},
      {doc("1", R"([{"type": "literal", "value": "a"}])"),
       "unknown variant `literal`, expected one of `const`, `modeSwitch`, `optional`, `repeat`, `profilePath`, "
       "`interpolate` at line 1 column 62"},
      {doc("1", R"([{"value": "a"}])"), "missing field `type` at line 1 column 58"},
      {doc("1", R"([{"type": "modeSwitch", "artifact": []}])"), "missing field `verify` at line 1 column 82"},
      {doc("1", R"([{"type": "optional", "when": "HasModel", "nodes": []}])"),
       "unknown variant `HasModel`, expected one of `hasModel`, `hasEffort`, `hasOutputSchema`, `verify`, "
       "`artifact`, `hasMcpServers`, `seatRunnerLinux`, `desktopMacos`, `leadTurnMcp`, `noLeadTurnMcp` at line 1 "
       "column 83"},
      {doc("1", R"([{"type": "repeat", "over": "servers", "nodes": []}])"),
       "unknown variant `servers`, expected `mcpServers` or `grokDenyRules` at line 1 column 80"},
      {doc("1", R"([{"type": "profilePath", "key": "Home"}])"),
       "unknown variant `Home`, expected one of `cwd`, `claudeSettingsPath`, `home`, `codexHome`, `grokAuthPath` at "
       "line 1 column 81"},
      {doc("1", R"([{"type": "const", "value": 7}])"), "invalid type: integer `7`, expected a string at line 1 column 72"},
      {doc("1", R"({"type": "const"})"), "invalid type: map, expected a sequence of argument nodes at line 1 column 60"},
      {R"({"version": 1})", "missing field `providers` at line 1 column 14"},
      {doc("1") + " x", "trailing characters at line 1 column 81"},
  };
  for (const Case& c : cases) {
    auto r = parse_provider_spec(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ParseProviderSpec, SkipsUnlistedKeysAndReadsTagsAnywhere) {
  // The version is the largest 32-bit unsigned value, one below the number refused above. The type
  // tag may come after the fields it governs, so the reader cannot depend on seeing it first, and
  // a field that belongs to another node type is skipped even when its value has the wrong shape.
  auto r = parse_provider_spec(R"({
    "specId": "x", "version": 4294967295, "hosts": [1, {"a": null}],
    "providers": {
      "t": {"kind": "t", "stdinProtocol": null, "argv": [
        {"value": "a", "extra": {"deep": [1, 2]}, "type": "const"},
        {"nodes": [{"template": "{prompt}", "type": "interpolate"}], "when": "verify", "type": "optional"},
        {"type": "const", "value": "b", "nodes": "not read for a const node"}
      ]},
      "u": {"argv": [{"type": "const", "value": "first"}]},
      "u": {"argv": [{"type": "const", "value": "later"}], "stdinProtocol": "acp"}
    }
  })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 4294967295u);
  const ProviderArgvSpec* t = r->find("t");
  ASSERT_NE(t, nullptr);
  // An explicit null reads the same as a missing stdinProtocol.
  EXPECT_FALSE(t->stdinProtocol);
  ASSERT_EQ(t->argv.size(), 3u);
  EXPECT_EQ(std::get<ArgNode::Const>(t->argv[0].node).value, "a");
  const auto& opt = std::get<ArgNode::Optional>(t->argv[1].node);
  EXPECT_EQ(opt.when, OptionalWhen::Verify);
  EXPECT_EQ(std::get<ArgNode::Interpolate>(opt.nodes.at(0).node).template_text, "{prompt}");
  EXPECT_EQ(std::get<ArgNode::Const>(t->argv[2].node).value, "b");
  // A provider key given twice keeps its later entry.
  const ProviderArgvSpec* u = r->find("u");
  // Repeating a provider key is tolerated, unlike repeating a field such as version or argv, which
  // is an error.
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::get<ArgNode::Const>(u->argv.at(0).node).value, "later");
  EXPECT_EQ(u->stdinProtocol, "acp");
}

}  // namespace
