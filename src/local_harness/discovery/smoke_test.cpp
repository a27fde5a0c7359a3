/*
 * Runs a small job through an installed agent tool and reports whether it worked.
 * test_local_harness forces a fresh probe, stops early when the tool is not signed in, then picks
 * a runner by kind: Claude, Cursor and Codex are judged by exit status, Grok and OpenCode by a
 * marker in their output, Devin by two JSON-RPC answers. Children get their own process group,
 * which is ended before the temporary folders are removed. Output is read on separate threads that
 * hand it over under a mutex. Limits and replaceable hooks live in process-wide slots, each with
 * its own mutex.
 */
#include "local_harness/discovery/smoke_test.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <variant>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "launch/execution_spec/opencode.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/discovery/devin_program.hpp"
#include "local_harness/discovery/probe_cache.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/grok_isolation.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/runtime/process_group.hpp"

namespace local_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Also the grain of the time limits: a loop checks the clock, then sleeps this long, so it can
// overrun its limit by about one interval.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr size_t kOutputCap = 1'000'000;
// The wording is fixed; it does not follow a limit changed through set_smoke_limits_for_tests.
constexpr std::string_view kTimedOut = "Provider-owned smoke test timed out after 45 seconds";

std::mutex limits_mutex;
// Hands out a reference to shared state, so limits_mutex must be held for as long as the reference
// is used. The static is built on first use, which makes the slot usable whatever the
// initialization order of other globals.
SmokeLimits& limits_slot() {
  static SmokeLimits limits;
  return limits;
}

std::mutex grok_cleanup_mutex;
// Empty by default, which cleanup_grok takes to mean that only the real cleanup runs. Hold
// grok_cleanup_mutex while using the reference.
std::function<Status(const fs::path&)>& grok_cleanup_slot() {
  static std::function<Status(const fs::path&)> slot;
  return slot;
}

std::mutex opencode_sandbox_mutex;
// Both functions in it must be set through set_opencode_smoke_sandbox before an OpenCode test can
// run; until then that test answers with an error. Hold opencode_sandbox_mutex while using the
// reference.
OpenCodeSmokeSandbox& opencode_sandbox_slot() {
  static OpenCodeSmokeSandbox slot;
  return slot;
}

std::string os_text(const std::string& error) { return error; }

// Ends what is left of the child's group; the child itself may already have
// been reaped. Errors are ignored: the outcome is already decided.
void end_group(proc::Child& child, bool exited) {
  // A child that does not lead a group belongs to one shared with other processes, so here only
  // the child itself is killed and reaped, never a group.
  if (!child.leads_group()) {
    if (!exited) {
      (void)child.kill();
      (void)child.wait();
    }
    return;
  }
  // The leader is gone, but helpers it started may still be running. Signal 0 delivers nothing and
  // only asks whether the group has members: a clear "no" returns at once, while a failed query
  // goes on to the termination below.
  if (exited) {
    auto live = signal_process_group(static_cast<uint32_t>(child.pid()), 0);
    if (live && !*live) return;
  }
  (void)terminate_supervised_process_tree(child, exited);
  // Reaps the child if the termination has not already done so, so that no zombie process stays
  // behind.
  if (!child.reaped()) (void)child.wait();
}

