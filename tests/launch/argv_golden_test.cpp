// The argument list of every tool, in both modes and on both hosts, compared
// with one golden file per case in tests/fixtures/launch/argv. Each file is
// the list as a JSON array, one argument per line, or {"error": "..."} for an
// invocation that is refused. Set TESSIVAR_UPDATE_GOLDEN=1 to rewrite them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"
#include "launch/execution_spec/interpret.hpp"
#include "support/test_support.hpp"

namespace argv_golden_test {
namespace {

namespace fs = std::filesystem;
using namespace execution_spec;

// These are literals rather than the real home directory, so the rendered lists come out the same
// on every machine. Changing one means rewriting each golden file whose list contains it.
const std::string kHome = "/home/ada";
const std::string kApp = "/home/ada/.local/share/com.tessivar.desktop";
const std::string kDesktopWorktree = kApp + "/managed-worktrees/acme-web/task-7f3a";
// The two hosts accept different worktree roots, so each mode needs its own directory below the
// matching one.
const std::string kSeatWorktree = "/home/seat/worktrees/task-7f3a";
const std::string kPrompt = "Fix the failing date parser test and keep the public API unchanged.";

// One invocation, owning what the borrowed input points into.
struct Invocation {
  HarnessKind harness = HarnessKind::claude;
  bool desktop = true;
  bool verify = false;
  std::string prompt = kPrompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> outputSchemaPath;
  std::optional<std::string> outputSchemaJson;
  std::vector<McpServerRef> servers;
  HostRuntimeOverlay overlay;

  // Fills the overlay with values that suit the harness and host, so that a case need only set
  // what it is about. Fields assigned after construction still count, because run() reads them
  // when it is called.
  Invocation(HarnessKind h, bool on_desktop, bool verify_turn) : harness(h), desktop(on_desktop), verify(verify_turn) {
    overlay.userHome = kHome;
    overlay.appDataRoot = kApp;
    overlay.cwd = desktop ? kDesktopWorktree : kSeatWorktree;
    overlay.taskId = "task-7f3a";
    // Set for every harness, though the guard that demands it concerns Claude. The path has to
    // start with the prefix of the host in use: the app's claude-guardrails directory on the
    // desktop, /home/seat/tessivar/ on the seat.
    overlay.claudeSettingsPath = desktop ? kApp + "/claude-guardrails/task-7f3a/settings.json"
                                         : std::string("/home/seat/tessivar/claude/settings.json");
    if (desktop && h == HarnessKind::grok) {
      // The first two paths become GROK_HOME and HOME for the tool. The list at the end holds
      // directories to deny, here the user's own .grok.
      std::string iso = kApp + "/provider-homes/grok/task-7f3a";
      overlay.grokIsolation = GrokIsolationOverlay{iso + "/grok-home", iso + "/home", iso + "/grok-home/auth.json",
                                                   {kHome + "/.grok"}};
    }
    if (desktop && h == HarnessKind::opencode) {
      std::string iso = kApp + "/provider-homes/opencode/task-7f3a";
      // The provider id has to agree with the part of the model before the slash, and the auth
      // store path must not be empty, or the guards refuse the overlay.
      overlay.openCodeIsolation =
          OpenCodeIsolationOverlay{iso + "/home", iso + "/home/.local/share/opencode/auth.json", "anthropic",
                                   "anthropic/claude-sonnet-5"};
      // A desktop OpenCode run is refused unless the requested model equals the one sealed in the
      // overlay, so the two strings must be changed together.
      model = "anthropic/claude-sonnet-5";
    }
  }

