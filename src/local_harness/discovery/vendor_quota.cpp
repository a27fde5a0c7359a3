/*
 * Asks a Codex app-server child one account question over JSON lines and turns the answer, or
 * whatever went wrong, into a status result. The caller spawns the child and a detached worker
 * holds the conversation, ends and reaps the child, and only then publishes the result. The caller
 * waits for a limited time; after that it signals the child and returns a time-out while the
 * worker cleans up behind it. Both sides share a reference-counted record whose mutex ties
 * signalling to reaping, so any new signal or reap has to go through it.
 */
#include "local_harness/discovery/vendor_quota.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "context/app_config.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/command_resolution.hpp"

namespace vendor_quota {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Consumed by the next probe that reaches its worker start, so one request stages exactly one
// failure.
std::atomic<bool> fail_worker_start{false};

constexpr std::string_view kTimedOut = "Codex app-server account probe timed out";

// What the caller, the worker and the follow-up kill share. `reaped` is set
// under the mutex in the same step as the reap, so a signal sent under the
// mutex while it is clear can only reach our child (or its group, whose id
// cannot be reused while the child is unreaped).
struct Exchange {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<QuotaProbeResult> result;
  bool reaped = false;
  pid_t pid = -1;
};

// The caller must not hold the mutex, since it is taken here and is not recursive. The pid check
// matters because kill treats zero and negative numbers as process groups or as every process it
// may signal.
void signal_if_unreaped(Exchange& ex, int sig, bool group) {
  std::lock_guard lock(ex.mutex);
  if (ex.reaped) return;
  if (group)
    (void)proc::signal_group_checked(ex.pid, sig);
  else if (proc::is_signallable_pid(ex.pid))
    (void)::kill(ex.pid, sig);
}

// Kills the child's group, then reaps the child without ever blocking while
// the mutex is held.
void stop_and_reap(Exchange& ex, proc::Child& child) {
  child.stdin_pipe().reset();
  child.stdout_pipe().reset();
  // The child is also signalled by its own pid, so its end does not depend on the group signal
  // having been delivered.
  signal_if_unreaped(ex, SIGKILL, true);
  signal_if_unreaped(ex, SIGKILL, false);
  while (true) {
    {
      std::lock_guard lock(ex.mutex);
      auto polled = child.try_wait();
      // A failed status query counts as reaped too: the loop ends, and no later signal goes to a
      // pid that may no longer be ours.
      if (!polled || *polled) {
        ex.reaped = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lines of the child's standard output through an 8 KiB buffer. A read that
// blocks past `hard_stop` gives up (the caller has answered long before).
class LineReader {
 public:
  LineReader(int fd, Clock::time_point hard_stop) : fd_(fd), hard_stop_(hard_stop) {}

  enum class Got { Line, End, Error };
  // Returns one line with its line feed, reading only when the buffer holds no complete one. With
  // an 8-byte line and 4 bytes of the next buffered, the first call returns the 8 and moves pos_
  // to 8; the second finds no line feed, drops the 8 used bytes and reads more behind the 4.
  Got next(std::string& line, std::string& error) {
    line.clear();
    while (true) {
      size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.assign(buf_, pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        return checked(line, error);
      }
      // Text left after the last line feed is still delivered as a final line; the call after that
      // reports the end.
      if (eof_) {
        if (pos_ == buf_.size()) return Got::End;
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        return checked(line, error);
      }
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      auto now = Clock::now();
      if (now >= hard_stop_) {
        error = "Codex app-server probe timed out";
        return Got::Error;
      }
      // Waits are cut into slices of at most 100 ms. The added 1 makes up for the rounding down:
      // with 0.4 ms left the wait is 1 ms, not a busy loop of zero waits.
      pollfd p{fd_, POLLIN, 0};
      int wait_ms = static_cast<int>(
          std::min<int64_t>(100, std::chrono::duration_cast<std::chrono::milliseconds>(hard_stop_ - now).count() + 1));
      int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0 && errno != EINTR) {
        error = "read Codex app-server: " + core::last_os_error();
        return Got::Error;
      }
      // A time-out or an interrupted poll goes back to the hard stop check above.
      if (rc <= 0) continue;
      char chunk[8192];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0)
        buf_.append(chunk, static_cast<size_t>(got));
      else if (got == 0)
        eof_ = true;
      else if (errno != EINTR && errno != EAGAIN) {
        error = "read Codex app-server: " + core::last_os_error();
        return Got::Error;
      }
    }
  }

 private:
  // Invalid UTF-8 in any line ends the exchange, even if that line would have been skipped as
  // unrelated.
  static Got checked(const std::string& line, std::string& error) {
    if (text::is_valid_utf8(line)) return Got::Line;
    error = "read Codex app-server: stream did not contain valid UTF-8";
    return Got::Error;
  }
  int fd_;
  Clock::time_point hard_stop_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The response with the wanted id; lines that are blank, not JSON, requests
// or notifications of the child, or responses to other ids are skipped.
Result<json::Value> wait_for_rpc_response(LineReader& reader, uint64_t id, Clock::time_point deadline) {
  std::string line, error;
  while (true) {
    // The deadline is looked at between lines only; a wait inside the reader is bounded by its own
    // hard stop. It thus stops a child that keeps sending unrelated lines.
    if (Clock::now() >= deadline) return fail("Codex app-server probe timed out");
    switch (reader.next(line, error)) {
      case LineReader::Got::End: return fail("Codex app-server closed stdout before account response");
      case LineReader::Got::Error: return fail(error);
      case LineReader::Got::Line: break;
    }
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto v = json::parse(trimmed);
    // A message with a method is the child's own request or notification, and its id may equal
    // ours by chance because each side numbers its own requests.
    if (!v || !v->is_object() || v->find("method")) continue;
    const json::Value* got = v->find("id");
    // The number kind is tested before the conversion, so an id sent as the string "2" does not
    // match request 2.
    if (got && got->is_number() && got->number_kind() == json::NumberKind::Unsigned && got->as_u64() == id)
      return std::move(*v);
  }
}

Status write_line(int fd, const std::string& line, const std::string& what) {
  if (core::write_all(fd, line.data(), line.size())) return {};
  return fail(what + ": " + core::last_os_error());
}

// The order is fixed by the protocol: initialize and its response, the initialized notification,
// then the account method. One deadline covers both responses, so with a limit of 8 s an
// initialize that takes 3 s leaves 5 s for the rest.
QuotaProbeResult exchange(proc::Child& child, const std::string& method, const CodexRpcLimits& limits,
                          Clock::time_point started) {
  if (!child.stdin_pipe()) return result_status("unavailable", "Codex app-server stdin unavailable");
  if (!child.stdout_pipe()) return result_status("unavailable", "Codex app-server stdout unavailable");
  const int in = child.stdin_pipe().get();
  // The hard stop is the sum of all three limits, so it falls after the caller's answer time and
  // the follow-up kill: limits of 10, 1 and 8 s would put it 19 s after the start.
  LineReader reader(child.stdout_pipe().get(), started + limits.answer + limits.kill_after + limits.exchange);
  const auto deadline = Clock::now() + limits.exchange;
  auto unavailable = [](std::string text) { return result_status("unavailable", text); };

  json::Value client =
      json::obj({{"name", "tessivar_desktop"}, {"title", "Tessivar Desktop"}, {"version", app_config::kVersion}});
  json::Value init_params = json::obj({{"clientInfo", std::move(client)}, {"capabilities", json::Value::object()}});
  if (auto w = write_line(in, encode_rpc(1, "initialize", init_params), "write initialize"); !w)
    return unavailable(w.error());
  auto init = wait_for_rpc_response(reader, 1, deadline);
  if (!init) return unavailable(init.error());
  // The whole error object is passed as text, so the classification can match words outside its
  // message as well.
  if (const json::Value* error = init->find("error")) return classify_rpc_error(error->dump());

  if (auto w = write_line(in, encode_notification("initialized", json::Value::object()), "write initialized"); !w)
    return unavailable(w.error());
  if (auto w = write_line(in, encode_rpc(2, method, json::Value::object()), "write " + method); !w)
    return unavailable(w.error());
  auto answer = wait_for_rpc_response(reader, 2, deadline);
  if (!answer) return unavailable(answer.error());
  if (const json::Value* error = answer->find("error")) {
    const json::Value* message = error->is_object() ? error->find("message") : nullptr;
    return classify_rpc_error(message && message->is_string() ? message->as_string() : "Codex account RPC failed");
  }
  const json::Value* result = answer->find("result");
  return result_ok(result ? *result : json::Value());
}

}  // namespace

json::Value to_json(const QuotaProbeResult& r) {
  json::Value out = json::obj({{"status", r.status}});
  if (r.payload) out.set("payload", *r.payload);
  if (r.detail) out.set("detail", *r.detail);
  if (r.retry_after_ms) out.set("retryAfterMs", *r.retry_after_ms);
  return out;
}

QuotaProbeResult result_status(std::string_view status, std::string_view detail) {
  return QuotaProbeResult{std::string(status), std::nullopt, std::string(detail), std::nullopt};
}

QuotaProbeResult result_ok(json::Value payload) {
  return QuotaProbeResult{"ok", std::move(payload), std::nullopt, std::nullopt};
}

// Matches words regardless of ASCII case, and the revoked group is tested first: "Unauthorized:
// not logged in" becomes auth_revoked, not unavailable. An unmatched message is passed on as the
// detail.
QuotaProbeResult classify_rpc_error(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("token revoked") || has("invalid oauth") || has("unauthorized"))
    return result_status("auth_revoked", "Codex rejected the subscription token");
  if (has("not logged") || has("authentication required") || has("unauthenticated"))
    return result_status("unavailable", "Codex is not signed in");
  return result_status("unavailable", message);
}

// The line feed ends the message, since both directions carry one JSON object per line.
std::string encode_rpc(uint64_t id, std::string_view method, const std::optional<json::Value>& params) {
  json::Value v = json::obj({{"id", id}, {"method", method}});
  if (params) v.set("params", *params);
  return v.dump() + "\n";
}

std::string encode_notification(std::string_view method, const std::optional<json::Value>& params) {
  json::Value v = json::obj({{"method", method}});
  if (params) v.set("params", *params);
  return v.dump() + "\n";
}

void fail_next_worker_start_for_tests() { fail_worker_start = true; }

QuotaProbeResult probe_codex_rpc(std::string_view program, const fs::path& codex_home, const proc::Env& env,
                                 std::string_view method, const CodexRpcLimits& limits) {
  std::optional<std::string> parent_path;
  for (const auto& [name, value] : env)
    if (name == "PATH") {
      parent_path = value;
      break;
    }
  const std::string child_path = local_harness::harness_child_path({fs::path(program)}, parent_path);

  proc::Command cmd(std::string(program),
                    {"-c", "cli_auth_credentials_store=\"file\"", "app-server", "--listen", "stdio://"});
  // PATH is left out of the copy and set once from the computed value. CODEX_HOME is set after the
  // copy, so the chosen profile wins over one in the given environment.
  for (const auto& [name, value] : env)
    if (name != "PATH") cmd.set_env(name, value);
  if (!child_path.empty()) cmd.set_env("PATH", child_path);
  cmd.set_env("CODEX_HOME", codex_home.native());
  cmd.cwd = "/";
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  const auto started = Clock::now();
  auto spawned = proc::spawn(cmd);
  if (!spawned) return result_status("unavailable", "Could not spawn Codex app-server (" + spawned.error() + ")");

  // Shared ownership is needed because the worker and the follow-up kill can outlive this call
  // after a time-out.
  auto ex = std::make_shared<Exchange>();
  ex->pid = spawned->pid();
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  auto worker = [ex, child, method = std::string(method), limits, started] {
    QuotaProbeResult r = exchange(*child, method, limits, started);
    // Reaping comes before the result is published, so a caller that gets an answer leaves no
    // child behind. It also has to come before the lock, which it takes itself.
    stop_and_reap(*ex, *child);
    std::lock_guard lock(ex->mutex);
    ex->result = std::move(r);
    ex->done.notify_all();
  };
  try {
    if (fail_worker_start.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    core::spawn_thread("codex-app-server-probe", worker).detach();
  } catch (const std::system_error& e) {
    // Without a worker nobody else would reap the child, so it is done here before returning.
    stop_and_reap(*ex, *child);
    return result_status("unavailable", std::string("Codex app-server probe worker could not start: ") + e.what());
  }

  std::unique_lock lock(ex->mutex);
  if (ex->done.wait_for(lock, limits.answer, [&] { return ex->result.has_value(); })) return *ex->result;
  // Signalling takes the same mutex, so keeping it locked here would deadlock.
  lock.unlock();

  // Too late: stop the child while it is still ours; its late answer is
  // dropped. KILL follows to its whole group unless it has gone by then.
  signal_if_unreaped(*ex, SIGTERM, false);
  // The pause gives the child time to end on TERM. Once its output closes, the worker's read ends
  // and it reaps the child, after which this kill does nothing.
  auto follow_up = [ex, after = limits.kill_after] {
    std::this_thread::sleep_for(after);
    signal_if_unreaped(*ex, SIGKILL, true);
  };
  try {
    std::thread(follow_up).detach();
  } catch (const std::system_error&) {
    // With no thread to wait in, the kill is sent at once and the grace time is given up, so the
    // caller is not held longer.
    signal_if_unreaped(*ex, SIGKILL, true);
  }
  return result_status("unavailable", kTimedOut);
}

}  // namespace vendor_quota
