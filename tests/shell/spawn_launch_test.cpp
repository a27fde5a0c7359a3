// spawn_command through the headless bridge, past admission: a prepared task
// of a real repository (a local bare origin reached as
// https://github.com/acme/web.git through an insteadOf rule of the test HOME),
// agent tools that are copies of the fixture tool first on PATH, probed as a
// signed-in account, and the process they run: its events, its task record,
// and what it reports about its own start (arguments, folder, environment,
// process group).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "brokers/verification_env_fixtures.hpp"
#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "support/fixture_tool.hpp"
#include "support/desktop_program.hpp"
#include "support/headless_session.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::FixtureTool;
using testing_support::HeadlessSession;
using testing_support::ok_of;
using testing_support::read_text;
using testing_support::write_text;

const std::string kDigest(64, 'd');
const std::string kPrompt = "Fix the failing date parser test and keep the public API unchanged.";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
std::string run(const std::string& line) {
  auto r = testing_support::sh(line + " 2>&1");
  EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
  return std::string(text::trim(r.out));
}

// A scenario answering by the tool's arguments: `cases` is the body of a
// shell `case "$*" in ... esac`.
std::string by_args(const std::string& cases) { return "case \"$*\" in\n" + cases + "\nesac\n"; }

// What a run writes about itself beside the tool: its pid and process group.
const std::string kReportSelf =
    "printf '%s %s\\n' $$ \"$(ps -o pgid= -p $$ | tr -d ' ')\" > \"$dir/$name.self\"\n";

const std::string kClaudeStatus =
    R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"})";

// Claude signed in; a task run reports itself, writes a line on each stream,
// echoes one input line and exits 3.
std::string claude_scenario() {
  return by_args("--version) echo 2.1.328 ;;\n-p*) " + kReportSelf +
                 " echo 'out one'; echo 'err one' >&2; read -r line; echo \"got $line\"; exit 3 ;;\n"
                 "*) echo '" + kClaudeStatus + "' ;;");
}

// The Codex app server answering the handshake, then the account.
std::string codex_scenario() {
  const std::string account = R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})";
  return by_args(
      "--version) echo 'codex-cli 0.169.0' ;;\n"
      "*app-server*) read -r l; printf '%s\\n' '{\"id\":1,\"result\":{}}'; read -r l; read -r l; "
      "printf '%s\\n' '{\"id\":2,\"result\":" + account + "}' ;;\n"
      "*login\\ status*) exit 0 ;;\n"
      "*\\ exec\\ *) " + kReportSelf + " if read -r l; then echo \"input $l\"; else echo 'input at end'; fi ;;");
}

json::Value seal(local_harness::LocalHarnessKind kind, std::string_view provider, std::string_view source,
                 std::string_view label) {
  auto profile = local_harness::qualified_account_profile(kind, source, "a@b.c", std::string(label));
  return json::obj({{"version", 1},
                    {"provider", provider},
                    {"profile_id", *profile->profile_id},
                    {"subscription_label", label},
                    {"source", source},
                    {"policy", "fail_closed"}});
}

// Devin: the version and model probes, and under "acp" an ACP peer that first
// checks its network (a direct connect to `listener_port`, then a CONNECT
// through HTTPS_PROXY to a host off the allowlist) and writes what it saw,
// its arguments and environment to files in its working folder.
std::string devin_scenario(uint16_t listener_port) {
  std::string s = R"SH(case "$*" in
--version) echo 'devin 2026.5' ;;
models*) echo '{"families":[{"variants":[{"model_uid":"swe-2-high"}]}]}' ;;
acp)
  { printf 'argv'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; env | LC_ALL=C sort; } > devin-run.txt
  perl -MIO::Socket::INET -e '
    alarm 20;
    my $d = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 5);
    print $d ? "direct connected\n" : "direct failed\n";
    my ($h, $p) = $ENV{HTTPS_PROXY} =~ m{//([^:/]+):(\d+)};
    my $s = IO::Socket::INET->new(PeerAddr => $h, PeerPort => $p, Timeout => 5) or die "proxy: $!\n";
    print $s "CONNECT blocked.example:443 HTTP/1.1\r\nHost: blocked.example:443\r\n\r\n";
    my $r = ""; while (sysread($s, my $b, 4096)) { $r .= $b }
    my ($first) = split /\r\n/, $r; print length($r), " ", $first, "\n";' @PORT@ > egress.txt 2>&1
  reply() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$1"; }
  while IFS= read -r line; do
    printf '%s\n' "$line" >> acp-received.log
    id=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\([0-9]*\),.*/\1/p')
    case "$line" in
    *'"method":"initialize"'*) reply '{"protocolVersion":1}' ;;
    *'"method":"authenticate"'*) reply '{}' ;;
    *'"method":"session/new"'*) reply '{"sessionId":"s","modes":{"currentModeId":"default"}}' ;;
    *'"configId":"model"'*) reply '{"configOptions":[{"id":"model","currentValue":"swe-2-high"}]}' ;;
    *'"method":"session/set_mode"'*)
      echo '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"bypass"}}}'
      reply '{}' ;;
    *'"method":"session/prompt"'*) echo working >&2; reply '{"stopReason":"end_turn"}' ;;
    esac
  done ;;
esac
)SH";
  s.replace(s.find("@PORT@"), 6, std::to_string(listener_port));
  return s;
}

// The loopback TCP ports the process listens on.
std::set<uint16_t> listening_ports(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode))
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// A loopback listener nobody accepts on: a connect reaches it unless the
// network is cut.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listener";
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Whether the sandbox launcher can confine here; else why not.
std::optional<std::string> cannot_confine_here() {
  auto out = proc::run(proc::Command(std::string(TESSIVAR_BINARY_DIR) + "/tessivar-sandbox", {"--probe"}),
                       std::chrono::seconds(60));
  if (!out || !out->status.success()) return "tessivar-sandbox --probe did not run";
  auto probe = json::parse(out->out);
  auto flag = [&](std::string_view key) {
    const json::Value* v = probe && probe->is_object() ? probe->find(key) : nullptr;
    return v && v->is_bool() && v->as_bool();
  };
  if (!flag("bwrap")) return "bubblewrap cannot run here (scripts/install-deps installs it): " + out->out;
  if (!flag("user_namespaces")) return "user namespaces are not available here: " + out->out;
  return std::nullopt;
}

