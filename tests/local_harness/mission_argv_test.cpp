/*
 * Checks the steps that turn a mission into a child process: the task id, the private schema file
 * of a planning turn, the schema text for Claude, the argument list, the search path and the final
 * command. The steps are tested apart, but they share one convention: an argument list starts with
 * the program name, which is dropped before the arguments reach the program that is actually run.
 * Refusals are compared by their exact text, so rewording a message breaks these tests. File tests
 * work in temporary folders, and the one test that changes PATH puts it back.
 */
#include "local_harness/runtime/mission_argv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/json.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_harness;
using namespace testing_support;

// The member order, "type" before "properties", is part of the expected text in the tests below,
// so it must not be changed alone.
json::Value schema_object() {
  return json::obj({{"type", "object"}, {"properties", json::obj({{"plan", json::obj({{"type", "string"}})}})}});
}

// A capability that passes every check, provided that its harness equals the one handed to the
// call. Tests for Codex must therefore name Codex in both places.
SealedPlanningCapability planning(LocalHarnessKind harness = LocalHarnessKind::Claude) {
  return SealedPlanningCapability{"route-17", harness, "planning"};
}

TEST(TaskId, FileNameComponentsOnly) {
  EXPECT_TRUE(validate_task_id("task-7f3a_B9"));
  EXPECT_TRUE(validate_task_id(std::string(128, 'a')));
  // The length limit is 128, so 129 letters fail. A dot is refused too, since the id becomes a
  // file name such as "task-1.json", and the last entry is a letter outside ASCII.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("../x"), std::string("a.json"),
                          std::string("a b"), std::string("t\xc3\xa9")})
    EXPECT_EQ(validate_task_id(bad).error(), "task id must contain only ASCII letters, numbers, '-' or '_'") << bad;
}

