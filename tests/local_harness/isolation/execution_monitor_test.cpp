// The launch gate and the pinned executables.
#include "local_harness/isolation/execution_monitor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using execution_monitor::HarnessKind;
using local_harness::EnvList;
using testing_support::make_temp_dir;
using testing_support::write_text;

// A worktree and one program reached through a symlink, pinned and ready to launch. A test changes
// a single member and then builds a request from it.
struct GateFixture {
  fs::path dir = make_temp_dir("gate");
  fs::path bin = dir / "bin" / "codex-real";
  fs::path link = dir / "links" / "codex";
  fs::path worktree = dir / "wt" / "task";
  execution_monitor::PinnedExecutables pins;
  // The empty last argument is deliberate: approval must accept it and pass it on unchanged.
  std::vector<std::string> argv = {"codex", "exec", ""};
  EnvList caller, host;

  // The order matters: pinning resolves the link, so both the program and the link must exist
  // first.
  GateFixture() {
    write_text(bin, "#!/bin/sh\n");
    fs::create_directories(link.parent_path());
    fs::create_symlink(bin, link);
    fs::create_directories(worktree / "sub");
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(pins.pin(HarnessKind::codex, link));
  }
  // An empty path selects the default. The default program is the link and not the real file, so
  // each approval also exercises the resolution to the pinned path.
  execution_monitor::LaunchRequest request(fs::path exe = {}, fs::path cwd = {}) {
    return {exe.empty() ? link : exe, argv, cwd.empty() ? worktree : cwd, worktree, pins, caller, host,
            HarnessKind::codex};
  }
};

TEST(LaunchGate, CanonicalPinnedBinary) {
  GateFixture f;
  // Pinned through the link but stored as the real file, which is what later requests are compared
  // with.
  EXPECT_EQ(f.pins.paths.at(HarnessKind::codex), f.bin);
  EXPECT_EQ(execution_monitor::canonicalize_pinned_binary("codex").error(),
            "bare-name PATH lookup is forbidden; pin a realpath instead of codex");
  EXPECT_EQ(execution_monitor::canonicalize_pinned_binary(f.dir / "none").error(),
            "resolve binary " + (f.dir / "none").string() + ": No such file or directory (os error 2)");
  // A folder resolves without trouble, so it takes a separate check to refuse it.
  EXPECT_EQ(execution_monitor::canonicalize_pinned_binary(f.worktree).error(),
            "pinned binary is not a file: " + f.worktree.string());
  // A failed pin leaves the earlier entry.
  EXPECT_FALSE(f.pins.pin(HarnessKind::codex, f.dir / "none"));
  EXPECT_EQ(f.pins.paths.at(HarnessKind::codex), f.bin);
}