// A shell function, `paused_check PID…`, that prints "PID paused" for each
// pid that is stopped or in a frozen cgroup, else "PID runs". Shell built-ins
// only: host git runs it before each of its commands, and on a loaded machine
// every process started costs.
std::string paused_check_function() {
  // Where cgroup v2 is mounted; empty without it.
  const fs::path mount = testing_support::cgroup_folder("0::/\n");
  return "paused_check_mount=" + q(mount) + "\n" + R"sh(paused_check() {
  for pid in "$@"; do
    state=runs stat= cg=
    { read -r stat < "/proc/$pid/stat"; } 2>/dev/null
    rest=${stat##*") "}
    [ "${rest%% *}" = T ] && state=paused
    { while IFS= read -r line; do case $line in 0::*) cg=${line#0::} ;; esac; done < "/proc/$pid/cgroup"; } 2>/dev/null
    if [ -n "$cg" ] && [ -n "$paused_check_mount" ]; then
      { while IFS= read -r line; do [ "$line" = 'frozen 1' ] && state=paused; done < "$paused_check_mount$cg/cgroup.events"; } 2>/dev/null
    fi
    echo "$pid $state"
  done
}
)sh";
}

// A bounded wait of the test, stretched as the test support stretches waits.
std::chrono::seconds stretched(std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(testing_support::scaled_wait(limit));
}

json::Value binding(uint64_t fence = 5) { return json::arr({1, "attempt-1", "plan-1", kDigest, fence}); }

class SpawnLaunch : public testing::Test {
 protected:
  void SetUp() override {
    run("git init -q --bare -b main " + q(remote));
    write_text(testing_support::test_home() / ".gitconfig",
               "[url \"" + remote.string() + "\"]\n\tinsteadOf = https://github.com/acme/web.git\n");
    run("git init -q -b main " + q(repo) + " && cd " + q(repo) +
        " && git config user.email t@example.invalid && git config user.name T && printf 'one\\n' > file.txt"
        " && git add file.txt && git commit -q -m first && git remote add origin https://github.com/acme/web.git"
        " && git push -q origin main && git fetch -q origin");
    start_session();
    auto remembered = session->call("remember_repo_root",
                                    json::obj({{"repoFullName", "acme/web"}, {"localPath", repo.string()}}));
    ASSERT_TRUE(remembered.find("ok")) << error_of(remembered);
  }

