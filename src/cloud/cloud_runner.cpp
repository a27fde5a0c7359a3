/*
 * Runs each cloud operation in a child process and turns what the child prints into one outcome. A
 * reader thread cuts the child's output into lines and queues them; run_cloud_op() takes them from
 * the queue, feeds them to the protocol client and watches two time limits until the client holds
 * an outcome. Each path that has started a child reaps it before it returns or tries again. The
 * functions below it check their arguments first, so bad input never starts a child, and a
 * dispatch may run a second operation to clean up after a refusal.
 */
#include "cloud/cloud_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/command_resolution.hpp"

namespace devin_cloud {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kVersion = "devin-swe-2-max";
constexpr size_t kReadBuffer = 8 * 1024;
// How often the reader looks whether the operation still wants its lines.
constexpr int kReaderTickMs = 100;

// Shared by the reader thread and OutputLines, with the mutex guarding every other field. The
// reader sets closed when no more lines will come; the receiver sets receiver_gone to make the
// reader stop.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;
  bool receiver_gone = false;
};

// Polls with a short timeout instead of blocking in read(), because a silent child would otherwise
// keep the thread from seeing receiver_gone and the join in ~OutputLines() would hang. Each way
// out of the loop ends by setting closed, so a waiting receiver always wakes.
void reader_body(LineChannel& channel, int fd) {
  auto push = [&](std::string_view bytes) {
    std::string line = text::utf8_lossy(bytes);
    std::lock_guard lock(channel.mutex);
    channel.lines.push_back(std::move(line));
    channel.ready.notify_one();
  };
  std::string buffer;
  char chunk[kReadBuffer];
  bool at_end = false;
  while (true) {
    {
      std::lock_guard lock(channel.mutex);
      if (channel.receiver_gone) break;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kReaderTickMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    // The poll result bits need no look: on a hang-up read() returns the remaining bytes first and
    // then 0.
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // Only a real end of output makes the unfinished rest a line. After a read error, or when
      // the receiver has gone, the rest is dropped.
      at_end = got == 0;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    // Passes on whole lines with their terminator and keeps the rest for the next read: "ab\ncd"
    // queues "ab\n" and leaves "cd". Decoding whole lines also keeps a multi-byte character intact
    // when two reads split it.
    size_t start = 0;
    for (size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1)
      push(std::string_view(buffer).substr(start, lf + 1 - start));
    buffer.erase(0, start);
  }
  // A last line without its terminator still counts.
  if (at_end && !buffer.empty()) push(buffer);
  std::lock_guard lock(channel.mutex);
  channel.closed = true;
  channel.ready.notify_one();
}

// The child's standard output as lines, read on a thread of its own so that
// the child never stalls on a full pipe. Lines already read are handed out
// before the end is reported. Invalid UTF-8 is decoded lossily and reading
// goes on. The thread ends at the end of the output, or within a tick once
// this object is gone, and is joined then.
class OutputLines {
 public:
  explicit OutputLines(core::UniqueFd fd) : channel_(std::make_shared<LineChannel>()) {
    try {
      // The thread's closure owns the descriptor, so it stays open for as long as reader_body()
      // uses it.
      auto owned = std::make_shared<core::UniqueFd>(std::move(fd));
      thread_ = core::spawn_thread("devin-cloud-reader", [channel = channel_, owned] { reader_body(*channel, owned->get()); });
    } catch (const std::system_error& e) {
      core::panic(std::string("start the devin acp --cloud output reader: ") + e.what());
    }
  }
  ~OutputLines() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->receiver_gone = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  enum class Got { Line, Nothing, Closed };
  // Waits at most the given time and returns early for a line or the end. The queue is tested
  // before closed, so Closed is answered only once it is empty; Nothing means that the time ran
  // out.
  Got receive(std::string& line, Clock::duration wait) {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait_for(lock, wait, [&] { return !channel_->lines.empty() || channel_->closed; });
    if (!channel_->lines.empty()) {
      line = std::move(channel_->lines.front());
      channel_->lines.pop_front();
      return Got::Line;
    }
    return channel_->closed ? Got::Closed : Got::Nothing;
  }

 private:
  std::shared_ptr<LineChannel> channel_;
  std::thread thread_;
};

// Tells whether the child has exited but leaves it unreaped (WNOWAIT), so its pid stays reserved
// until child.wait(). With WNOHANG a running child also gives 0, and only si_pid tells the cases
// apart; that is why info starts zeroed. A failed query sets failed and answers false.
bool exited_unreaped(pid_t pid, bool& failed) {
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (rc < 0 && errno == EINTR);
  failed = rc < 0;
  return rc == 0 && info.si_pid == pid;
}

std::string did_not_finish(std::chrono::seconds deadline) {
  return "devin acp --cloud did not finish within " + std::to_string(deadline.count()) + "s";
}

enum class Attempt { Outcome, WatchdogExpired };

}  // namespace