TEST(LaunchGate, ProgramArgumentsAndWorkingFolder) {
  GateFixture f;
  // The name begins with the worktree's own name, so a plain text prefix test would wrongly take
  // wt/task-sibling for something inside wt/task.
  fs::path outside = f.dir / "wt" / "task-sibling";
  fs::create_directories(outside);
  // This path lies inside the worktree as written but resolves to the sibling, so containment has
  // to be judged on the resolved path.
  fs::create_symlink(outside, f.worktree / "escape");
  fs::path other = f.dir / "bin" / "other";
  write_text(other, "");

  auto approved = execution_monitor::approve_launch(f.request());
  ASSERT_TRUE(approved) << approved.error();
  // The request named the link, while the approval carries the resolved file to run.
  EXPECT_EQ(approved->executable, f.bin);
  EXPECT_EQ(approved->argv, f.argv);
  EXPECT_EQ(approved->cwd, f.worktree);
  EXPECT_TRUE(approved->own_process_group);
  EXPECT_TRUE(approved->env.empty());
  // A ".." is no reason to refuse by itself; what counts is that the resolved folder is still
  // inside the worktree.
  EXPECT_TRUE(execution_monitor::approve_launch(f.request({}, f.worktree / "sub" / ".." / "sub")));

  struct Case {
    // Null when the row differs only in its program or working folder.
    std::function<void(GateFixture&)> change;
    fs::path exe, cwd;
    std::string error;
  };
  // Each row breaks one rule of an otherwise valid request. The NUL row gives its length, 3,
  // because a string built from the bare literal would stop after "a". The last two rows expect
  // the same message, since the link is reported by its resolved target.
  std::vector<Case> cases = {
      {[](GateFixture& g) { g.argv.clear(); }, {}, {}, "argv must be a non-empty array, never a shell string"},
      {[](GateFixture& g) { g.argv[2] = std::string("a\0b", 3); }, {}, {}, "argv[2] contains NUL"},
      {nullptr, "codex", {}, "bare-name PATH lookup is forbidden; pin a realpath instead of codex"},
      {[](GateFixture& g) { g.pins.paths.clear(); }, {}, {}, "no pinned realpath for codex"},
      {nullptr, other, {}, "binary is not in the pinned realpath set for codex: requested " + other.string() +
                               " pinned " + f.bin.string()},
      {nullptr, {}, f.worktree / "gone", "resolve cwd " + (f.worktree / "gone").string() +
                                             ": No such file or directory (os error 2)"},
      {nullptr, {}, outside, "cwd escapes the task worktree root: " + outside.string() + " vs " + f.worktree.string()},
      {nullptr, {}, f.worktree / "escape",
       "cwd escapes the task worktree root: " + outside.string() + " vs " + f.worktree.string()},
  };
  for (const auto& c : cases) {
    // A fresh fixture has its own temporary folder, but the expected messages name the paths in f,
    // so those paths and pins are copied over.
    GateFixture g;
    g.dir = f.dir;
    g.bin = f.bin;
    g.link = f.link;
    g.worktree = f.worktree;
    g.pins = f.pins;
    // Must run after the copying, otherwise the row that clears the pins would have them filled in
    // again.
    if (c.change) c.change(g);
    auto result = execution_monitor::approve_launch(g.request(c.exe, c.cwd));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(LaunchGate, EnvironmentRules) {
  GateFixture f;
  struct Case {
    EnvList caller, host;
    std::string error;  // empty: approved
  };
  // For caller keys the denied check comes before the allowlist, so PATH gets the denied message
  // and FOO the allowlist one. Denied names match in any letter case, whereas the allowlist is
  // exact and refuses "ci". A repeated caller key is refused even when both values are equal.
  std::vector<Case> cases = {
      {{{"NODE_ENV", "a"}, {"NODE_ENV", "a"}}, {}, "duplicate caller env key NODE_ENV"},
      {{{"node_options", "x"}}, {}, "caller must not supply credential or denied environment node_options"},
      {{{"GitHub_Token", "x"}}, {}, "caller must not supply credential or denied environment GitHub_Token"},
      {{{"XDG_RUNTIME_DIR", "x"}}, {}, "caller must not supply credential or denied environment XDG_RUNTIME_DIR"},
      {{{"GROK_MODEL", "x"}}, {}, "caller must not supply credential or denied environment GROK_MODEL"},
      {{{"OPENCODE_CONFIG", "x"}}, {}, "caller must not supply credential or denied environment OPENCODE_CONFIG"},
      {{{"PATH", "/x"}}, {}, "caller must not supply credential or denied environment PATH"},
      {{{"FOO", "x"}}, {}, "caller env key FOO is not on the allowlist"},
      {{{"ci", "1"}}, {}, "caller env key ci is not on the allowlist"},
      {{{"CI", "1\n"}}, {}, "caller env CI contains NUL or newline"},
      {{{"CI", std::string("1\0", 2)}}, {}, "caller env CI contains NUL or newline"},
      {{}, {{"AWS_REGION", "eu"}}, "host-injected environment includes a denied key AWS_REGION"},
      {{}, {{"MY_API_KEY", "k"}}, "host-injected environment includes a denied key MY_API_KEY"},
      {{}, {{"API_KEY", "k"}}, "host-injected environment includes a denied key API_KEY"},
      {{}, {{"npm_token", "k"}}, "host-injected environment includes a denied key npm_token"},
      {{}, {{"ld_preload", "k"}}, "host-injected environment includes a denied key ld_preload"},
      {{}, {{"HOME", "/h\r"}}, "host env HOME contains NUL or newline"},
      {{}, {{"APIKEY", "k"}, {"AWS", "k"}, {"", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Both lists are replaced for each row, so nothing carries over from the one before.
    f.caller = c.caller;
    f.host = c.host;
    auto result = execution_monitor::approve_launch(f.request());
    if (c.error.empty()) EXPECT_TRUE(result) << result.error();
    else EXPECT_EQ(result.error(), c.error);
  }

  // Host over caller, a repeated host key replaces, sorted by key bytes.
  f.caller = {{"NODE_ENV", "caller"}, {"CI", "0"}};
  // HOME appears twice and the later /h2 wins, unlike a repeated caller key, which is refused.
  f.host = {{"http_proxy", "b"}, {"HOME", "/h1"}, {"NODE_ENV", "host"}, {"HTTP_PROXY", "a"}, {"HOME", "/h2"}};
  auto approved = execution_monitor::approve_launch(f.request());
  ASSERT_TRUE(approved) << approved.error();
  // Byte order puts capitals before small letters, so http_proxy comes last. It stays a separate
  // entry from HTTP_PROXY because merging compares keys exactly.
  EXPECT_EQ(approved->env, (EnvList{{"CI", "0"}, {"HOME", "/h2"}, {"HTTP_PROXY", "a"}, {"NODE_ENV", "host"},
                                    {"http_proxy", "b"}}));
}

TEST(LaunchGate, DeniedKeys) {
  // Matching ignores case, as Ld_library_path and aws_secret_access_key show. "mytokens" is denied
  // because "token" may stand anywhere in the name.
  for (const char* key : {"DYLD_INSERT_LIBRARIES", "LD_PRELOAD", "Ld_library_path", "PYTHONPATH", "PERL5LIB",
                          "aws_secret_access_key", "ENV", "NODE_OPTIONS", "BASH_ENV", "SHELLOPTS", "SSH_AUTH_SOCK",
                          "GIT_SSH_COMMAND", "api_key", "OPENAI_API_KEY", "GH_TOKEN", "mytokens"})
    EXPECT_TRUE(execution_monitor::env_key_denied(key)) << key;
  // Near misses that must pass: APIKEY lacks the underscore, AWS has nothing after it, and
  // ENVIRONMENT merely starts with the denied ENV. PATH passes here although a caller may not
  // supply it, so the caller rules are stricter than this check.
  for (const char* key : {"", "APIKEY", "AWS", "ENVIRONMENT", "TOKE", "PATH", "HOME", "GIT_SSH"})
    EXPECT_FALSE(execution_monitor::env_key_denied(key)) << key;
}

TEST(LaunchGate, PinHarnessExecutable) {
  fs::path dir = make_temp_dir("tools");
  write_text(dir / "real" / "cursor-agent-1.2", "");
  fs::create_directories(dir / "bin");
  // The link and its target sit in different folders and have different names, so the checks below
  // can tell which of the two was returned.
  fs::create_symlink(dir / "real" / "cursor-agent-1.2", dir / "bin" / "cursor-agent");
  std::vector<std::string> asked;
  // Records each name it is asked for and returns the path under bin unresolved, leaving the
  // resolution to the function under test.
  auto resolver = [&](std::string_view name) {
    asked.emplace_back(name);
    return local_harness::CommandInvocationResolution{dir / "bin" / name, false};
  };
  auto pinned = local_harness::pin_harness_executable(HarnessKind::cursor, local_harness::LocalHarnessKind::Cursor,
                                                      resolver);
  ASSERT_TRUE(pinned) << pinned.error();
  // One lookup only, and under the command name cursor-agent rather than the kind's name.
  EXPECT_EQ(asked, std::vector<std::string>{"cursor-agent"});
  EXPECT_EQ(pinned->executable, dir / "real" / "cursor-agent-1.2");
  // The folder is the one where the command was found, taken before the link is resolved; the
  // executable above comes from after.
  EXPECT_EQ(pinned->executable_dir, dir / "bin");
  EXPECT_EQ(pinned->pins.paths.size(), 1u);
  EXPECT_EQ(pinned->pins.paths.at(HarnessKind::cursor), pinned->executable);

  auto none = [](std::string_view) { return local_harness::CommandInvocationResolution{}; };
  EXPECT_EQ(local_harness::pin_harness_executable(HarnessKind::devin, local_harness::LocalHarnessKind::Devin, none)
                .error(),
            "no executable for devin");
  // Hands back the name without any folder, so there is no parent directory to report and pinning
  // stops there.
  auto bare = [](std::string_view name) { return local_harness::CommandInvocationResolution{fs::path(name), false}; };
  EXPECT_EQ(local_harness::pin_harness_executable(HarnessKind::grok, local_harness::LocalHarnessKind::Grok, bare)
                .error(),
            "no executable directory for grok");
  // A dangling link: the resolver returns a path with a folder, but it cannot be resolved to a
  // real file.
  fs::create_symlink(dir / "nowhere", dir / "bin" / "claude");
  EXPECT_EQ(local_harness::pin_harness_executable(HarnessKind::claude, local_harness::LocalHarnessKind::Claude,
                                                  resolver)
                .error(),
            "no realpath for claude: No such file or directory (os error 2)");
  // The real resolution: a program on PATH.
  write_text(dir / "path" / "codex", "");
  ::chmod((dir / "path" / "codex").c_str(), 0755);
  // Copied into a string at once, because the pointer from getenv may become invalid when setenv
  // changes the variable.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "path").c_str(), 1);
  // No resolver is passed, so the default one runs and has to find codex through the PATH set just
  // above.
  auto found = local_harness::pin_harness_executable(HarnessKind::codex, local_harness::LocalHarnessKind::Codex);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH has already been put back at this point; asserting earlier could leave the test with the
  // changed value still in force.
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->executable, dir / "path" / "codex");
}

}  // namespace