TEST(PlanningSchemaFile, RefusalsInOrderOfPrecedence) {
  fs::path app = make_temp_dir("app");
  std::optional<json::Value> schema = schema_object();
  std::optional<json::Value> array = json::arr({1});
  struct Case {
    // A pointer lets the rows share the two schemas declared above, which must outlive the table.
    const std::optional<json::Value>* schema;
    std::optional<SealedPlanningCapability> cap;
    bool read_only;
    std::string error;
  };
  const std::string long_route(129, 'r');
  // Most rows break several rules at once and expect only the message of the first. The order is:
  // capability present, role, harness, route id, read-only turn, schema is an object. A blank
  // route id is as unusable as an overlong one.
  const Case cases[] = {
      {&schema, std::nullopt, false, "structured planning output requires a controller-sealed planning capability"},
      // A wrong role wins over a wrong harness, a bad route id and an artifact turn.
      {&schema, SealedPlanningCapability{long_route, LocalHarnessKind::Codex, "execution"}, false,
       "sealed capability authorizes the execution role, not planning"},
      {&schema, SealedPlanningCapability{long_route, LocalHarnessKind::Codex, "planning"}, false,
       "sealed planning capability does not match the harness being spawned"},
      {&schema, SealedPlanningCapability{long_route, LocalHarnessKind::Claude, "planning"}, false,
       "sealed planning capability has no usable route id"},
      {&schema, SealedPlanningCapability{" \t", LocalHarnessKind::Claude, "planning"}, true,
       "sealed planning capability has no usable route id"},
      {&schema, planning(), false, "structured planning output is only supported for read-only planning turns"},
      {&array, planning(), true, "structured planning output schema must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = prepare_planning_output_schema_file(app, "task-1", LocalHarnessKind::Claude, c.read_only, *c.schema, c.cap);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without a schema there is nothing to authorize: the call succeeds with an empty result,
  // although the capability is missing and the turn is not read-only. The folder check after it
  // also shows that none of the refusals above created anything.
  auto none = prepare_planning_output_schema_file(app, "task-1", LocalHarnessKind::Claude, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(app / "planning-output-schemas"));
  // Everything but the id is valid here. The id is joined to the folder to name the file, so
  // "../x" would otherwise lead out of it.
  EXPECT_EQ(prepare_planning_output_schema_file(app, "../x", LocalHarnessKind::Claude, true, schema, planning()).error(),
            "task id must contain only ASCII letters, numbers, '-' or '_'");
}

TEST(PlanningSchemaFile, PrivateCompactAndBoundedAtTheLimit) {
  fs::path app = make_temp_dir("app");
  // {"d":"…"} is 8 bytes around the text.
  std::optional<json::Value> at_limit = json::obj({{"d", std::string(262144 - 8, 'x')}});
  auto file = prepare_planning_output_schema_file(app, "task-1", LocalHarnessKind::Codex, true, at_limit,
                                                  planning(LocalHarnessKind::Codex));
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(*file);
  EXPECT_EQ(**file, app / "planning-output-schemas" / "task-1.json");
  // The limit is inclusive: 8 bytes of JSON around 262,136 characters make exactly 262,144.
  EXPECT_EQ(fs::file_size(**file), 262144u);
  EXPECT_EQ(file_mode(app / "planning-output-schemas"), 0700u);
  EXPECT_EQ(file_mode(**file), 0600u);

  // One character more gives 262,145 bytes, the smallest size that must be refused.
  std::optional<json::Value> over = json::obj({{"d", std::string(262144 - 7, 'x')}});
  EXPECT_EQ(prepare_planning_output_schema_file(app, "task-1", LocalHarnessKind::Codex, true, over,
                                                planning(LocalHarnessKind::Codex))
                .error(),
            "structured planning output schema exceeds the 262144-byte limit");

  // A second spawn of the task overwrites the file, in compact form and in
  // the schema's own member order.
  fs::permissions(app / "planning-output-schemas", fs::perms::all);
  std::optional<json::Value> schema = schema_object();
  file = prepare_planning_output_schema_file(app, "task-1", LocalHarnessKind::Codex, true, schema,
                                             planning(LocalHarnessKind::Codex));
  ASSERT_TRUE(file) << file.error();
  // The earlier content was 262,144 bytes long. Exact equality proves that the old text was
  // replaced and no tail of it is left.
  EXPECT_EQ(read_text(**file), R"({"type":"object","properties":{"plan":{"type":"string"}}})");
  // The folder was opened to everyone just before this call, so the mode is applied again to an
  // existing folder, not only when it is created.
  EXPECT_EQ(file_mode(app / "planning-output-schemas"), 0700u);
}

TEST(PlanningSchemaFile, LinksAreRefused) {
  std::optional<json::Value> schema = schema_object();
  fs::path elsewhere = make_temp_dir("elsewhere");

  fs::path app = make_temp_dir("app");
  fs::create_directory_symlink(elsewhere, app / "planning-output-schemas");
  EXPECT_EQ(prepare_planning_output_schema_file(app, "t", LocalHarnessKind::Claude, true, schema, planning()).error(),
            "planning output schema directory cannot be a symlink");

  fs::path app2 = make_temp_dir("app2");
  fs::create_directories(app2 / "planning-output-schemas");
  // The link points at a file with known content. The final check on "keep" shows that the refusal
  // comes before any write through the link.
  write_text(elsewhere / "victim", "keep");
  fs::create_symlink(elsewhere / "victim", app2 / "planning-output-schemas" / "t.json");
  EXPECT_EQ(prepare_planning_output_schema_file(app2, "t", LocalHarnessKind::Claude, true, schema, planning()).error(),
            "planning output schema file cannot be a symlink");
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep");
}

TEST(ClaudeNativeSchema, DropsTopLevelSchemaMember) {
  // Only the outermost "$schema" goes; the one nested under "a" is ordinary data and stays.
  // Removal changes the order: "required" was last and moves to the front, where "$schema" stood.
  auto parsed = json::parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
                               "properties": {"a": {"$schema": "kept"}}, "required": ["a"]})");
  ASSERT_TRUE(parsed);
  // The last member takes the removed member's place.
  EXPECT_EQ(*claude_native_output_schema_json(*parsed),
            R"({"required":["a"],"type":"object","properties":{"a":{"$schema":"kept"}}})");
  // With no "$schema" to remove, the text equals the plain dump, order included.
  EXPECT_EQ(*claude_native_output_schema_json(schema_object()), schema_object().dump());
  EXPECT_EQ(claude_native_output_schema_json(json::arr({})).error(),
            "structured planning output schema must be a JSON object");
}

struct MissionArgv : testing::Test {
  fs::path app = test_home() / ".local/share/com.tessivar.desktop";
  std::string worktree = (app / "managed-worktrees/acme/task-1").string();
  // request() reads this list when it is called, so a test must fill it beforehand.
  std::vector<LocalMcpEndpoint> endpoints;
  // Leaves the harness for the test to choose. The settings path lies under the app data folder,
  // which the Claude turn requires; the last check of the planning test moves it out to get a
  // refusal.
  DesktopMissionArgvRequest request() {
    DesktopMissionArgvRequest r;
    r.prompt = "Plan the date parser fix.";
    r.user_home = test_home().string();
    r.app_data_root = app.string();
    r.worktree = worktree;
    r.task_id = "task-1";
    r.claude_settings_path = (app / "claude-guardrails/task-1/settings.json").string();
    r.mcp_endpoints = endpoints;
    return r;
  }
};