// Polls the child every 100 ms up to the run limit. The exit status, or an
// error outcome once its group has been ended.
std::variant<proc::ExitStatus, SmokeOutcome> poll_to_exit(proc::Child& child) {
  // Read once, so a limit changed during the run does not affect this wait.
  const auto limit = smoke_limits().run;
  const auto start = Clock::now();
  while (true) {
    auto polled = child.try_wait();
    if (!polled) {
      end_group(child, false);
      return SmokeOutcome::err("inspect provider-owned smoke test: " + polled.error());
    }
    // Looked at before the clock, so a child that ended during the last sleep still counts as
    // finished, even if the limit has passed meanwhile.
    if (*polled) return **polled;
    if (Clock::now() - start >= limit) {
      end_group(child, false);
      return SmokeOutcome::err(std::string(kTimedOut));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// What the reader thread hands back: the kept bytes, or the read error.
struct ReadOutcome {
  std::string bytes;
  std::optional<std::string> error;
  // The condition finish_reader waits for; it is set under the mutex together with the bytes and
  // the error.
  bool done = false;
};

// Owned jointly by the marker test and its reader thread. The mutex guards outcome; stop is atomic
// because the reading loop checks it on every round without taking the lock.
struct Reader {
  std::mutex mutex;
  std::condition_variable changed;
  ReadOutcome outcome;
  std::atomic<bool> stop{false};
};

// Reads the pipe to its end (or until told to stop), keeping the first
// kOutputCap bytes and dropping the rest so the tool never blocks.
void read_output(int fd, Reader& reader) {
  std::string kept;
  std::optional<std::string> error;
  char buf[8192];
  while (!reader.stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop look at stop while the pipe is silent. A plain blocking
    // read could hang for as long as some descendant keeps the write end open, and the join in
    // finish_reader would hang with it.
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) {
      error = core::last_os_error();
      break;
    }
    if (rc <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    // Zero bytes means end of file: every holder of the write end has closed it.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = core::last_os_error();
      break;
    }
    // Room left under the cap, never below zero. With 999,000 bytes kept and 8,192 just read, room
    // is 1,000, so 1,000 bytes are appended and the other 7,192 dropped; from then on room is 0
    // and data is only drained.
    size_t room = kOutputCap - std::min(kOutputCap, kept.size());
    kept.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // The bytes are gathered without the lock, which is needed just for this handover. It happens on
  // every way out of the loop, so a waiter is woken after an error or a stop as well.
  std::lock_guard lock(reader.mutex);
  reader.outcome.bytes = std::move(kept);
  reader.outcome.error = std::move(error);
  reader.outcome.done = true;
  reader.changed.notify_all();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A fresh private working folder for a plain command-line test.
Result<fs::path> private_work_dir() {
  auto base = files::private_temp_base();
  if (!base) return fail(base.error());
  std::string pattern = (*base / "tessivar-smoke-XXXXXX").native();
  // mkdtemp replaces the six X characters in place and creates the folder for the current user
  // alone, so pattern must be writable and holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) return fail(core::last_os_error());
  return fs::path(pattern);
}

// Used for the kinds judged by exit status alone: the child's output is discarded, so nothing the
// provider prints can reach the result.
SmokeOutcome run_plain_test(LocalHarnessKind kind, const fs::path& program, const fs::path& invocation,
                            const std::optional<fs::path>& codex_home) {
  proc::Command cmd = std_command_for_harness_program(program, invocation);
  const std::string prompt(kSmokePrompt);
  switch (kind) {
    case LocalHarnessKind::Claude:
      cmd.args.insert(cmd.args.end(), {"-p", prompt, "--setting-sources", "project", "--strict-mcp-config"});
      break;
    case LocalHarnessKind::Cursor:
      cmd.args.insert(cmd.args.end(),
                      {"-p", "--force", "--trust", "--mode", "plan", "--output-format", "text", prompt});
      break;
    // In practice this is Codex, since test_local_harness sends Grok, OpenCode and Devin to their
    // own runners. The home is passed on through CODEX_HOME so that the test uses the same profile
    // that was probed.
    default:
      cmd.args.insert(cmd.args.end(), {"-c", "cli_auth_credentials_store=\"file\"", "exec", "--json", "--sandbox",
                                       "read-only", "--skip-git-repo-check", prompt});
      if (codex_home) cmd.set_env("CODEX_HOME", codex_home->native());
      break;
  }
  auto dir = private_work_dir();
  if (!dir) return SmokeOutcome::err("start provider-owned smoke test: " + dir.error());
  // The tool starts in a new, empty folder rather than in whatever directory the application
  // happens to be running from.
  cmd.cwd = *dir;
  // Returns only after the child's group has been dealt with, so the folder is removed after the
  // run and not underneath it.
  SmokeOutcome outcome = run_bounded_smoke_command(std::move(cmd));
  (void)files::remove_tree(*dir);
  return outcome;
}

// Both views point at string literals, which live as long as the program, so the struct can be
// returned and copied freely.
struct OutcomeTexts {
  std::string_view passed;
  std::string_view failed;
};

OutcomeTexts outcome_texts(LocalHarnessKind kind) {
  switch (kind) {
    case LocalHarnessKind::Codex:
      return {"Codex completed a provider-owned, read-only smoke test. ChatGPT credentials remained inside Desktop's "
              "private Codex home and the official CLI.",
              "Codex did not complete the read-only smoke test. Reconnect Codex from Desktop, then retry; provider "
              "output was intentionally not retained."};
    case LocalHarnessKind::Claude:
      return {"Claude Code completed a provider-owned, read-only smoke test. The subscription session stayed inside "
              "Claude Code's own credential store and the official CLI.",
              "Claude Code did not complete the read-only smoke test. Run `claude auth login`, then retry; provider "
              "output was intentionally not retained."};
    case LocalHarnessKind::Cursor:
      return {"Cursor Agent completed a provider-owned, read-only smoke test. The subscription session stayed inside "
              "Cursor Agent's own credential store and the official CLI.",
              "Cursor Agent did not complete the read-only smoke test. Run `cursor-agent login`, then retry; "
              "provider output was intentionally not retained."};
    case LocalHarnessKind::Grok:
      return {"Grok completed the exact isolated, read-only verifier smoke test. Provider credentials remained in "
              "Grok's own store, and the certified privacy/tool boundaries were active.",
              "Grok did not complete the isolated verifier smoke test. Reconnect Grok from Desktop, then retry; "
              "provider output was intentionally not retained."};
    case LocalHarnessKind::OpenCode:
      return {"OpenCode completed the sealed upstream smoke test under the certified permission floor. Provider "
              "credentials remained in OpenCode's own auth store.",
              "OpenCode did not complete the sealed upstream smoke test. Reconnect the upstream provider with "
              "`opencode auth login`, then retry; provider output was intentionally not retained."};
    case LocalHarnessKind::Devin:
      return {"Devin completed the provider-owned ACP handshake (initialize + session/new) against the official CLI. "
              "The subscription session stayed inside Devin's own credential store.",
              "Devin did not complete the ACP handshake smoke test. Run `devin auth login`, then retry; provider "
              "output was intentionally not retained."};
  }
  // The switch has no default, so a compiler can warn when a new kind lacks its texts. This line
  // is reached only by a value outside the listed kinds.
  core::panic("unknown harness kind");
}

// The smoke root and worktree shared by the isolated tests.
struct SmokeWorkspace {
  std::string id;
  fs::path home;
  fs::path root;
  fs::path worktree;
};

// Builds the folders for one isolated run. With id "ab12" and the Grok prefix, root is
// tessivar-grok-smoke-ab12 under the private temp base, and worktree is
// managed-worktrees/smoke/ab12 below it. The caller owns root and removes it when the run is over.
Result<SmokeWorkspace> smoke_workspace(std::string_view tool, std::string_view prefix) {
  SmokeWorkspace ws;
  ws.id = random_hex(8);
  auto home = user_home();
  if (!home) return fail("resolve user home for " + std::string(tool) + " smoke");
  // The home is later passed as text in the mission request, so an unusable one is refused here,
  // before anything is created on disk.
  if (!utf8_path(*home)) return fail("user home is not valid UTF-8");
  ws.home = *home;
  auto base = files::private_temp_base();
  if (!base) return fail("create isolated " + std::string(tool) + " smoke workspace: " + base.error());
  ws.root = *base / (std::string(prefix) + ws.id);
  ws.worktree = ws.root / "managed-worktrees" / "smoke" / ws.id;
  std::error_code ec;
  // Creating the deepest folder creates root and the levels between as well.
  fs::create_directories(ws.worktree, ec);
  if (ec) return fail("create isolated " + std::string(tool) + " smoke workspace: " + core::os_error(ec.value()));
  return ws;
}

// Runs the injected hook, if there is one, ahead of the real cleanup. A failing hook returns its
// error and the real cleanup is not reached, which lets a test produce a cleanup failure.
Status cleanup_grok(const GrokRuntimeIsolation& isolation) {
  std::function<Status(const fs::path&)> injected;
  {
    std::lock_guard lock(grok_cleanup_mutex);
    // Copied out so that the hook runs with the mutex free; a hook that itself replaces the slot
    // would otherwise deadlock.
    injected = grok_cleanup_slot();
  }
  if (injected)
    if (auto st = injected(isolation.grok_home); !st) return st;
  return cleanup_grok_runtime_isolation(isolation);
}


// Lines of the Devin agent's output, handed from the detached reader to the
// test. The reader stops at end of output, a read error, a line that is not
// UTF-8, or once the test has stopped listening.
struct LineChannel {
  // Held through a shared_ptr by both sides because the reader is detached: whichever side
  // finishes last frees it. The mutex guards the three fields below the condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool closed = false;       // the reader stopped
  // Set by the test and checked by the reader before each poll, so the thread ends soon after the
  // test even if the agent keeps its output open.
  bool receiver_gone = false;
};

// Takes over the descriptor and closes it on return. Bytes are split into lines in pending, and
// only complete lines are handed over.
void read_lines(core::UniqueFd fd, const std::shared_ptr<LineChannel>& channel) {
  std::string pending;
  char buf[8192];
  auto gone = [&] {
    std::lock_guard lock(channel->mutex);
    return channel->receiver_gone;
  };
  bool stop = false;
  while (!stop && !gone()) {
    pollfd p{fd.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    // A read may end in the middle of a line. If one read brings {"a" and the next :1} with a
    // newline and {"b, one line {"a":1} is queued and {"b waits in pending. Text with no final
    // newline at end of output is not delivered.
    pending.append(buf, static_cast<size_t>(got));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      if (!text::is_valid_utf8(line)) {
        // The break leaves only the inner loop; the flag is what ends the outer one.
        stop = true;
        break;
      }
      // Taken anew for each line and released before the next, so the test can consume earlier
      // lines while later ones are still being split.
      std::lock_guard lock(channel->mutex);
      channel->lines.push_back(std::move(line));
      channel->changed.notify_all();
    }
  }
  std::lock_guard lock(channel->mutex);
  // Reached from every exit of the loop. Without it the test would sleep until its deadline after
  // an agent that ended early.
  channel->closed = true;
  channel->changed.notify_all();
}

// A JSON string literal appended in place (no temporary copy of the text).
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Reads a reply's id as a signed number whichever way the parser stored it, so 1 matches as Signed
// or Unsigned. A missing id, a string such as "1", or an unsigned value above INT64_MAX gives no
// id instead of a converted one.
std::optional<int64_t> signed_id(const json::Value& v) {
  const json::Value* id = v.is_object() ? v.find("id") : nullptr;
  if (!id || !id->is_number()) return std::nullopt;
  if (id->number_kind() == json::NumberKind::Signed) return id->as_i64();
  if (id->number_kind() == json::NumberKind::Unsigned && id->as_u64() <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(id->as_u64());
  return std::nullopt;
}

// The handshake with a started agent: initialize and session/new answered
// with results before the deadline.
SmokeOutcome devin_handshake(proc::Child& child, std::string_view api_key, const fs::path& work_dir) {
  // Moved out of the child so that this function decides when the agent's input closes. It must
  // stay open until the answers are in, because closing it tells the agent that no more requests
  // will come.
  core::UniqueFd in = std::move(child.stdin_pipe());
  if (!in) return SmokeOutcome::err("capture devin acp stdin");
  core::UniqueFd out = std::move(child.stdout_pipe());
  if (!out) return SmokeOutcome::err("capture devin acp stdout");
  auto channel = std::make_shared<LineChannel>();
  auto stop_listening = [&] {
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
  };
  try {
    // Holding the descriptor through a shared_ptr keeps the closure copyable. The thread is
    // detached because the test does not wait for it; the captured channel keeps the shared memory
    // alive.
    core::spawn_thread("devin-acp-smoke", [fd = std::make_shared<core::UniqueFd>(std::move(out)), channel]() mutable {
      read_lines(std::move(*fd), channel);
    }).detach();
  } catch (const std::system_error&) {
    return SmokeOutcome::err("read provider-owned smoke test output");
  }

  // Declares a client that offers neither file access nor a terminal. The ids tie answers to
  // requests: 1 is this one, 2 the authentication and 3 the new session; only 1 and 3 are waited
  // for.
  json::Value initialize = json::obj(
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params", json::obj({{"protocolVersion", 1},
                             {"clientCapabilities",
                              json::obj({{"fs", json::obj({{"readTextFile", false}, {"writeTextFile", false}})},
                                         {"terminal", false}})}})}});
  json::Value session =
      json::obj({{"jsonrpc", "2.0"},
                 {"id", 3},
                 {"method", "session/new"},
                 {"params", json::obj({{"cwd", text::lossy_path(work_dir)}, {"mcpServers", json::Value::array()}})}});
  // Sends one request as one line. The text is taken by value so that the function owns the buffer
  // it zeroes, whether or not the write succeeded.
  auto write_request = [&](std::string line) -> Status {
    line += '\n';
    const bool ok = core::write_all(in.get(), line.data(), line.size());
    // The system error is saved before the buffer is zeroed, so that no later call can overwrite
    // it.
    const std::string error = ok ? std::string() : core::last_os_error();
    crypto::secure_zero(line);
    if (!ok) return fail("write devin acp smoke request: " + error);
    return {};
  };
  Status written = write_request(initialize.dump());
  if (written) {
    // The key lives only in this request's text, built here so that every
    // copy of it can be zeroed once written.
    std::string text =
        R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":)";
    // Reserves for the worst case so that appending never reallocates and leaves an old buffer
    // holding part of the key. A 40-byte key needs at most 240 bytes; the 8 extra cover two
    // quotes, three closing braces and the newline added by write_request, six in all.
    text.reserve(text.size() + api_key.size() * 6 + 8);
    append_json_string(text, api_key);
    text += "}}}";
    // Moved, not copied, so the buffer that write_request zeroes is the very one that held the
    // key.
    written = write_request(std::move(text));
  }
  // The three requests go out in order without waiting for replies between them; after a failed
  // write the remaining ones are skipped.
  if (written) written = write_request(session.dump());
  if (!written) {
    in.reset();
    stop_listening();
    return SmokeOutcome::err(written.error());
  }

  // The time allowed for answers starts only once all the requests are written.
  const auto deadline = Clock::now() + smoke_limits().handshake;
  bool initialized = false, session_made = false;
  std::unique_lock lock(channel->mutex);
  while (!(initialized && session_made) && Clock::now() < deadline) {
    // Sleeps with the lock released until a line arrives or the reader stops. A false result means
    // the deadline passed with neither.
    if (!channel->changed.wait_until(lock, deadline, [&] { return !channel->lines.empty() || channel->closed; }))
      break;
    // Lines queued before the reader stopped are still used, because an empty queue and not the
    // closed flag ends the loop.
    if (channel->lines.empty()) break;  // the reader stopped
    std::string line = std::move(channel->lines.front());
    channel->lines.pop_front();
    auto v = json::parse(text::trim(line));
    // Text that is not JSON, notifications and error replies carry no result and are passed over;
    // the wait then goes on for the two answers that count.
    if (!v || !v->is_object() || !v->find("result")) continue;
    auto id = signed_id(*v);
    // An empty id compares unequal to any number, so a reply without a usable id changes nothing.
    // The two answers may arrive in either order.
    if (id == 1) initialized = true;
    if (id == 3) session_made = true;
  }
  // Set directly because the lock is already held here; calling stop_listening would lock the same
  // mutex a second time.
  channel->receiver_gone = true;
  lock.unlock();
  // End of input is the agent's cue to finish, and end_devin_agent then gives it time to do so.
  in.reset();
  return initialized && session_made ? SmokeOutcome::passed() : SmokeOutcome::failed();
}

// Up to the exit grace for the agent to end by itself; then whatever is left
// of its group is ended.
void end_devin_agent(proc::Child& child) {
  const auto deadline = Clock::now() + smoke_limits().exit_grace;
  bool exited = false;
  while (true) {
    auto polled = child.try_wait();
    // If the child cannot be queried, exited stays false and end_group treats it as still running.
    if (!polled) break;
    if (*polled) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  end_group(child, exited);
}

// Merges the cleanup result into the outcome. A failed cleanup turns a passed or failed test into
// an error; an existing error keeps its text and gains the second one, as in "X; Devin probe
// cleanup failed: Y".
SmokeOutcome with_devin_cleanup(SmokeOutcome outcome, const DevinRuntimeIsolation& isolation) {
  auto cleaned = cleanup_devin_runtime_isolation(isolation);
  if (cleaned) return outcome;
  if (outcome.kind == SmokeOutcome::Kind::Error)
    return SmokeOutcome::err(outcome.error + "; Devin probe cleanup failed: " + cleaned.error());
  return SmokeOutcome::err("Devin probe cleanup failed: " + cleaned.error());
}

}  // namespace

SmokeLimits smoke_limits() {
  std::lock_guard lock(limits_mutex);
  // Returns a copy, so callers use the limits without holding the mutex.
  return limits_slot();
}

void set_smoke_limits_for_tests(SmokeLimits limits) {
  std::lock_guard lock(limits_mutex);
  limits_slot() = limits;
}

void set_grok_smoke_cleanup_for_tests(std::function<Status(const fs::path&)> cleanup) {
  std::lock_guard lock(grok_cleanup_mutex);
  grok_cleanup_slot() = std::move(cleanup);
}

json::Value to_json(const HarnessSmokeTestResult& r) {
  return json::obj({{"ok", r.ok},
                    {"detail", r.detail},
                    {"version", json::Value(r.version)},
                    {"absolute_path", json::Value(r.absolute_path)},
                    {"account_profile_id", json::Value(r.account_profile_id)},
                    {"account_key", json::Value(r.account_key)},
                    {"bound_provider", json::Value(r.bound_provider)},
                    {"bound_model", json::Value(r.bound_model)},
                    {"bound_context", json::Value(r.bound_context)}});
}

// The version, path and account come from the probe, so a result names exactly what was tested,
// also when the test was refused before running. The bound values are filled in by the caller for
// OpenCode and stay empty for the other kinds.
HarnessSmokeTestResult harness_smoke_test_result(const HarnessProbeResult& probe, bool ok, std::string detail,
                                                 std::optional<std::string> bound_provider,
                                                 std::optional<std::string> bound_model,
                                                 std::optional<std::string> bound_context) {
  HarnessSmokeTestResult r;
  r.ok = ok;
  r.detail = std::move(detail);
  r.version = probe.version;
  r.absolute_path = probe.absolute_path;
  r.account_profile_id = probe.account_profile_id;
  r.account_key = probe.account_key;
  r.bound_provider = std::move(bound_provider);
  r.bound_model = std::move(bound_model);
  r.bound_context = std::move(bound_context);
  return r;
}

SmokeOutcome run_bounded_smoke_command(proc::Command cmd) {
  // With no input attached, a tool that stops to ask a question reads end of file instead of
  // waiting for a person.
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Null;
  // Lets end_group reach helpers the tool started, and not just the tool itself.
  cmd.own_process_group = true;
  auto child = proc::spawn(cmd);
  if (!child) return SmokeOutcome::err("start provider-owned smoke test: " + os_text(child.error()));
  auto polled = poll_to_exit(*child);
  if (auto* outcome = std::get_if<SmokeOutcome>(&polled)) return *outcome;
  // The tool has exited, but processes it left in its group may still be running; they are ended
  // before the outcome is returned.
  end_group(*child, true);
  return std::get<proc::ExitStatus>(polled).success() ? SmokeOutcome::passed() : SmokeOutcome::failed();
}

// Passes only if the tool exits successfully and its reply contains the marker. The output is
// drained on a second thread while this one watches the clock, because a full pipe would block the
// tool and make a working one look timed out.
SmokeOutcome run_bounded_marker_smoke_command(proc::Command cmd) {
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  cmd.own_process_group = true;
  auto child = proc::spawn(cmd);
  if (!child) return SmokeOutcome::err("start provider-owned smoke test: " + os_text(child.error()));
  if (!child->stdout_pipe()) {
    end_group(*child, false);
    return SmokeOutcome::err("capture provider-owned smoke test output");
  }
  // Starts the clock for the reader as well, so waiting for leftover output after the exit does
  // not add a second full run limit.
  const auto start = Clock::now();
  auto reader = std::make_shared<Reader>();
  std::thread thread;
  try {
    // The thread borrows the raw descriptor while the child keeps owning it. It therefore has to
    // be joined before child is destroyed, which finish_reader does on both paths below.
    thread = core::spawn_thread("smoke-output", [reader, fd = child->stdout_pipe().get()] { read_output(fd, *reader); });
  } catch (const std::system_error&) {
    end_group(*child, false);
    return SmokeOutcome::err("read provider-owned smoke test output");
  }
  // Pass true after a normal exit, to collect what is still in the pipe, and false after a timeout
  // or a polling error, when the output no longer matters.
  auto finish_reader = [&](bool wait_for_end) {
    if (wait_for_end) {
      // A descendant that left the group may still hold the pipe: read
      // until the run limit at most.
      std::unique_lock lock(reader->mutex);
      reader->changed.wait_until(lock, start + smoke_limits().run, [&] { return reader->outcome.done; });
    }
    // The lock above has been released by now: the reader needs the mutex to publish its outcome,
    // so joining while holding it would deadlock. The reader notices stop within about one 100 ms
    // poll.
    reader->stop = true;
    thread.join();
  };

  auto polled = poll_to_exit(*child);
  if (auto* outcome = std::get_if<SmokeOutcome>(&polled)) {
    finish_reader(false);
    return *outcome;
  }
  // Comes before the wait for the reader: ending the group closes the copies of the pipe its
  // members hold, so the reader can reach end of file promptly.
  end_group(*child, true);
  finish_reader(true);
  const proc::ExitStatus status = std::get<proc::ExitStatus>(polled);
  std::string bytes;
  {
    std::lock_guard lock(reader->mutex);
    // Reading problems and invalid UTF-8 are reported as errors ahead of the exit status, so they
    // are not mistaken for a tool that ran and failed.
    if (reader->outcome.error)
      return SmokeOutcome::err("read provider-owned smoke test output: " + *reader->outcome.error);
    bytes = std::move(reader->outcome.bytes);
  }
  if (!text::is_valid_utf8(bytes))
    return SmokeOutcome::err("read provider-owned smoke test output: stream did not contain valid UTF-8");
  if (!status.success()) return SmokeOutcome::failed();
  // The marker is sought in the extracted reply and not in the raw output, so its appearance in
  // some other kind of event does not count.
  return contains(smoke_reply_text(bytes), kSmokeMarker) ? SmokeOutcome::passed() : SmokeOutcome::failed();
}

// Joins the text of the reply events in line-by-line JSON output. A text event with data "A"
// followed by one with part.text "B" gives "AB". No separator is put between the pieces, so a
// marker split over several events is still found whole. Lines that are not JSON objects are
// skipped.
std::string smoke_reply_text(std::string_view output) {
  std::string reply;
  for (std::string_view line : text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->as_string();
    if (t != "text" && t != "message" && t != "assistant" && t != "agent.message") continue;
    const json::Value* piece = v->find("data");
    // The text is looked for in data, then text, then part.text. A field that exists but is not a
    // string does not stop the search.
    if (!piece || !piece->is_string()) piece = v->find("text");
    if (!piece || !piece->is_string()) {
      const json::Value* part = v->find("part");
      piece = part && part->is_object() ? part->find("text") : nullptr;
    }
    if (piece && piece->is_string()) reply += piece->as_string();
  }
  return reply;
}

// The mission command line both isolated smoke runs ask for: the smoke prompt
// in the throwaway workspace, under the tool's own overlay set by the caller.
Result<DesktopMissionArgvRequest> smoke_argv_request(const SmokeWorkspace& ws, std::string_view tool,
                                                     LocalHarnessKind harness, std::string_view model) {
  // Paths that are not valid UTF-8 are refused instead of being converted with loss, because the
  // command line must name the real folders.
  auto root_text = utf8_path(ws.root);
  if (!root_text) return fail(std::string(tool) + " smoke app-data path is not valid UTF-8");
  auto worktree_text = utf8_path(ws.worktree);
  if (!worktree_text) return fail(std::string(tool) + " smoke worktree path is not valid UTF-8");
  auto home_text = utf8_path(ws.home);
  if (!home_text) return fail(std::string(tool) + " smoke home path is not valid UTF-8");
  DesktopMissionArgvRequest request;
  request.harness = harness;
  request.prompt = kIsolatedSmokePrompt;
  request.model = model;
  request.user_home = *home_text;
  // The throwaway root stands in for the application's data folder, and the smoke id for the task
  // id.
  request.app_data_root = *root_text;
  request.worktree = *worktree_text;
  request.task_id = ws.id;
  return request;
}

namespace {

// Runs the provider's command with the mission's command-line words after
// it, in the throwaway worktree, until the ready marker or the run limit.
SmokeOutcome run_smoke_mission(proc::Command cmd, std::span<const std::string> mission_argv, const SmokeWorkspace& ws) {
  auto args = spec_cli_args(mission_argv);
  if (!args) return SmokeOutcome::err(args.error());
  // Appended after the words already in cmd, which for OpenCode are the launcher's options and the
  // program itself.
  cmd.args.insert(cmd.args.end(), args->begin(), args->end());
  cmd.cwd = ws.worktree;
  return run_bounded_marker_smoke_command(std::move(cmd));
}

}  // namespace

// Order matters: the workspace comes first, then the isolation inside its worktree, then the run.
// After that the isolation is cleaned up and the whole root removed, whatever the run answered.
SmokeOutcome run_grok_provider_smoke(const fs::path& program, const fs::path& invocation) {
  auto ws = smoke_workspace("Grok", "tessivar-grok-smoke-");
  if (!ws) return SmokeOutcome::err(ws.error());
  auto isolation = prepare_grok_runtime_isolation(ws->worktree, std::nullopt);
  if (!isolation) {
    (void)files::remove_tree(ws->root);
    return SmokeOutcome::err(isolation.error());
  }
  // A lambda so that each early return inside it still passes through the cleanup below.
  auto run = [&]() -> SmokeOutcome {
    auto request = smoke_argv_request(*ws, "Grok", LocalHarnessKind::Grok, kGrokSmokeModel);
    if (!request) return SmokeOutcome::err(request.error());
    request->verify = true;
    request->grok_isolation = grok_isolation_overlay(*isolation);
    auto argv = interpret_desktop_mission_argv(*request);
    if (!argv) return SmokeOutcome::err(argv.error());

    proc::Command cmd = std_command_for_harness_program(program, invocation);
    apply_grok_privacy_environment(cmd);
    const fs::path& home = isolation->home;
    // HOME, the Grok home and the XDG folders are all set from the isolation, so lookups through
    // these variables lead there and not to the user's own folders.
    cmd.set_env("HOME", home.native());
    cmd.set_env("GROK_HOME", isolation->grok_home.native());
    cmd.set_env("GROK_AUTH_PATH", isolation->grok_auth_path.native());
    cmd.set_env("XDG_CONFIG_HOME", (home / ".config").native());
    cmd.set_env("XDG_CACHE_HOME", (home / ".cache").native());
    cmd.set_env("XDG_DATA_HOME", (home / ".local/share").native());
    cmd.set_env("XDG_STATE_HOME", (home / ".local/state").native());
    for (const char* name : {"GROK_MEMORY", "GROK_SUBAGENTS", "GROK_WEB_FETCH", "GROK_WORKFLOWS"})
      cmd.set_env(name, "0");
    cmd.set_env("GROK_RESPECT_GITIGNORE", "1");
    return run_smoke_mission(std::move(cmd), *argv, *ws);
  };
  SmokeOutcome outcome = run();
  Status cleaned = cleanup_grok(*isolation);
  (void)files::remove_tree(ws->root);
  // A cleanup failure replaces the run's outcome, even a pass, so success is never reported over
  // an isolation that could not be cleaned up.
  if (!cleaned) return SmokeOutcome::err(cleaned.error());
  return outcome;
}

void set_opencode_smoke_sandbox(OpenCodeSmokeSandbox sandbox) {
  std::lock_guard lock(opencode_sandbox_mutex);
  opencode_sandbox_slot() = std::move(sandbox);
}

SmokeOutcome run_opencode_provider_smoke(const fs::path& program, const fs::path& invocation) {
  auto ws = smoke_workspace("OpenCode", "tessivar-opencode-smoke-");
  if (!ws) return SmokeOutcome::err(ws.error());
  auto isolation = prepare_opencode_runtime_isolation(ws->root, ws->id, std::string(kOpenCodeSmokeModel));
  if (!isolation) {
    (void)files::remove_tree(ws->root);
    return SmokeOutcome::err(isolation.error());
  }
  // Starts the proxy with an allowlist derived from the sealed provider and stores it in the
  // isolation, which keeps it running for as long as the isolation exists. The lambda gathers both
  // failures into the single exit below.
  auto proxy = [&]() -> Status {
    auto allowlist = opencode_egress::opencode_egress_allowlist(isolation->sealed_provider);
    if (!allowlist) return fail(allowlist.error());
    auto started = opencode_egress::start_opencode_egress_proxy(std::move(*allowlist));
    if (!started) return fail(started.error());
    isolation->egress_proxy = std::move(*started);
    return {};
  }();
  if (!proxy) {
    // Removing the smoke root takes the isolation's folders with it.
    (void)files::remove_tree(ws->root);
    return SmokeOutcome::err(proxy.error());
  }
  auto run = [&]() -> SmokeOutcome {
    auto request = smoke_argv_request(*ws, "OpenCode", LocalHarnessKind::OpenCode, kOpenCodeSmokeModel);
    if (!request) return SmokeOutcome::err(request.error());
    request->verify = false;
    request->opencode_isolation = opencode_isolation_overlay(isolation->private_home, isolation->provider_auth_path,
                                                             isolation->sealed_provider, isolation->sealed_model);
    auto argv = interpret_desktop_mission_argv(*request);
    if (!argv) return SmokeOutcome::err(argv.error());

    OpenCodeSmokeSandbox sandbox;
    {
      std::lock_guard lock(opencode_sandbox_mutex);
      // Copied under the lock, so the two functions are then called without holding it.
      sandbox = opencode_sandbox_slot();
    }
    if (!sandbox.write_profile || !sandbox.launcher)
      return SmokeOutcome::err("the sandboxed OpenCode command is not available in this build");
    auto profile = sandbox.write_profile(*isolation, ws->worktree);
    if (!profile) return SmokeOutcome::err(profile.error());
    auto launcher = sandbox.launcher();
    if (!launcher) return SmokeOutcome::err(launcher.error());

    proc::Command cmd(launcher->native());
    for (auto& [name, value] : safe_parent_environment()) cmd.set_env(name, value);
    const char* own_path = std::getenv("PATH");
    // An unset PATH is passed as no value, which keeps it distinct from one that is set but empty.
    const std::string child_path =
        harness_child_path({invocation, program}, own_path ? std::optional<std::string>(own_path) : std::nullopt);
    if (!child_path.empty()) cmd.set_env("PATH", child_path);
    // Makes the final command the launcher, -f, the profile, the OpenCode program and then the
    // mission's words, which run_smoke_mission appends.
    cmd.args = {"-f", profile->native(), program.native()};
    auto env = opencode_host_spawn_env(*isolation);
    if (!env) return SmokeOutcome::err(env.error());
    // Applied after the inherited variables and PATH, so the isolation has the last word on the
    // child's environment.
    for (auto& [name, value] : *env) cmd.set_env(name, value);
    return run_smoke_mission(std::move(cmd), *argv, *ws);
  };
  SmokeOutcome outcome = run();
  Status cleaned = cleanup_opencode_runtime_isolation(*isolation);
  (void)files::remove_tree(ws->root);
  // As with Grok, a failed cleanup takes the place of the run's own outcome.
  if (!cleaned) outcome = SmokeOutcome::err(cleaned.error());
  // Dropping the isolation stops its egress proxy.
  return outcome;
}

// The program path is verified before an isolation is created. Once the isolation exists, each
// return goes through with_devin_cleanup, so neither a failed start nor a failed handshake skips
// its removal.
SmokeOutcome run_devin_acp_smoke_with_key(const fs::path& program, std::string_view api_key) {
  auto verified = verify_devin_program_path(program);
  if (!verified) return SmokeOutcome::err(verified.error());
  auto isolation = devin_probe_isolation("acp-smoke");
  if (!isolation) return SmokeOutcome::err(isolation.error());
  const fs::path work_dir = isolation->private_home;
  auto started = [&]() -> Result<proc::Child> {
    auto proxy = opencode_egress::start_devin_egress_proxy();
    if (!proxy) return fail(proxy.error());
    // Stored before the command is built, because confined_devin_probe_command receives the
    // isolation that now holds the proxy.
    isolation->egress_proxy = std::move(*proxy);
    auto cmd = confined_devin_probe_command(*isolation, program, work_dir, false);
    if (!cmd) return fail(cmd.error());
    cmd->arg("acp");
    cmd->in = proc::Stdio::Pipe;
    cmd->out = proc::Stdio::Pipe;
    cmd->err = proc::Stdio::Null;
    cmd->own_process_group = true;
    auto child = proc::spawn(*cmd);
    if (!child) return fail("start provider-owned smoke test: " + child.error());
    return child;
  }();
  if (!started) return with_devin_cleanup(SmokeOutcome::err(started.error()), *isolation);
  SmokeOutcome outcome = devin_handshake(*started, api_key, work_dir);
  // The agent is ended before the cleanup, since its working folder is the private home belonging
  // to the isolation.
  end_devin_agent(*started);
  return with_devin_cleanup(std::move(outcome), *isolation);
}

SmokeOutcome run_devin_acp_smoke(const fs::path& program) {
  auto key = devin_acp_api_key();
  if (!key) return SmokeOutcome::err(key.error());
  // The test only borrows a view of the key, so key must stay alive and unwiped until this call
  // returns; it is wiped straight after, whatever the outcome.
  SmokeOutcome outcome = run_devin_acp_smoke_with_key(program, key->view());
  key->wipe();
  return outcome;
}

Result<HarnessSmokeTestResult> test_local_harness(LocalHarnessState& state, LocalHarnessKind kind,
                                                  const std::optional<std::string>& account_profile_id) {
  // A placeholder that both branches below overwrite before probe is read.
  Result<HarnessProbeResult> probe = fail("");
  std::optional<fs::path> codex_home;
  if (kind != LocalHarnessKind::Codex) {
    if (account_profile_id && *account_profile_id != "system")
      return fail("this provider exposes one system-owned CLI session on macOS");
    // The last argument forces a fresh probe, so the test does not rest on a cached sign-in state.
    probe = probe_one_harness_cached(state, kind, std::nullopt, true);
  } else {
    std::string id = "default";
    std::optional<std::string> label = "Default Codex account";
    if (account_profile_id && *account_profile_id != "default") {
      id = *account_profile_id;
      // Drops the default label, so an id that the registry does not list goes on without one.
      // Whether such an id is accepted is left to codex_profile_home.
      label.reset();
      auto registry = load_codex_profiles();
      if (!registry) return fail(registry.error());
      for (const auto& p : registry->profiles)
        if (p.id == id) label = p.label;
    }
    auto home = codex_profile_home(id);
    if (!home) return fail(home.error());
    codex_home = *home;
    probe = probe_codex_profile_cached(state, *home, id, label, true);
  }
  if (!probe) return fail(probe.error());

  // Not being ready is an answer with ok false and not a failed call, so the caller still gets the
  // probe's details and the reason to show.
  if (!probe->installed || probe->auth != "ok")
    return harness_smoke_test_result(
        *probe, false,
        probe->auth_detail.value_or("The official CLI must report an authenticated session before testing."),
        std::nullopt, std::nullopt, std::nullopt);
  struct stat st{};
  // Looks at the path again just before use: a missing path, a failed stat or anything other than
  // a regular file ends the test here. stat follows links, so a link to a regular file is
  // accepted.
  if (!probe->absolute_path || ::stat(probe->absolute_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return harness_smoke_test_result(
        *probe, false,
        "The provider executable changed after its identity was checked. Test this exact profile again.",
        std::nullopt, std::nullopt, std::nullopt);
  const fs::path program(*probe->absolute_path);
  const fs::path invocation = harness_invocation_for_program(kind, program);

  std::optional<std::string> bound_provider, bound_model, bound_context;
  SmokeOutcome outcome;
  switch (kind) {
    case LocalHarnessKind::Grok: outcome = run_grok_provider_smoke(program, invocation); break;
    case LocalHarnessKind::OpenCode: {
      // Filled in before the run, so a failed or broken test also reports which model it was bound
      // to. The provider is the part before the first slash: "vendor/model" gives "vendor".
      bound_model = std::string(kOpenCodeSmokeModel);
      bound_provider = bound_model->substr(0, bound_model->find('/'));
      // Optional information: when no context id can be obtained the field stays empty and the
      // test still runs.
      if (auto context = execution_spec::opencode_local_execution_context_id()) bound_context = *context;
      outcome = run_opencode_provider_smoke(program, invocation);
      break;
    }
    case LocalHarnessKind::Devin: outcome = run_devin_acp_smoke(program); break;
    default: outcome = run_plain_test(kind, program, invocation, codex_home); break;
  }
  const OutcomeTexts texts = outcome_texts(kind);
  const bool passed = outcome.kind == SmokeOutcome::Kind::Passed;
  // An error shows its own text, while passed and failed use the fixed sentences for the kind; ok
  // is true for a pass alone.
  std::string detail = outcome.kind == SmokeOutcome::Kind::Error ? outcome.error
                       : passed                                  ? std::string(texts.passed)
                                                                 : std::string(texts.failed);
  return harness_smoke_test_result(*probe, passed, std::move(detail), std::move(bound_provider),
                                   std::move(bound_model), std::move(bound_context));
}

}  // namespace local_harness