  // The program with this test's own runtime folder, so that its private
  // temporary folders (Devin's, say) are not shared with concurrent tests.
  void start_session() {
    const fs::path runtime = testing_support::test_home() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{
        "PATH=" + bin.string() + ":/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.string(), "NODE_ENV=from-parent",
        "FORCE_COLOR=3", "API_TOKEN=s3cr3t"});
  }

  // prepare_worktree for the task; answers its record.
  json::Value prepare(const std::string& task_id, std::optional<json::Value> with_binding = binding()) {
    json::Value in = json::obj({{"repo_full_name", "acme/web"}, {"task_id", task_id}, {"execution_mode", "artifact"}});
    if (with_binding) in.set("execution_binding", *with_binding);
    auto made = session->call("prepare_worktree", json::obj({{"input", in}}));
    EXPECT_TRUE(made.find("ok")) << error_of(made) << session->stderr_text();
    return ok_of(made);
  }

  json::Value spawn(json::Value input) { return session->call("spawn_command", json::obj({{"input", input}})); }

  json::Value claude_input(const std::string& task_id) {
    return json::obj({{"task_id", task_id},
                      {"prompt", kPrompt},
                      {"model", "claude-sonnet-5"},
                      {"effort", "high"},
                      {"harness", "claude"},
                      {"provider_account_seal",
                       seal(local_harness::LocalHarnessKind::Claude, "anthropic", "claude_auth_status", "max")},
                      {"execution_mode", "artifact"},
                      {"env_allowlist", json::arr({"NODE_ENV", "FORCE_COLOR"})}});
  }

  void write_claude_hook(const std::string& task_id) {
    auto hook = session->call("write_claude_safety_hook", json::obj({{"taskId", task_id},
                                                                     {"hookScript", "#!/bin/sh\nexit 0\n"},
                                                                     {"settingsJson", "{}"}}));
    ASSERT_TRUE(hook.find("ok")) << error_of(hook);
  }

  // The task's record in the task file.
  json::Value task_record(const std::string& task_id) const {
    auto saved = json::parse(read_text(*files::app_data_dir() / "local-harness.json"));
    if (!saved) return json::Value();
    const json::Value* tasks = saved->find("tasks") ? saved->find("tasks") : &*saved;
    if (tasks->is_array())
      for (const auto& t : tasks->as_array())
        if (t.is_object() && t.find("task_id") && t.find("task_id")->as_string() == task_id) return t;
    if (tasks->is_object() && tasks->find(task_id)) return *tasks->find(task_id);
    return json::Value();
  }

  std::string task_file() const { return read_text(*files::app_data_dir() / "local-harness.json"); }

  // Writes `paused_check`, a script that runs paused_check_function() on its
  // arguments.
  void write_paused_check() const {
    write_text(paused_check, "#!/bin/sh\n" + paused_check_function() + "paused_check \"$@\"\n");
    fs::permissions(paused_check, fs::perms::owner_all);
  }

  // Puts first on the program's PATH a git that notes in `seen`, at each run
  // while `watch` names processes, whether they are paused; it starts no
  // process of its own before git.
  void watch_git() const {
    write_paused_check();
    write_text(bin / "git", "#!/bin/sh\n" + paused_check_function() + "pids=\n{ read -r pids < " + q(watch) +
                                "; } 2>/dev/null\n[ -z \"$pids\" ] || paused_check $pids >> " + q(seen) +
                                "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
  }

  // Task t1 with Claude run as an agent whose tree of seven `sleep <mark>`
  // leaves its group and session in every way (fixture-agent descendants);
  // returns once all of it runs.
  void start_descendants_agent(const std::string& mark) {
    const std::string agent = testing_support::fixture_bin("fixture-agent").string();
    FixtureTool claude(bin, "claude",
                       by_args("--version) echo 2.1.328 ;;\n-p*) exec '" + agent + "' descendants " + mark +
                               " ;;\n*) echo '" + kClaudeStatus + "' ;;"));
    const fs::path worktree = prepare("t1").find("worktree_path")->as_string();
    write_claude_hook("t1");
    auto answer = spawn(claude_input("t1"));
    ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
    ASSERT_TRUE(testing_support::within(stretched(std::chrono::seconds(60)), [&] {
      for (int n = 1; n <= 6; ++n)
        if (!fs::exists(worktree / ("." + mark + "." + std::to_string(n)))) return false;
      return testing_support::sleeps_named(mark).size() == 7;
    })) << session->stderr_text();
  }

  // Sends a checkpoint build of t1 with first on the program's PATH a git
  // that, while `hold` exists, marks `held` and waits until `hold` is gone
  // (which it is when the test ends): host git holding the workspace, with
  // the agent paused. Returns, with the request's id, once git waits.
  void build_with_git_held(int& building) {
    write_paused_check();
    write_text(bin / "git", "#!/bin/sh\nif [ -e " + q(hold) + " ]; then : > " + q(held) + "; while [ -e " + q(hold) +
                                " ]; do sleep 0.05; done; fi\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    fs::remove(held);
    write_text(hold, "");
    building =
        session->send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", json::obj({{"taskId", "t1"}})}}));
    ASSERT_TRUE(testing_support::within(stretched(std::chrono::seconds(60)), [&] { return fs::exists(held); }))
        << session->stderr_text();
  }
  void TearDown() override { fs::remove(hold); }

  // The runs of a tool that were task runs (not probes): those whose first
  // argument is `first`.
  static size_t task_runs(const FixtureTool& tool, const std::string& first) {
    size_t n = 0;
    for (const auto& r : tool.runs()) n += !r.argv.empty() && r.argv.front() == first;
    return n;
  }

  // "pid pgid" as the tool wrote them.
  std::vector<std::string> self_report(const std::string& name) const {
    std::vector<std::string> out;
    const std::string report = read_text(bin / (name + ".self"));  // the parts are views into it
    for (auto part : text::split(text::trim(report), ' ')) out.emplace_back(part);
    return out;
  }

  fs::path dir = testing_support::make_temp_dir("spawn-e2e");
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  fs::path bin = dir / "bin";
  fs::path paused_check = dir / "paused", watch = dir / "watch", seen = dir / "seen";
  fs::path hold = dir / "hold", held = dir / "held";
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(SpawnLaunch, ClaudeRunsInItsWorktreeWithOnlyTheApprovedEnvironment) {
  FixtureTool claude(bin, "claude", claude_scenario());
  write_text(repo / ".env", "NODE_ENV=production\nFORCE_COLOR=3\nOTHER=1\n");
  json::Value task = prepare("t1");
  const std::string worktree = task.find("worktree_path")->as_string();
  const uint64_t port = task.find("port")->as_u64();
  write_claude_hook("t1");

  auto answer = spawn(claude_input("t1"));
  ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
  const json::Value info = ok_of(answer);
  ASSERT_TRUE(info.find("pid") && info.find("pid")->is_number()) << info.dump();
  const uint64_t pid = info.find("pid")->as_u64();
  EXPECT_EQ(info.dump(), json::obj({{"task_id", "t1"}, {"pid", pid}, {"port", port}}).dump());
  json::Value started = task_record("t1");
  ASSERT_TRUE(started.is_object()) << task_file();
  EXPECT_EQ(started.find("command")->dump(), "\"claude -p\"");
  EXPECT_EQ(started.find("pid")->dump(), std::to_string(pid));
  EXPECT_EQ(started.find("exit_status")->dump(), "null");

  ASSERT_TRUE(session->wait_for_events("local-harness:output:t1", 2)) << session->stderr_text();
  auto input = session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "abc\n"}}));
  ASSERT_TRUE(input.find("ok")) << error_of(input);
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 1)) << session->stderr_text();

  // Output lines numbered from 1 over both streams, each with the binding.
  auto lines = session->events_named("local-harness:output:t1");
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> texts;
  std::set<uint64_t> numbers;
  std::string bound;
  for (const auto& e : lines) {
    const json::Value& payload = *e.find("payload");
    texts.insert(payload.find("line")->as_string());
    numbers.insert(payload.find("sequence")->as_u64());
    bound = payload.find("execution_binding")->dump();
  }
  EXPECT_EQ(texts, (std::set<std::string>{"out one\n", "err one\n", "got abc\n"}));
  EXPECT_EQ(numbers, (std::set<uint64_t>{1, 2, 3}));
  auto exits = session->events_named("local-harness:exit:t1");
  ASSERT_EQ(exits.size(), 1u);
  const json::Value& exit = *exits[0].find("payload");
  EXPECT_EQ(exit.find("exit_code")->as_i64(), 3);
  EXPECT_EQ(exit.find("final_output_sequence")->as_u64(), 3u);
  EXPECT_EQ(exit.find("execution_binding")->dump(), bound);

  // Once the end is recorded the file says so (the pid goes with the group).
  json::Value ended;
  for (int i = 0; i < 6000; ++i) {
    ended = task_record("t1");
    if (ended.is_object() && ended.find("exit_status")->dump() != "null") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended.is_object()) << task_file();
  EXPECT_EQ(ended.find("command")->dump(), "\"claude -p\"");
  EXPECT_EQ(ended.find("exit_status")->dump(), "3");
  EXPECT_EQ(ended.find("pid")->dump(), "null");

  // The tool's own view of its start.
  auto runs = claude.runs();
  ASSERT_FALSE(runs.empty());
  const auto& r = runs.back();
  EXPECT_EQ(r.cwd, worktree);
  EXPECT_EQ(self_report("claude"), (std::vector<std::string>{std::to_string(pid), std::to_string(pid)}));
  std::string golden = read_text(testing_support::fixtures_dir() / "launch/argv/claude-desktop-artifact.json");
  auto expected_argv = json::parse(golden);
  ASSERT_TRUE(expected_argv);
  std::vector<std::string> want;
  for (const auto& a : expected_argv->as_array()) {
    std::string s = a.as_string();
    const std::string golden_settings = "/home/ada/.local/share/com.tessivar.desktop/claude-guardrails/task-7f3a/";
    if (s.starts_with(golden_settings))
      s = (*files::app_data_dir() / "claude-guardrails" / "t1" / s.substr(golden_settings.size())).string();
    want.push_back(s);
  }
  want.erase(want.begin());  // the program name
  EXPECT_EQ(r.argv, want);

  std::set<std::string> keys;
  for (const auto& [key, value] : r.env) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"CI", "HOME", "NODE_ENV", "NO_COLOR", "PATH", "TERM", "TESSIVAR_LOCAL_PORT",
                                         "TESSIVAR_TASK_ID", "TESSIVAR_WORKTREE_PATH", "XDG_CACHE_HOME",
                                         "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}));
  EXPECT_EQ(r.env.at("NODE_ENV"), "production");
  EXPECT_EQ(r.env.at("TERM"), "dumb");
  EXPECT_EQ(r.env.at("NO_COLOR"), "1");
  EXPECT_EQ(r.env.at("CI"), "1");
  EXPECT_EQ(r.env.at("TESSIVAR_TASK_ID"), "t1");
  EXPECT_EQ(r.env.at("TESSIVAR_LOCAL_PORT"), std::to_string(port));
  EXPECT_EQ(r.env.at("TESSIVAR_WORKTREE_PATH"), worktree);
  const std::string& path = r.env.at("PATH");
  const std::string first = path.substr(0, path.find(':'));
  EXPECT_TRUE(fs::is_regular_file(fs::path(first) / "git")) << path;
  EXPECT_NE(path.find(fs::canonical(bin).string()), std::string::npos) << path;
}