// Chooses by position in CloudOp's variant, so a reordering there would swap the limits without a
// compile error. Any index above 2 gets the capacity limit.
std::chrono::seconds CloudTimings::deadline_of(const CloudOp& op) const {
  switch (op.value.index()) {
    case 0: return dispatch_deadline;
    case 1: return poll_deadline;
    case 2: return stop_deadline;
    default: return capacity_deadline;
  }
}

// A grace of 0 still looks once, then kills without sleeping. The group is signalled before wait()
// in both paths, since reaping the leader would free its id for reuse. A child that was already
// reaped is left alone for the same reason. If the exit query fails, waiting on is pointless and
// the kill follows at once.
void reap(proc::Child& child, milliseconds grace, milliseconds poll) {
  if (child.reaped()) return;
  const auto until = Clock::now() + grace;
  while (true) {
    bool query_failed = false;
    if (exited_unreaped(child.pid(), query_failed)) {
      // The leader is a zombie, so its group id cannot have been reused.
      if (child.leads_group()) (void)proc::signal_group_checked(child.pid(), SIGKILL);
      (void)child.wait();
      return;
    }
    const auto now = Clock::now();
    if (query_failed || now >= until) break;
    // Never sleeps past the end of the grace: with 30 ms left and a poll of 100 ms it sleeps 30
    // ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, until - now));
  }
  if (child.leads_group()) (void)proc::signal_group_checked(child.pid(), SIGKILL);
  (void)child.kill();
  (void)child.wait();
}

Result<std::string> cloud_cwd() {
  auto base = files::private_temp_base();
  if (!base) return fail(base.error());
  return text::lossy_path(*base);
}

// Only a child that stays silent on initialize is tried again; every other fault returns at once.
// Both clocks restart with each attempt, so the defaults give up after about 3 times 30 s. An
// operation that got past initialize is never repeated here, which matters for a dispatch, as it
// may already have created a session.
CloudOutcome run_cloud_op(const CloudOp& op, const CloudTimings& timings) {
  const std::chrono::seconds deadline_span = timings.deadline_of(op);
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    auto found = local_harness::command_invocation_resolution("devin");
    if (!found.path) return acp_cloud::failed("devin not found on PATH or in a managed toolchain");
    auto folder = files::private_temp_base();
    if (!folder) return acp_cloud::failed("start devin acp --cloud: " + folder.error());

    proc::Command cmd = local_harness::std_command_for_harness_program(*found.path, *found.path);
    cmd.args = {"acp", "--cloud"};
    cmd.in = proc::Stdio::Pipe;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Null;
    cmd.cwd = *folder;
    auto child = proc::spawn(cmd);
    if (!child) return acp_cloud::failed("start devin acp --cloud: " + child.error());
    if (!child->stdin_pipe()) {
      reap(*child, milliseconds(0));
      return acp_cloud::failed("capture devin acp --cloud stdin");
    }
    if (!child->stdout_pipe()) {
      reap(*child, milliseconds(0));
      return acp_cloud::failed("capture devin acp --cloud stdout");
    }

    // Declared after the child and before the client, so on return the client is destroyed first,
    // then the reader is joined, and the child object goes last.
    OutputLines lines(std::move(child->stdout_pipe()));
    acp_cloud::AcpCloudClient client(std::make_unique<acp_cloud::FdWriter>(std::move(child->stdin_pipe())), op);
    if (auto started = client.start(); !started) {
      reap(*child, milliseconds(0));
      return acp_cloud::failed("write initialize: " + started.error());
    }
    const auto start = Clock::now();
    const auto deadline = start + deadline_span;
    Attempt result = Attempt::Outcome;
    while (!client.outcome()) {
      const auto now = Clock::now();
      // Tested before the deadline, so when both have passed without an initialize answer the
      // attempt is repeated rather than failed.
      if (!client.initialized() && now - start >= timings.initialize_watchdog) {
        reap(*child, milliseconds(0));
        result = Attempt::WatchdogExpired;
        break;
      }
      if (now >= deadline) {
        reap(*child, milliseconds(0));
        return acp_cloud::failed(did_not_finish(deadline_span));
      }
      std::string line;
      // The deadline test above keeps this wait positive. With 400 ms left and a line_wait of 1 s
      // it waits 400 ms, so the deadline is not overshot by a full wait.
      switch (lines.receive(line, std::min<Clock::duration>(deadline - now, timings.line_wait))) {
        case OutputLines::Got::Nothing: break;
        case OutputLines::Got::Closed: (void)client.finish_eof(); break;
        case OutputLines::Got::Line:
          if (auto fed = client.feed_line(line); !fed) {
            reap(*child, milliseconds(0));
            return acp_cloud::failed("devin acp --cloud write failed: " + fed.error());
          }
          break;
      }
    }
    if (result == Attempt::WatchdogExpired) continue;
    // Its standard input closed with the outcome: a well-behaved child
    // leaves by itself.
    reap(*child, timings.finish_grace, timings.reap_poll);
    return *client.outcome();
  }
  return acp_cloud::failed("devin acp --cloud never answered initialize (" + std::to_string(timings.attempts) +
                           " attempts)");
}