TEST_F(MissionArgv, EveryKindMapsByNameToItsTool) {
  const std::pair<LocalHarnessKind, std::string> programs[] = {
      {LocalHarnessKind::Codex, "codex"}, {LocalHarnessKind::Claude, "claude"}, {LocalHarnessKind::Grok, "grok"},
      {LocalHarnessKind::Cursor, "cursor-agent"}, {LocalHarnessKind::Devin, "devin"},
      {LocalHarnessKind::OpenCode, "opencode"}};
  for (const auto& [kind, program] : programs) {
    DesktopMissionArgvRequest r = request();
    r.harness = kind;
    // Both overlays are set for every kind, so this also shows that a tool accepts a request
    // carrying another tool's overlay.
    r.grok_isolation = execution_spec::GrokIsolationOverlay{"/g", "/h", "/g/auth.json", {}};
    r.opencode_isolation = opencode_isolation_overlay("/o/home", "/o/home/auth.json", "anthropic", "anthropic/m");
    // The model given to OpenCode is the same one sealed in its overlay; the other kinds run
    // without a model.
    r.model = kind == LocalHarnessKind::OpenCode ? std::optional<std::string_view>("anthropic/m") : std::nullopt;
    auto argv = interpret_desktop_mission_argv(r);
    ASSERT_TRUE(argv) << program << ": " << argv.error();
    EXPECT_EQ(argv->front(), program);
  }
}

TEST_F(MissionArgv, PlanningTurnCarriesSchemaAndLeadTurnServers) {
  // Deliberately not in alphabetical order. The server configuration expected below lists "docs"
  // first, so its order does not follow this list.
  endpoints = {{"tessivar_mission", "http://127.0.0.1:4000/mcp/m"}, {"docs", "http://127.0.0.1:4000/mcp/d"}};
  DesktopMissionArgvRequest r = request();
  r.harness = LocalHarnessKind::Claude;
  r.verify = true;
  std::string native = *claude_native_output_schema_json(schema_object());
  r.output_schema_json = native;
  auto argv = interpret_desktop_mission_argv(r);
  ASSERT_TRUE(argv) << argv.error();
  // Gives the argument behind a flag. A flag that is missing or stands last yields "(absent)", so
  // the test reports a mismatch and does not read past the end.
  auto after = [&](std::string_view flag) {
    auto it = std::find(argv->begin(), argv->end(), flag);
    return it == argv->end() || it + 1 == argv->end() ? std::string("(absent)") : *(it + 1);
  };
  EXPECT_EQ(after("--json-schema"), native);
  EXPECT_EQ(after("--tools"), "Read,Glob,Grep");
  // Both servers are configured, but only the mission server's tools are allowed in advance.
  EXPECT_EQ(after("--allowedTools"), "mcp__tessivar_mission");
  EXPECT_EQ(after("--mcp-config"), R"({"mcpServers":{"docs":{"type":"http","url":"http://127.0.0.1:4000/mcp/d"},)"
                                   R"("tessivar_mission":{"type":"http","url":"http://127.0.0.1:4000/mcp/m"}}})");

  // The interpreter's refusals come back unchanged.
  r.prompt = "-p";
  EXPECT_EQ(interpret_desktop_mission_argv(r).error(),
            "prompt must not begin with \"-\": the agent tool would read it as an option");
  // The prompt has to be valid again before the settings path is broken, so that each refusal has
  // a single cause.
  r.prompt = "ok";
  r.claude_settings_path = (test_home() / "settings.json").string();
  EXPECT_EQ(interpret_desktop_mission_argv(r).error(), "Claude execution requires host-owned settings");
}

TEST(SpecCliArgs, DropsTheProgramName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*spec_cli_args(V{"codex", "exec", "-c"}), (V{"exec", "-c"}));
  // An empty program name still counts as present and is dropped like any other. Only an empty
  // list, or a first entry that looks like an option, is refused.
  EXPECT_EQ(*spec_cli_args(V{"", "a"}), V{"a"});
  EXPECT_EQ(spec_cli_args(V{}).error(), "provider spec produced an empty argv");
  EXPECT_EQ(spec_cli_args(V{"-p", "x"}).error(), "provider spec argv is missing the program name");
}