  // Builds the borrowed input afresh on each call. Its views point into this object, which
  // therefore has to outlive the call; the result holds strings of its own. Tests of the template
  // language pass a parsed document in place of the built-in one.
  Result<std::vector<std::string>> run(const ProviderExecutionSpecV1& spec = builtin_spec()) const {
    // The parameter is a reference so that the view points at the member; taken by value, it would
    // point into a copy that dies on return. An empty string stays a present but empty view,
    // distinct from no value.
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    // Designated initializers have to follow the order in which the fields are declared.
    // claudeSettingsPath is left unset here, so the path in the overlay is the one that serves.
    ProviderInvocationInput input{.model = view(model), .effort = view(effort),
                                  .outputSchemaPath = view(outputSchemaPath),
                                  .outputSchemaJson = view(outputSchemaJson), .claudeSettingsPath = std::nullopt,
                                  .prompt = prompt, .cwd = overlay.cwd, .mcpServers = servers, .overlay = overlay,
                                  .harness = harness, .desktopHost = desktop, .verify = verify};
    return interpret_provider_spec_with(spec, input);
  }
};

// Servers arrive unsorted; the lead-turn server sorts after "docs".
std::vector<McpServerRef> lead_turn_servers() {
  return {{"tessivar_mission", "http://127.0.0.1:43111/mcp/tessivar_mission"},
          {"docs", "http://127.0.0.1:43111/mcp/docs"}};
}

// A case holds a factory rather than a finished Invocation, so each run starts from a fresh object
// and no case can see another's changes.
struct GoldenCase {
  // Serves as the golden file's stem and, with dashes turned into underscores, as the test's name.
  // It must be unique in both forms: "a-b" and "a_b" would collide as test names.
  std::string name;
  std::function<Invocation()> make;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside GoldenCase.
// Without it a failing case would be described by its raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Read twice: once to instantiate the suite and once to find golden files that no case claims. A
// new case fails until its file has been written, and a removed case leaves a stale file that the
// last test reports.
std::vector<GoldenCase> golden_cases() {
  using H = HarnessKind;
  // The inner lambda captures by value because it runs long after this call's parameters are gone.
  auto plain = [](H h, bool desktop, bool verify) { return [=] { return Invocation(h, desktop, verify); }; };
  return {
      {"claude-desktop-artifact",
       [] {
         Invocation i(H::claude, true, false);
         i.model = "claude-sonnet-5";
         i.effort = "high";
         return i;
       }},
      {"claude-desktop-verify",
       [] {
         Invocation i(H::claude, true, true);
         // Claude's case supplies the schema as JSON text, while the Codex verify case below
         // supplies the path of a file.
         i.outputSchemaJson = R"({"type":"object","properties":{"plan":{"type":"string"}},"required":["plan"]})";
         return i;
       }},
      {"claude-desktop-verify-lead-turn",
       [] {
         Invocation i(H::claude, true, true);
         i.servers = lead_turn_servers();
         return i;
       }},
      {"claude-desktop-artifact-lead-turn-servers",
       [] {
         Invocation i(H::claude, true, false);
         // The same servers as in the verify case above, so the two golden files differ only by
         // what the mode changes.
         i.servers = lead_turn_servers();
         return i;
       }},
      {"claude-seat-artifact", plain(H::claude, false, false)},
      {"claude-seat-verify-lead-turn",
       [] {
         Invocation i(H::claude, false, true);
         i.servers = lead_turn_servers();
         return i;
       }},
      {"codex-desktop-artifact",
       [] {
         Invocation i(H::codex, true, false);
         i.model = "gpt-5.2-codex";
         i.effort = "medium";
         i.servers = lead_turn_servers();
         return i;
       }},
      {"codex-desktop-verify",
       [] {
         Invocation i(H::codex, true, true);
         i.effort = "high";
         i.outputSchemaPath = kApp + "/planning-output-schemas/task-7f3a.json";
         return i;
       }},
      {"codex-desktop-empty-effort",
       [] {
         Invocation i(H::codex, true, false);
         // Present but empty, which reaches the interpreter as a different input from the unset
         // effort of the plain cases.
         i.effort = "";
         return i;
       }},
      {"codex-seat-artifact",
       [] {
         Invocation i(H::codex, false, false);
         i.servers = lead_turn_servers();
         return i;
       }},
      {"codex-seat-verify", plain(H::codex, false, true)},
      {"grok-desktop-artifact", plain(H::grok, true, false)},
      {"grok-desktop-verify",
       [] {
         Invocation i(H::grok, true, true);
         i.model = "grok";  // reserved: the host's default model stands in
         i.effort = "low";
         return i;
       }},
      {"grok-desktop-no-isolation",
       [] {
         Invocation i(H::grok, true, false);
         // Undoes what the constructor set up for a desktop Grok run, leaving the rest of the
         // invocation as in grok-desktop-artifact.
         i.overlay.grokIsolation.reset();
         return i;
       }},
      {"grok-seat-artifact", plain(H::grok, false, false)},
      {"grok-seat-verify", plain(H::grok, false, true)},
      {"cursor-desktop-artifact",
       [] {
         Invocation i(H::cursor, true, false);
         i.model = "gpt-5";
         return i;
       }},
      {"cursor-desktop-verify", plain(H::cursor, true, true)},
      {"cursor-seat-artifact", plain(H::cursor, false, false)},
      {"cursor-seat-verify", plain(H::cursor, false, true)},
      {"opencode-desktop-artifact", plain(H::opencode, true, false)},
      {"opencode-desktop-verify", plain(H::opencode, true, true)},
      {"opencode-seat-artifact", plain(H::opencode, false, false)},
      {"opencode-seat-verify", plain(H::opencode, false, true)},
      {"devin-desktop-artifact", plain(H::devin, true, false)},
      {"devin-desktop-verify", plain(H::devin, true, true)},
      {"devin-seat-artifact", plain(H::devin, false, false)},
      {"devin-seat-verify", plain(H::devin, false, true)},
      // Braces in the prompt are the prompt's own: they are never expanded.
      {"cursor-desktop-prompt-with-braces",
       [] {
         Invocation i(H::cursor, true, false);
         i.prompt = "Replace {cwd} and {{prompt}} in templates/README.md";
         return i;
       }},
  };
}

fs::path golden_dir() { return testing_support::fixtures_dir() / "launch" / "argv"; }

// Both outcomes go into one text form, so a refusal is pinned down as exactly as a list. A change
// from one to the other shows up as a plain text difference.
std::string render(const Result<std::vector<std::string>>& r) {
  json::Value v;
  if (r) {
    // Made an array before the loop, so that a list without arguments still renders as an array.
    v = json::Value::array();
    for (const std::string& a : *r) v.push(a);
  } else {
    v = json::obj({{"error", r.error()}});
  }
  // The comparison is byte for byte, so the indent of two and the final newline are part of every
  // golden file.
  return v.dump(2) + "\n";
}

// In update mode the file is written and nothing is compared, so the test passes whatever the list
// holds. The resulting diff is then the only check on the change.
void compare_with_golden(const std::string& name, const std::string& actual) {
  fs::path file = golden_dir() / (name + ".json");
  const char* update = std::getenv("TESSIVAR_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites files; "0", "true" or an empty value still compares.
  if (update && std::string_view(update) == "1") {
    testing_support::write_text(file, actual);
    return;
  }
  // A failed ASSERT returns from this function, which keeps the read below from touching a file
  // that does not exist.
  ASSERT_TRUE(fs::exists(file)) << file << " is missing; run with TESSIVAR_UPDATE_GOLDEN=1";
  EXPECT_EQ(actual, testing_support::read_text(file)) << "golden file " << file;
}

class ArgvGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ArgvGolden, MatchesTheGoldenFile) {
  const GoldenCase& c = GetParam();
  compare_with_golden(c.name, render(c.make().run()));
}

// Test names may hold only letters, digits and underscores, so "claude-seat-artifact" runs as
// claude_seat_artifact. The change is made on a copy, and the golden file keeps its dashes.
INSTANTIATE_TEST_SUITE_P(Cases, ArgvGolden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A document whose templates exercise the placeholder syntax.
constexpr std::string_view kTemplateSpec = R"({"version": 1, "providers": {"cursor": {"argv": [
  {"type": "interpolate", "template": "{{prompt}}"},
  {"type": "interpolate", "template": "{a_b}"},
  {"type": "interpolate", "template": "{}"},
  {"type": "interpolate", "template": "{x"},
  {"type": "interpolate", "template": "tail{"},
  {"type": "interpolate", "template": "{model}{effortOrHigh}-{codexExtends}"},
  {"type": "interpolate", "template": ""},
  {"type": "const", "value": ""},
  {"type": "repeat", "over": "mcpServers", "nodes": [
    {"type": "interpolate", "template": "{item}={item.url}|{item.urlJson}"}]},
  {"type": "optional", "when": "hasMcpServers", "nodes": [{"type": "const", "value": "has-servers"}]},
  {"type": "optional", "when": "artifact", "nodes": [{"type": "profilePath", "key": "codexHome"}]},
  {"type": "profilePath", "key": "grokAuthPath"}
]}}})";