TEST_F(SpawnLaunch, CodexReadsEndOfInputAtOnce) {
  FixtureTool codex(bin, "codex", codex_scenario());
  prepare("t1");
  json::Value in = json::obj({{"task_id", "t1"},
                              {"prompt", kPrompt},
                              {"account_profile_id", "default"},
                              {"provider_account_seal",
                               seal(local_harness::LocalHarnessKind::Codex, "codex", "codex_app_server_account_read",
                                    "plus")},
                              {"execution_mode", "artifact"}});
  auto answer = spawn(in);
  ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 1)) << session->stderr_text();
  auto lines = session->events_named("local-harness:output:t1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("payload")->find("line")->as_string(), "input at end\n");
  EXPECT_EQ(task_record("t1").find("command")->dump(), "\"codex exec\"");
  auto runs = codex.runs();
  ASSERT_FALSE(runs.empty());
  const auto& argv = runs.back().argv;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "exec"), argv.end());
  EXPECT_EQ(argv.back(), kPrompt);
  EXPECT_TRUE(runs.back().env.contains("CODEX_HOME"));
  auto input = session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "abc\n"}}));
  EXPECT_EQ(error_of(input), "Codex session is not accepting interactive input");
}

TEST_F(SpawnLaunch, VerifyTurnsNeedAStoredProfileAndReuseTheirProxy) {
  FixtureTool claude(bin, "claude", claude_scenario());
  prepare("t1");
  write_claude_hook("t1");
  json::Value in = claude_input("t1");
  in.set("execution_mode", "verify");

  const std::string before = task_file();
  EXPECT_EQ(error_of(spawn(in)), "no stored verification-env profile for this repository");
  EXPECT_EQ(task_runs(claude, "-p"), 0u);
  EXPECT_EQ(task_file(), before);

  auto profile = verification_env_test::sample_profile();
  profile.repo_full_name = "acme/web";
  profile.secrets.bindings.clear();
  auto saved = session->call("save_verification_env_profile", json::obj({{"profile", to_json(profile)}}));
  ASSERT_TRUE(saved.find("ok")) << error_of(saved);

  std::vector<std::string> proxies;
  for (int turn = 1; turn <= 2; ++turn) {
    auto answer = spawn(in);
    ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
    (void)session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "x\n"}}));
    ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", turn)) << session->stderr_text();
    const auto env = claude.runs().back().env;
    std::string keys;
    for (const auto& [k, v] : env) keys += k + " ";
    ASSERT_TRUE(env.contains("HTTPS_PROXY")) << keys;
    ASSERT_TRUE(env.contains("TESSIVAR_VERIFICATION_PROXY")) << keys;
    proxies.push_back(env.at("HTTPS_PROXY"));
    EXPECT_EQ(env.at("TESSIVAR_VERIFICATION_PROXY"), env.at("HTTPS_PROXY"));
  }
  EXPECT_EQ(proxies[0], proxies[1]);
  const std::string url = proxies[0];
  const auto port = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  EXPECT_TRUE(listening_ports(session->pid()).contains(port)) << url;
}