TEST(PathWithDirsFirst, GivenFoldersFirstWithoutRepeats) {
  std::vector<fs::path> usr_bin = {"/usr/bin"};
  // Both copies of "/usr/bin" in the old path are removed because the folder is already in front,
  // which leaves "/bin".
  EXPECT_EQ(path_with_dirs_first_in(usr_bin, "/usr/bin:/bin:/usr/bin"), "/usr/bin:/bin");
  // A trailing slash does not make a different folder, so "/usr/bin/" counts as a repeat.
  EXPECT_EQ(path_with_dirs_first_in(usr_bin, "/usr/bin/:/bin"), "/usr/bin:/bin");
  std::vector<fs::path> twice = {"/opt/node/bin", "/opt/node/bin", "/shims"};
  // Repeats are removed only from the old path; the given folders are kept as they are, even
  // twice. With no old path the result has no trailing colon, which would stand for the current
  // folder.
  EXPECT_EQ(path_with_dirs_first_in(twice, std::nullopt), "/opt/node/bin:/opt/node/bin:/shims");
  // Entries that resolve inside the child's working folder are left out, and
  // so is a folder that a search path cannot express.
  std::vector<fs::path> odd = {"", "/shims", "/odd:dir", ""};
  // Of the given folders only "/shims" is left. From the old path the two empty entries, "." and
  // the relative "node_modules/.bin" go, while "/bin" and "/sbin" keep their order.
  EXPECT_EQ(path_with_dirs_first_in(odd, ":/bin::.:node_modules/.bin:/sbin"), "/shims:/bin:/sbin");

  // The value is copied into a string before PATH is set, because setenv may invalidate the
  // pointer that getenv returned.
  const char* saved = std::getenv("PATH");
  std::string restore = saved ? saved : "";
  ::setenv("PATH", "/usr/local/bin:/usr/bin", 1);
  EXPECT_EQ(path_with_dirs_first(usr_bin), "/usr/bin:/usr/local/bin");
  if (saved) ::setenv("PATH", restore.c_str(), 1); else ::unsetenv("PATH");
}

TEST(StdCommandFromApproved, ApprovedEnvironmentOnlyAndStandardInputByTool) {
  fs::path cwd = make_temp_dir("worktree");
  // The first entry is only a name; the program that runs is the separate path "/usr/bin/env". Its
  // "-0" option ends each printed variable with a zero byte, which the split below relies on.
  std::vector<std::string> argv = {"env-tool", "-0"};
  proc::Env env = {{"FORCE_COLOR", "3"}, {"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"},
                   {"COLORTERM", "truecolor"}, {"TESSIVAR_TASK_ID", "task-1"}};
  auto cmd = std_command_from_approved("/usr/bin/env", argv, cwd, env, true, LocalHarnessKind::Codex, std::nullopt);
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->in, proc::Stdio::Null);
  EXPECT_TRUE(cmd->own_process_group);

  auto out = proc::run(*cmd, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->err;
  std::vector<std::string> seen;
  for (std::string_view entry : text::split(out->out, '\0'))
    if (!entry.empty()) seen.emplace_back(entry);
  // The child prints exactly what it was given. FORCE_COLOR and COLORTERM are removed, TERM
  // becomes "dumb" and moves up to first place, and NO_COLOR and CI are added at the end. Anything
  // inherited from the test process would show up as an extra entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin", "TESSIVAR_TASK_ID=task-1", "NO_COLOR=1",
                                            "CI=1"}));

  for (LocalHarnessKind kind : {LocalHarnessKind::Claude, LocalHarnessKind::Grok, LocalHarnessKind::Cursor,
                                LocalHarnessKind::Devin})
    EXPECT_EQ(std_command_from_approved("/usr/bin/env", argv, cwd, env, true, kind, std::nullopt)->in, proc::Stdio::Pipe);
  // OpenCode gets no standard input, like Codex above; the four kinds in the loop get a pipe.
  EXPECT_EQ(std_command_from_approved("/usr/bin/env", argv, cwd, env, true, LocalHarnessKind::OpenCode, std::nullopt)->in,
            proc::Stdio::Null);

  // Under a sandbox profile the launcher runs the pinned program.
  auto sandboxed = std_command_from_approved("/usr/bin/env", argv, cwd, env, false, LocalHarnessKind::OpenCode,
                                             SandboxLaunch{"/bin/echo", "/p/profile.sb"});
  ASSERT_TRUE(sandboxed);
  EXPECT_FALSE(sandboxed->own_process_group);
  auto echoed = proc::run(*sandboxed, std::chrono::seconds(30));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "-f /p/profile.sb /usr/bin/env -0\n");

  // Refused with the same message as in spec_cli_args, so a list that lacks its program name does
  // not lose a real option.
  EXPECT_EQ(std_command_from_approved("/usr/bin/env", std::vector<std::string>{"--x"}, cwd, env, true,
                                      LocalHarnessKind::Codex, std::nullopt)
                .error(),
            "provider spec argv is missing the program name");
}

}  // namespace