// The document mixes doubled, empty and unclosed braces with real keys, empty arguments, a repeat
// and optional nodes. One golden file thus fixes how all of them come out for a single invocation.
TEST(ArgvTemplates, PlaceholderSyntaxGolden) {
  auto spec = parse_provider_spec(kTemplateSpec);
  ASSERT_TRUE(spec) << spec.error();
  Invocation i(HarnessKind::cursor, true, false);
  i.prompt = "P";
  i.model = "m1";
  // The ids arrive in reverse order, and the first url contains double quotes, the input on which
  // a raw url and a JSON form of it part ways.
  i.servers = {{"b", "http://127.0.0.1:1/\"q\""}, {"a", "http://127.0.0.1:1/a"}};
  compare_with_golden("template-expansion", render(i.run(*spec)));
}

// Each document here parses; the fault surfaces only when run() walks the nodes for an invocation.
// A mistyped key in a template is therefore not caught by parse_provider_spec.
TEST(ArgvTemplates, WalkErrors) {
  struct Case {
    std::string node;
    std::string error;
  };
  // {item} needs some enclosing repeat, while {item.url} and {item.id} need one over the servers.
  // Deny rules are plain strings, so {item.id} is refused inside their repeat as well.
  const Case cases[] = {
      {R"({"type": "interpolate", "template": "{noSuchKey}"})", "unknown interpolate key: {noSuchKey}"},
      {R"({"type": "interpolate", "template": "{item.foo}"})", "unknown interpolate key: {item.foo}"},
      {R"({"type": "interpolate", "template": "{item}"})", "interpolate {item} outside repeat"},
      {R"({"type": "interpolate", "template": "{item.url}"})", "interpolate {item.url} outside mcp repeat"},
      {R"({"type": "repeat", "over": "grokDenyRules", "nodes": [{"type": "interpolate", "template": "{item.id}"}]})",
       "interpolate {item.id} outside mcp repeat"},
      {R"({"type": "profilePath", "key": "claudeSettingsPath"})", "profile path claudeSettingsPath is empty"},
  };
  for (const Case& c : cases) {
    // The constant before the faulty node gives the walk an argument to collect first. The result
    // must still be an error and not a list cut short after "a".
    auto spec = parse_provider_spec(R"({"version": 1, "providers": {"grok": {"argv": [{"type": "const", "value": "a"}, )" +
                                    c.node + "]}}}");
    ASSERT_TRUE(spec) << spec.error();
    Invocation i(HarnessKind::grok, true, false);
    // The constructor fills this path in, so without the reset the last case would find a value.
    // Grok is used because Claude would be refused for missing settings before the walk began.
    i.overlay.claudeSettingsPath.reset();
    auto r = i.run(*spec);
    ASSERT_FALSE(r) << c.node;
    EXPECT_EQ(r.error(), c.error);
  }
  // A document without providers is valid too; the gap shows when a harness is looked up in it.
  auto empty = parse_provider_spec(R"({"version": 1, "providers": {}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Invocation(HarnessKind::devin, true, false).run(*empty).error(), "missing provider spec for devin");
}

// A prompt or model beginning with "-" is refused only by a tool whose
// argument list it would begin; Devin reads its prompt over ACP.
TEST(ArgvOptionLike, RefusedOnlyWhereTheValueBeginsAnArgument) {
  using H = HarnessKind;
  const std::string refused_prompt = "prompt must not begin with \"-\": the agent tool would read it as an option";
  const std::string refused_model = "model must not begin with \"-\": the agent tool would read it as an option";
  for (H h : {H::claude, H::codex, H::cursor, H::grok, H::opencode, H::devin}) {
    // OpenCode and Devin run on the desktop only.
    for (bool desktop : {true, false}) {
      // These pairs are refused for lack of a seat route, which would hide the answer about the
      // prompt.
      if (!desktop && (h == H::opencode || h == H::devin)) continue;
      Invocation i(h, desktop, false);
      i.prompt = "- fix the bug";
      auto r = i.run();
      std::string where = std::string(provider_key(h)) + (desktop ? " desktop" : " seat");
      if (h == H::devin) {
        EXPECT_TRUE(r) << where << ": " << r.error();
        // This is why Devin is spared: no argument in its built-in list can begin with the prompt.
        EXPECT_EQ(builtin_argv_placement(h).prompt, false);
      } else {
        EXPECT_EQ(r ? std::string("ok") : r.error(), refused_prompt) << where;
      }
    }
  }
  Invocation devin(H::devin, true, false);
  devin.model = "-m";
  EXPECT_TRUE(devin.run());
  Invocation codex(H::codex, true, false);
  // The model is trimmed before its first character is examined, so a leading space does not get
  // "-m" past the check.
  codex.model = " -m";
  EXPECT_EQ(codex.run().error(), refused_model);

  // Read from the document: a value after literal text begins no argument;
  // one after a placeholder (which may be empty) does.
  auto spec = parse_provider_spec(
      R"({"version": 1, "providers": {"grok": {"argv": [{"type": "const", "value": "grok"},)"
      R"( {"type": "interpolate", "template": "--prompt={prompt}"}, {"type": "interpolate", "template": "m:{model}"}]}}})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_FALSE(argv_placement(spec->find("grok")->argv).prompt);
  EXPECT_FALSE(argv_placement(spec->find("grok")->argv).model);
  Invocation grok(H::grok, true, false);
  grok.prompt = "-p";
  grok.model = "-m";
  auto argv = grok.run(*spec);
  ASSERT_TRUE(argv) << argv.error();
  // Index 0 is the constant "grok". The dash survives unchanged, since the text before it already
  // decides how the argument begins.
  EXPECT_EQ((*argv)[1], "--prompt=-p");
  auto leading = parse_provider_spec(
      R"({"version": 1, "providers": {"grok": {"argv": [{"type": "const", "value": "grok"},)"
      R"( {"type": "optional", "when": "hasModel", "nodes": [{"type": "interpolate", "template": "{effort}{prompt}"}]}]}}})");
  ASSERT_TRUE(leading) << leading.error();
  // Placement is judged from the document alone. {effort} may expand to nothing, which would put
  // the prompt first, and the optional node counts whether or not its condition holds for a given
  // run.
  EXPECT_TRUE(argv_placement(leading->find("grok")->argv).prompt);
}

TEST(ArgvDerivedTexts, McpConfigAndGrokRules) {
  // A repeated id keeps the first one's place and the last one's url; Codex
  // still passes one setting per server.
  Invocation i(HarnessKind::codex, true, false);
  i.servers = {{"b", "http://127.0.0.1:1/b1"}, {"a", "http://127.0.0.1:1/a"}, {"b", "http://127.0.0.1:1/b2"}};
  auto codex = i.run();
  ASSERT_TRUE(codex) << codex.error();
  // Both urls of "b" must appear, each once. Merging repeated ids, as the JSON config does, would
  // lose the first.
  EXPECT_EQ(std::count(codex->begin(), codex->end(), "mcp_servers.b.url=\"http://127.0.0.1:1/b1\""), 1);
  EXPECT_EQ(std::count(codex->begin(), codex->end(), "mcp_servers.b.url=\"http://127.0.0.1:1/b2\""), 1);
  EXPECT_EQ(mcp_config_json({{"a", "u1"}, {"b", "u2"}, {"b", "u3"}}, desktop_profile()),
            R"({"mcpServers":{"a":{"type":"http","url":"u1"},"b":{"type":"http","url":"u3"}}})");
  // The seat profile yields an empty server map even when a server is passed in.
  EXPECT_EQ(mcp_config_json({{"a", "u1"}}, seat_runner_profile()), R"({"mcpServers":{}})");

  auto rules = grok_deny_rules_for(desktop_profile(), nullptr);
  // The counts catch a rule that is added to or dropped from the profile by accident, so a
  // deliberate change has to update them here.
  EXPECT_EQ(rules.size(), 87u);
  GrokIsolationOverlay iso{"/g", "/h", "/g/auth.json", {"/p", "/p"}};
  rules = grok_deny_rules_for(desktop_profile(), &iso);
  // One denied path adds eight rules: Read, Edit, Write and Grep, each for the path itself and for
  // everything below it. 87 + 8 = 95; counting "/p" twice would give 103.
  ASSERT_EQ(rules.size(), 95u);  // a path named twice counts once
  EXPECT_EQ(std::vector<std::string>(rules.end() - 8, rules.end()),
            (std::vector<std::string>{"Read(/p)", "Edit(/p)", "Write(/p)", "Grep(/p)", "Read(/p/**)", "Edit(/p/**)",
                                      "Write(/p/**)", "Grep(/p/**)"}));
  EXPECT_EQ(grok_deny_rules_for(seat_runner_profile(), &iso).size(), 11u);
}

TEST(ArgvLimits, AnArgumentLongerThanLinuxAcceptsIsRefusedBeforeAnySpawn) {
  Invocation i(HarnessKind::codex, true, false);
  i.prompt = std::string(kMaxArgumentBytes, 'p');
  auto ok = i.run();
  ASSERT_TRUE(ok) << ok.error();
  // Codex takes the prompt as its last argument, so back() is the prompt, here exactly at the
  // limit.
  EXPECT_EQ(ok->back().size(), kMaxArgumentBytes);

  i.prompt.push_back('p');
  auto r = i.run();
  ASSERT_FALSE(r);
  // Argument positions count from zero, so the last of size() arguments is size() - 1. Only the
  // prompt's length changed, so the size from the accepted run still applies.
  EXPECT_EQ(r.error(), "the codex argument list holds an argument of 131072 bytes (argument " +
                           std::to_string(ok->size() - 1) + "); Linux accepts at most 131071 bytes in one argument");

  // A NUL byte would cut the argument short at exec: refused, not truncated.
  i.prompt = std::string("Fix the parser\0 and drop the tests", 34);
  // The prompt is built with its length, 14 + 1 + 19 = 34 bytes. Without it the string would end
  // at the NUL and there would be nothing to refuse.
  EXPECT_EQ(i.run().error(), "the codex argument list holds a NUL byte in argument " + std::to_string(ok->size() - 1) +
                                 "; a process argument cannot carry one");

  // The limit is the kernel's: one byte more and exec itself refuses.
  auto fits = proc::run(proc::Command("/bin/true", {std::string(kMaxArgumentBytes, 'a')}), std::chrono::seconds(30));
  EXPECT_TRUE(fits && fits->status.success());
  // These two calls go straight to the process layer, past the interpreter's check. The kernel
  // counts the terminating NUL as well: 131071 bytes plus one just fit, 131072 plus one do not.
  auto spawned = proc::spawn(proc::Command("/bin/true", {std::string(kMaxArgumentBytes + 1, 'a')}));
  EXPECT_FALSE(spawned);
}

TEST(ArgvGoldenFiles, EveryFileBelongsToACase) {
  // This file is written by the placeholder test and not by a golden case, so it has to be named
  // by hand.
  std::set<std::string> names = {"template-expansion"};
  for (const GoldenCase& c : golden_cases()) names.insert(c.name);
  // Looks only for files without a case; a case without a file fails in compare_with_golden.
  // Anything else placed in the directory, such as a README.md, is reported as stale too.
  for (const auto& entry : fs::directory_iterator(golden_dir()))
    EXPECT_TRUE(names.count(entry.path().stem().string())) << "stale golden file " << entry.path();
}

}  // namespace
}  // namespace argv_golden_test