TEST_F(SpawnLaunch, RefusalsThatNeedATaskStartNothing) {
  FixtureTool claude(bin, "claude", claude_scenario());
  FixtureTool grok(bin, "grok", by_args("--version) echo 1.0.4 ;;\n*models*) echo grok-4 ;;\n*) " + kReportSelf + " ;;"));
  const fs::path running_tree = prepare("t1").find("worktree_path")->as_string();
  prepare("t2");
  const fs::path grok_tree = prepare("t3").find("worktree_path")->as_string();
  for (int i = 0; i < 11; ++i) write_text(grok_tree / ("key" + std::to_string(i) + ".pem"), "cert\n");
  write_claude_hook("t1");
  write_claude_hook("t2");
  ASSERT_TRUE(session->call("kill_command", json::obj({{"taskId", "t2"}})).find("ok"));
  const std::string before = task_file();

  EXPECT_EQ(error_of(spawn(claude_input("t9"))), "task t9 not found");
  EXPECT_EQ(error_of(spawn(claude_input("t2"))),
            "task t2 was stopped; prepare its recovered workspace before restarting execution");
  auto grok_in = json::obj({{"task_id", "t3"}, {"prompt", kPrompt}, {"harness", "grok"}, {"execution_mode", "artifact"}});
  // Sorted by bytes, the first eight of eleven.
  EXPECT_EQ(error_of(spawn(grok_in)),
            "Grok Build dispatch blocked: potential secrets detected in workspace (11 finding(s)): "
            "key0.pem (sensitive_extension); key1.pem (sensitive_extension); key10.pem (sensitive_extension); "
            "key2.pem (sensitive_extension); key3.pem (sensitive_extension); key4.pem (sensitive_extension); "
            "key5.pem (sensitive_extension); key6.pem (sensitive_extension). Rotate or scrub the secret, or "
            "explicitly acknowledge the staged rotation plan before retrying.");
  EXPECT_EQ(task_runs(claude, "-p"), 0u);
  EXPECT_EQ(task_runs(grok, "-p"), 0u);
  EXPECT_EQ(task_file(), before);

  ASSERT_TRUE(spawn(claude_input("t1")).find("ok"));
  ASSERT_TRUE(session->wait_for_events("local-harness:output:t1", 2));  // it has recorded its run
  const std::string running = task_file();
  EXPECT_EQ(error_of(spawn(claude_input("t1"))), "task t1 already has a running process");
  // Refused before Grok's workspace scan, which would pause the agent.
  write_text(running_tree / "key.pem", "cert\n");
  grok_in.set("task_id", "t1");
  EXPECT_EQ(error_of(spawn(grok_in)), "task t1 already has a running process");
  EXPECT_EQ(task_runs(claude, "-p"), 1u);
  EXPECT_EQ(task_file(), running);
  (void)session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "x\n"}}));
  EXPECT_TRUE(session->wait_for_events("local-harness:exit:t1", 1));
}