Status require_repository_full_name(std::string_view repository) {
  auto allowed = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    });
  };
  // Splits at the first slash. A second one ends up in the name, where it is not an allowed
  // character: "a/b/c" gives "a" and "b/c" and is refused. "a/" fails because the name is empty.
  const size_t slash = repository.find('/');
  if (slash == std::string_view::npos || !allowed(repository.substr(0, slash)) ||
      !allowed(repository.substr(slash + 1)))
    return fail("repository must be an exact GitHub owner/name identity");
  return {};
}

bool is_session_id(std::string_view id) {
  constexpr std::string_view kPrefix = "devin-";
  // The exact length, 6 + 32 = 38, is checked first, so the iterator arithmetic below stays inside
  // the view.
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(), text::is_hex_digit);
}

// Answers an error only for bad arguments. A missing temporary folder or a failed run comes back
// as a normal JSON answer of kind "failed", so callers must look at the kind as well.
Result<json::Value> devin_cloud_dispatch(const std::string& prompt, const std::string& repository_full_name,
                                         const CloudTimings& timings) {
  if (text::is_blank(prompt)) return fail("Devin Cloud brief is empty");
  if (auto ok = require_repository_full_name(repository_full_name); !ok) return fail(ok.error());
  auto cwd = cloud_cwd();
  if (!cwd) return acp_cloud::to_json(acp_cloud::failed("start devin acp --cloud: " + cwd.error()));
  const CloudOutcome outcome =
      run_cloud_op(CloudOp::Dispatch{*cwd, prompt, kVersion, repository_full_name}, timings);
  json::Value answer = acp_cloud::to_json(outcome);
  // A refusal that came after the session was created leaves a session
  // behind in the cloud: it is stopped and archived at once.
  std::optional<std::string> orphan;
  // An outcome holds one kind, so at most one of these lines assigns. If the refusal came without
  // a session id, orphan stays empty and no stop is run.
  if (const auto* r = outcome.as<CloudOutcome::PromoCapacityFull>()) orphan = r->session_id;
  if (const auto* r = outcome.as<CloudOutcome::QuotaExhausted>()) orphan = r->session_id;
  if (const auto* r = outcome.as<CloudOutcome::RepoNotConnected>()) orphan = r->session_id;
  if (const auto* r = outcome.as<CloudOutcome::VersionUnavailable>()) orphan = r->session_id;
  if (orphan) {
    const CloudOutcome stop = run_cloud_op(CloudOp::Stop{*cwd, *orphan}, timings);
    const auto* stopped = stop.as<CloudOutcome::Stopped>();
    // The answer keeps the original refusal even if the stop fails; orphanArchived is then false.
    // The key is present only when there was a session to stop.
    answer.set("orphanArchived", stopped != nullptr && stopped->archived);
  }
  return answer;
}

namespace {
// Shared by poll and stop, which differ only in the operation they build. The id is checked before
// the folder is looked up.
Result<json::Value> session_op(const std::string& session_id, bool stop, const CloudTimings& timings) {
  if (!is_session_id(session_id)) return fail("invalid Devin Cloud session id");
  auto cwd = cloud_cwd();
  if (!cwd) return acp_cloud::to_json(acp_cloud::failed("start devin acp --cloud: " + cwd.error()));
  if (stop) return acp_cloud::to_json(run_cloud_op(CloudOp::Stop{*cwd, session_id}, timings));
  return acp_cloud::to_json(run_cloud_op(CloudOp::Poll{*cwd, session_id}, timings));
}
}  // namespace

Result<json::Value> devin_cloud_poll(const std::string& session_id, const CloudTimings& timings) {
  return session_op(session_id, false, timings);
}

Result<json::Value> devin_cloud_stop(const std::string& session_id, const CloudTimings& timings) {
  return session_op(session_id, true, timings);
}

// Takes no arguments that could be wrong, so it returns plain JSON and not a Result.
json::Value devin_cloud_capacity(const CloudTimings& timings) {
  return acp_cloud::to_json(run_cloud_op(CloudOp::Capacity{}, timings));
}

Result<json::Value> devin_cloud_dispatch_cmd(const std::string& prompt, const std::string& repository_full_name) {
  return devin_cloud_dispatch(prompt, repository_full_name);
}
Result<json::Value> devin_cloud_poll_cmd(const std::string& session_id) { return devin_cloud_poll(session_id); }
Result<json::Value> devin_cloud_stop_cmd(const std::string& session_id) { return devin_cloud_stop(session_id); }
json::Value devin_cloud_capacity_cmd() { return devin_cloud_capacity(); }

}  // namespace devin_cloud