TEST_F(SpawnLaunch, NoProcessWithoutABindingOrAfterAStopWhileStarting) {
  FixtureTool claude(bin, "claude", claude_scenario());
  // A task restored from a file that holds no binding (preparation always
  // seals one).
  prepare("t1");
  write_claude_hook("t1");
  session.reset();
  const fs::path file = *files::app_data_dir() / "local-harness.json";
  auto saved = json::parse(read_text(file));
  ASSERT_TRUE(saved);
  for (auto& t : saved->find("tasks")->as_array()) t.set("execution_binding", json::Value());
  write_text(file, saved->dump());
  start_session();
  EXPECT_EQ(error_of(spawn(claude_input("t1"))), "spawned Mission has no execution binding");
  EXPECT_EQ(task_runs(claude, "-p"), 0u);
  EXPECT_FALSE(fs::exists(bin / "claude.self"));

  // A stop that comes after admission, while the process is starting: the
  // process is refused and ended.
  prepare("t2");
  write_claude_hook("t2");
  const fs::path hold = dir / "hold";
  ASSERT_TRUE(session->request(json::obj({{"inject", "spawn-hold"}, {"path", hold.string()}})).find("ok"));
  const int pending = session->send(json::obj({{"cmd", "spawn_command"}, {"args", json::obj({{"input", claude_input("t2")}})}}));
  for (int i = 0; i < 6000 && !fs::exists(hold.string() + ".reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(hold.string() + ".reached"));
  for (int i = 0; i < 6000 && !fs::exists(bin / "claude.self"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(session->call("kill_command", json::obj({{"taskId", "t2"}})).find("ok"));
  write_text(hold, "");
  EXPECT_EQ(error_of(session->answer(pending)),
            "the Mission was stopped while its provider process was starting; refusing to register the process");
  const auto self = self_report("claude");
  ASSERT_EQ(self.size(), 2u);
  EXPECT_NE(::kill(-std::stoi(self[1]), 0), 0) << "the process group is still there";
  EXPECT_TRUE(session->events_named("local-harness:exit:t2").empty());
}

TEST_F(SpawnLaunch, HostGitWaitsForAStartingAgentUntilItCanBePaused) {
  // An agent that has started but is not registered yet cannot be paused: a
  // checkpoint build waits for its registration, then runs with it paused.
  FixtureTool claude(bin, "claude", claude_scenario());
  watch_git();
  prepare("t1");
  write_claude_hook("t1");
  const fs::path hold = dir / "hold";
  ASSERT_TRUE(session->request(json::obj({{"inject", "spawn-hold"}, {"path", hold.string()}})).find("ok"));
  const int spawning =
      session->send(json::obj({{"cmd", "spawn_command"}, {"args", json::obj({{"input", claude_input("t1")}})}}));
  // The agent has reported itself whole, and its launch waits at the hold
  // (the one may come before the other).
  ASSERT_TRUE(testing_support::within(stretched(std::chrono::seconds(60)), [&] {
    return fs::exists(hold.string() + ".reached") && self_report("claude").size() == 2;
  })) << session->stderr_text();
  write_text(watch, self_report("claude").at(0));
  const int building =
      session->send(json::obj({{"cmd", "build_workspace_checkpoint"}, {"args", json::obj({{"taskId", "t1"}})}}));
  auto built = std::async(std::launch::async, [&] { return session->answer(building); });
  EXPECT_EQ(built.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "host git ran beside an agent that could not be paused";
  write_text(hold, "");
  EXPECT_TRUE(ok_of(session->answer(spawning)).find("pid"));
  const json::Value draft = ok_of(built.get());
  fs::remove(watch);
  EXPECT_TRUE(draft.find("artifact_digest")) << draft.dump();
  const std::string notes = read_text(seen);
  EXPECT_NE(notes.find(" paused"), std::string::npos) << "no git ran";
  EXPECT_EQ(notes.find(" runs"), std::string::npos) << notes;
  ASSERT_TRUE(session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "x\n"}})).find("ok"));
  EXPECT_TRUE(session->wait_for_events("local-harness:exit:t1", 1));
}

TEST_F(SpawnLaunch, ALeadTurnStopsAtItsBoundOnlyForItsOwnSpawn) {
  FixtureTool claude(bin, "claude", claude_scenario());
  prepare("t1");
  write_claude_hook("t1");
  json::Value in = claude_input("t1");
  in.set("mcp_servers",
         json::arr({json::obj({{"id", "tessivar_mission"},
                               {"url", "http://127.0.0.1:4100/mcp/" + std::string(64, 'a') + "/tessivar_mission"}})}));
  const std::string line = "[local-harness] Lead turn t1 reached its time bound";

  // A turn that ends by itself before its bound (given room to under load);
  // its timer, firing later, spares the next spawn.
  ASSERT_TRUE(session->request(json::obj({{"inject", "lead-turn-bound"}, {"ms", 8000}})).find("ok"));
  ASSERT_TRUE(spawn(in).find("ok"));
  const auto first_armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "x\n"}})).find("ok"));
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 1));
  ASSERT_EQ(session->events_named("local-harness:exit:t1")[0].find("payload")->find("exit_code")->as_i64(), 3)
      << "the first turn did not end by itself within its bound";
  ASSERT_TRUE(session->request(json::obj({{"inject", "lead-turn-bound"}, {"ms", 600000}})).find("ok"));
  ASSERT_TRUE(spawn(in).find("ok"));
  std::this_thread::sleep_until(first_armed + std::chrono::milliseconds(9000));
  EXPECT_EQ(session->stderr_text().find(line), std::string::npos);
  ASSERT_TRUE(session->call("write_command_input", json::obj({{"taskId", "t1"}, {"input", "x\n"}})).find("ok"));
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 2));

  // A turn that outlives its bound is stopped once, with its line.
  ASSERT_TRUE(session->request(json::obj({{"inject", "lead-turn-bound"}, {"ms", 1000}})).find("ok"));
  ASSERT_TRUE(spawn(in).find("ok"));
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 3)) << session->stderr_text();
  const std::string err = session->stderr_text();
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  EXPECT_EQ(error_of(spawn(in)), "task t1 was stopped; prepare its recovered workspace before restarting execution");
}

TEST_F(SpawnLaunch, DevinRunsConfinedWithOnlyItsEgressProxy) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Listener listener;
  FixtureTool devin(bin, "devin", devin_scenario(listener.port));
  write_text(testing_support::test_home() / ".local/share/devin/credentials.toml",
             "windsurf_api_key = \"devin-key-0123\"\n");
  const fs::path worktree = prepare("t1").find("worktree_path")->as_string();
  const fs::path isolation = *files::app_data_dir() / "provider-homes" / "devin" / "t1";
  const auto ports_before = listening_ports(session->pid());
  json::Value in = json::obj({{"task_id", "t1"}, {"prompt", kPrompt}, {"harness", "devin"}, {"execution_mode", "artifact"}});

  // Without a model the started process is ended and its isolation removed.
  auto refused = spawn(in);
  EXPECT_EQ(error_of(refused), "Devin execution requires an explicit swe-2-* model");
  EXPECT_FALSE(fs::exists(isolation));
  EXPECT_EQ(listening_ports(session->pid()), ports_before);

  // A planning schema without its capability fails before any process.
  json::Value schema = in;
  schema.set("model", "swe-2-high");
  schema.set("output_schema", json::obj({{"type", "object"}}));
  EXPECT_EQ(error_of(spawn(schema)), "structured planning output requires a controller-sealed planning capability");
  EXPECT_FALSE(fs::exists(isolation));
  EXPECT_EQ(listening_ports(session->pid()), ports_before);

  in.set("model", "swe-2-high");
  auto answer = spawn(in);
  ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
  EXPECT_TRUE(fs::exists(isolation));
  ASSERT_TRUE(session->wait_for_events("local-harness:exit:t1", 1)) << session->stderr_text();
  EXPECT_EQ(session->events_named("local-harness:exit:t1")[0].find("payload")->find("exit_code")->as_i64(), 0);
  EXPECT_FALSE(fs::exists(isolation));
  EXPECT_EQ(task_record("t1").find("command")->dump(), "\"devin acp\"");

  const std::string egress = read_text(worktree / "egress.txt");
  EXPECT_EQ(egress, "direct failed\n45 HTTP/1.1 403 Forbidden\n") << egress;
  const std::string run = read_text(worktree / "devin-run.txt");
  EXPECT_TRUE(run.starts_with("argv [acp]\n")) << run;
  EXPECT_NE(run.find("\nHOME=" + isolation.string() + "\n"), std::string::npos) << run;
  // The credential reaches the agent only through the protocol.
  EXPECT_EQ(run.find("devin-key-0123"), std::string::npos);
  const std::string received = read_text(worktree / "acp-received.log");
  EXPECT_NE(received.find(R"("method":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"devin-key-0123"}})"),
            std::string::npos)
      << received;
  for (const auto& e : session->events()) EXPECT_EQ(e.dump().find("devin-key-0123"), std::string::npos);
  EXPECT_EQ(session->stderr_text().find("devin-key-0123"), std::string::npos);
}

// More than one run of the program on the same data, with the trees in
// cgroup folders, and walked.
class SpawnLaunchRestart : public SpawnLaunch, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!walk && !proc::tree_folders_unavailable().empty())
      GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
    SpawnLaunch::SetUp();
    if (walk) {
      ASSERT_TRUE(session->request(json::obj({{"inject", "walk-process-trees"}})).find("ok"));
    }
  }

  const bool walk = GetParam();
};

// A stop after a restart: the desktop ends by SIGTERM while two agents run
// (their processes stay, as designed), a new desktop starts on the same data,
// and kill_command stops each re-adopted task as a live one: its whole tree,
// whose children left its group, its session and its environment, and a
// root deaf to TERM; each answers ok only once nothing of it runs. Before,
// host git in its workspace runs with every process of its tree paused,
// which runs on after.
TEST_P(SpawnLaunchRestart, AReadoptedTaskIsPausedForHostGitAndStoppedWhole) {
  const std::map<std::string, std::string> marks = {{"t1", testing_support::unique_sleep_mark()},
                                                    {"t2", testing_support::unique_sleep_mark()}};
  // The agents outlive the desktop that started them.
  testing_support::KillsLeftovers leftovers{{marks.at("t1"), marks.at("t2")}};
  // t1's root is deaf to TERM.
  const std::string agent = testing_support::fixture_bin("fixture-agent").string();
  FixtureTool claude(bin, "claude",
                     by_args("--version) echo 2.1.328 ;;\n-p*) case \"$TESSIVAR_TASK_ID\" in\n"
                             "t1) exec '" +
                             agent + "' descendants " + marks.at("t1") +
                             " deaf ;;\n"
                             "*) exec '" +
                             agent + "' descendants " + marks.at("t2") +
                             " ;;\nesac ;;\n"
                             "*) echo '" +
                             kClaudeStatus + "' ;;"));
  std::map<std::string, fs::path> worktrees;
  for (const auto& [id, mark] : marks) {
    worktrees[id] = prepare(id).find("worktree_path")->as_string();
    write_claude_hook(id);
    auto answer = spawn(claude_input(id));
    ASSERT_TRUE(answer.find("ok")) << error_of(answer) << session->stderr_text();
  }
  auto all_running = [&](const std::string& id) {
    for (int n = 1; n <= 6; ++n)
      if (!fs::exists(worktrees.at(id) / ("." + marks.at(id) + "." + std::to_string(n)))) return false;
    return testing_support::sleeps_named(marks.at(id)).size() == 7;
  };
  // Walked, the task file records the reaper between the desktop and the
  // agent, and the census has recorded the heads of the three sessions of
  // their own; in a folder, the folder was recorded at the start.
  auto recorded = [&](const std::string& id) {
    const json::Value t = task_record(id);
    const json::Value* tree = t.is_object() ? t.find("process_tree") : nullptr;
    if (!tree) return false;
    if (!walk) return tree->find("cgroup")->is_string();
    return tree->find("mark")->is_string() && tree->find("members")->size() == 4;
  };
  for (const auto& [id, mark] : marks)
    ASSERT_TRUE(
        testing_support::within(stretched(std::chrono::seconds(60)), [&] { return all_running(id) && recorded(id); }))
        << id << " " << task_file();

  ASSERT_EQ(::kill(session->pid(), SIGTERM), 0);
  ASSERT_TRUE(session->wait_for_exit(stretched(std::chrono::seconds(30))));
  for (const auto& [id, mark] : marks) EXPECT_TRUE(all_running(id)) << id;
  watch_git();
  start_session();

  std::string pids;
  for (int pid : testing_support::sleeps_named(marks.at("t1"))) pids += std::to_string(pid) + " ";
  write_text(watch, pids);
  auto built = session->call("build_workspace_checkpoint", json::obj({{"taskId", "t1"}}));
  fs::remove(watch);
  EXPECT_TRUE(ok_of(built).find("artifact_digest")) << error_of(built) << session->stderr_text();
  const std::string notes = read_text(seen);
  EXPECT_NE(notes.find(" paused"), std::string::npos) << "no git ran";
  EXPECT_EQ(notes.find(" runs"), std::string::npos) << notes;
  EXPECT_TRUE(testing_support::within(stretched(std::chrono::seconds(10)), [&] {
    return run(q(paused_check) + " " + pids).find(" paused") == std::string::npos;
  })) << run(q(paused_check) + " " + pids);

  for (const auto& [id, mark] : marks) {
    auto stopped = session->call("kill_command", json::obj({{"taskId", id}}));
    EXPECT_TRUE(stopped.find("ok")) << error_of(stopped) << session->stderr_text();
    EXPECT_EQ(testing_support::sleeps_named(mark), std::vector<int>{}) << id;
  }
}

// Walked, a desktop killed while host git has the agent paused leaves the
// agent alive (its process group is not hung up): the next run lets every
// process it paused run again, and a stop then ends the whole tree.
TEST_F(SpawnLaunch, AWalkedAgentPausedForHostGitOutlivesACrashAndRunsAgain) {
  ASSERT_TRUE(session->request(json::obj({{"inject", "walk-process-trees"}})).find("ok"));
  const std::string mark = testing_support::unique_sleep_mark();
  testing_support::KillsLeftovers leftovers{{mark}};
  ASSERT_NO_FATAL_FAILURE(start_descendants_agent(mark));

  // Host git that waits, with the agent paused, until it is let go.
  int building = 0;
  ASSERT_NO_FATAL_FAILURE(build_with_git_held(building));
  std::string pids;
  for (int pid : testing_support::sleeps_named(mark)) pids += std::to_string(pid) + " ";
  ASSERT_EQ(run(q(paused_check) + " " + pids).find(" runs"), std::string::npos) << run(q(paused_check) + " " + pids);

  ASSERT_EQ(::kill(session->pid(), SIGKILL), 0);
  ASSERT_TRUE(session->wait_for_exit(stretched(std::chrono::seconds(30))));
  // A hang-up would have come with the desktop's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(testing_support::sleeps_named(mark).size(), 7u) << "the agent's tree died with the desktop";
  EXPECT_EQ(run(q(paused_check) + " " + pids).find(" runs"), std::string::npos) << "nothing runs on its own";
  fs::remove(hold);

  start_session();
  EXPECT_TRUE(testing_support::within(stretched(std::chrono::seconds(30)), [&] {
    return run(q(paused_check) + " " + pids).find(" paused") == std::string::npos;
  })) << run(q(paused_check) + " " + pids);
  EXPECT_EQ(testing_support::sleeps_named(mark).size(), 7u);
  auto stopped = session->call("kill_command", json::obj({{"taskId", "t1"}}));
  EXPECT_TRUE(stopped.find("ok")) << error_of(stopped) << session->stderr_text();
  EXPECT_EQ(testing_support::sleeps_named(mark), std::vector<int>{});
}

// A second copy started on the same data while the first one's host git has
// its agent paused is refused before it looks at anything, windowed or not,
// and the agent stays paused; so it does when another run (this test's own
// process) follows the agent's tree again from the task file meanwhile. The
// agent runs on once the first copy's build has answered. A crash of the
// first copy takes its lock along, although its agent runs on.
TEST_P(SpawnLaunchRestart, ASecondCopyNeverUnpausesTheFirstOnesAgent) {
  const std::string mark = testing_support::unique_sleep_mark();
  testing_support::KillsLeftovers leftovers{{mark}};
  ASSERT_NO_FATAL_FAILURE(start_descendants_agent(mark));
  ASSERT_TRUE(testing_support::within(stretched(std::chrono::seconds(60)), [&] {
    const json::Value t = task_record("t1");
    return t.is_object() && t.find("process_tree") && t.find("process_tree")->is_object();
  })) << task_file();
  std::string pids;
  for (int pid : testing_support::sleeps_named(mark)) pids += std::to_string(pid) + " ";
  auto paused = [&] { return run(q(paused_check) + " " + pids).find(" runs") == std::string::npos; };

  int building = 0;
  ASSERT_NO_FATAL_FAILURE(build_with_git_held(building));
  ASSERT_TRUE(paused()) << run(q(paused_check) + " " + pids);
  // The task's record but its tree, which the first copy goes on recording
  // as its census finds the agent's descendants.
  auto record_but_tree = [&] {
    json::Value record = task_record("t1");
    record.erase("process_tree");
    return record.dump();
  };
  const std::string saved = record_but_tree();

  const std::string refusal = "tessivar-desktop: another copy is already running with the data folder " +
                              files::app_data_dir()->string() + "; quit it first\n";
  {
    HeadlessSession second({"PATH=" + bin.string() + ":/usr/bin:/bin"});
    const auto status = second.wait_for_exit(stretched(std::chrono::seconds(60)));
    ASSERT_TRUE(status) << "the second copy runs beside the first";
    EXPECT_EQ(*status, 3);
    EXPECT_EQ(second.stderr_text(), refusal);
  }
  proc::Command windowed(TESSIVAR_BINARY_DIR "/tessivar-desktop");
  windowed.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  windowed.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  testing_support::add_sanitizer_options(windowed.env);
  auto refused = proc::run(windowed, stretched(std::chrono::seconds(60)));
  ASSERT_TRUE(refused) << refused.error().detail;
  EXPECT_EQ(refused->status.code(), std::optional<int>(3)) << refused->status.describe();
  EXPECT_EQ(refused->err, refusal);
  EXPECT_EQ(record_but_tree(), saved);
  EXPECT_TRUE(paused()) << run(q(paused_check) + " " + pids);

  {
    local_harness::LocalHarnessState other;
    ASSERT_TRUE(other.restore());
    auto listed = local_harness::list_tasks(other);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().running);
    EXPECT_TRUE(paused()) << "another run's adoption let the agent run: " << run(q(paused_check) + " " + pids);
  }
  EXPECT_TRUE(paused()) << run(q(paused_check) + " " + pids);

  fs::remove(hold);
  const json::Value built = session->answer(building);
  EXPECT_TRUE(ok_of(built).find("artifact_digest")) << error_of(built) << session->stderr_text();
  EXPECT_TRUE(testing_support::within(stretched(std::chrono::seconds(30)), [&] {
    return run(q(paused_check) + " " + pids).find(" paused") == std::string::npos;
  })) << run(q(paused_check) + " " + pids);

  // A crash in the middle of the next build: the lock goes with the copy
  // although its agent runs on, and the next start lets the agent run again.
  ASSERT_NO_FATAL_FAILURE(build_with_git_held(building));
  ASSERT_TRUE(paused()) << run(q(paused_check) + " " + pids);
  ASSERT_EQ(::kill(session->pid(), SIGKILL), 0);
  ASSERT_TRUE(session->wait_for_exit(stretched(std::chrono::seconds(30))));
  fs::remove(hold);
  start_session();
  EXPECT_TRUE(testing_support::within(
      stretched(std::chrono::seconds(30)), [&] { return run(q(paused_check) + " " + pids).find(" paused") == std::string::npos; }))
      << run(q(paused_check) + " " + pids) << session->stderr_text();
  auto stopped = session->call("kill_command", json::obj({{"taskId", "t1"}}));
  EXPECT_TRUE(stopped.find("ok")) << error_of(stopped) << session->stderr_text();
  EXPECT_EQ(testing_support::sleeps_named(mark), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Trees, SpawnLaunchRestart, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "InCgroupFolders"; });

}  // namespace
