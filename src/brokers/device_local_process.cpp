#include "brokers/device_local_process.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <unordered_map>
#include <utility>

#include "brokers/device_local_config.hpp"
#include "core/crypto.hpp"
#include "core/exit_kill.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"

namespace mcp_broker {

namespace asio = boost::asio;

namespace {

constexpr const char* kProcessExited = "device-local MCP process exited";
constexpr const char* kInputClosed = "device-local MCP process closed its input";
constexpr const char* kTimedOut = "device-local MCP response timed out";
constexpr const char* kAbandoned = "device-local MCP call abandoned";

bool has_non_finite_number(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Number: return v.number_kind() == json::NumberKind::Float && !std::isfinite(v.as_f64());
    case json::Kind::Array:
      for (const auto& e : v.as_array())
        if (has_non_finite_number(e)) return true;
      return false;
    case json::Kind::Object:
      for (const auto& m : v.as_object())
        if (has_non_finite_number(m.value)) return true;
      return false;
    default: return false;
  }
}

// The line of one message, or why it cannot be sent.
Result<std::string> message_line(const json::Value& message) {
  if (has_non_finite_number(message))
    return fail("encode local MCP request: a number is not finite and cannot be written as JSON");
  std::string line = message.dump();
  if (line.size() > kMaxLocalMessageBytes) return fail("local MCP request exceeded the broker limit");
  line.push_back('\n');
  return line;
}

// Starts an asynchronous operation and waits for its outcome on the calling
// thread. The outcome is set from the event loop, so the promise is shared.
template <class R, class Start>
R await_outcome(Start start) {
  auto outcome = std::make_shared<std::promise<R>>();
  auto ready = outcome->get_future();
  start([outcome](R r) { outcome->set_value(std::move(r)); });
  return ready.get();
}

}  // namespace

using Strand = asio::strand<asio::io_context::executor_type>;

// One registered call. Whoever takes it out of the table (its answer, the
// end of the output, its timer, a failed write or its abandonment) completes
// it, so it completes once. Its timer is touched on the server's strand only.
struct LocalCall {
  LocalCall(std::string k, CallDone d, const Strand& strand) : key(std::move(k)), done(std::move(d)), timer(strand) {}
  const std::string key;
  CallDone done;
  asio::steady_timer timer;
  std::atomic<bool> settled{false};
};

struct PendingCalls {
  explicit PendingCalls(asio::io_context& io) : strand(asio::make_strand(io)) {}
  // Serialises the input queue and the calls' timers.
  Strand strand;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<LocalCall>> waiting;
  size_t notes = 0;  // notifications queued or being written

  size_t in_flight() const { return waiting.size() + notes; }
};

namespace {

// Completes a call that was taken out of the table; never under its mutex.
void complete(PendingCalls& pending, const std::shared_ptr<LocalCall>& call, Result<json::Value> outcome) {
  call->settled.store(true);
  asio::post(pending.strand, [call] { call->timer.cancel(); });
  CallDone done = std::move(call->done);
  done(std::move(outcome));
}

// Completes the call when it still waits.
void settle(PendingCalls& pending, const std::shared_ptr<LocalCall>& call, Result<json::Value> outcome) {
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.waiting.find(call->key);
    if (it == pending.waiting.end() || it->second != call) return;
    pending.waiting.erase(it);
  }
  complete(pending, call, std::move(outcome));
}

}  // namespace

// The server's input: lines are written one after another, whole, on the
// strand, each waiting for room in the pipe on the event loop for at most
// the input wait. A line that cannot be written in time closes the input
// for good (part of it may be in the pipe, so nothing after it could be read
// as a message) and fails every line behind it.
struct DeviceLocalMcpProcess::InputQueue : std::enable_shared_from_this<InputQueue> {
  struct Line {
    std::string bytes;
    SendDone done;
    // The call a request line belongs to: an abandoned call's line is
    // skipped if its turn has not come yet.
    std::shared_ptr<LocalCall> call;
  };

  InputQueue(const Strand& s, std::chrono::milliseconds limit) : strand(s), stream(s), deadline(s), limit(limit) {}

  void open(core::UniqueFd fd) {
    boost::system::error_code ec;
    stream.assign(fd.get(), ec);
    if (ec) {
      closed = true;
      return;
    }
    (void)fd.release();
  }

  void push(Line line) {
    asio::post(strand, [self = shared_from_this(), line = std::move(line)]() mutable {
      self->lines.push_back(std::move(line));
      if (!self->writing) self->next();
    });
  }

  void close() {
    asio::post(strand, [self = shared_from_this()] { self->shut(); });
  }

 private:
  static bool abandoned(const Line& line) { return line.call && line.call->settled.load(); }

  void next() {
    while (!lines.empty() && abandoned(lines.front())) lines.pop_front();
    if (lines.empty()) return;
    if (closed) {
      fail_all();
      return;
    }
    writing = true;
    const uint64_t mine = ++turn;
    deadline.expires_after(limit);
    deadline.async_wait([self = shared_from_this(), mine](const boost::system::error_code& ec) {
      if (!ec && self->writing && self->turn == mine) self->shut();
    });
    asio::async_write(stream, asio::buffer(lines.front().bytes),
                      asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              size_t) { self->written(ec); }));
  }

  void written(const boost::system::error_code& ec) {
    writing = false;
    deadline.cancel();
    Line line = std::move(lines.front());
    lines.pop_front();
    if (ec) {
      shut();
      line.done(fail(kInputClosed));
      fail_all();
      return;
    }
    line.done({});
    next();
  }

  // A write under way ends with an error and fails its line.
  void shut() {
    closed = true;
    boost::system::error_code ignored;
    stream.close(ignored);
  }

  void fail_all() {
    auto rest = std::exchange(lines, {});
    for (auto& line : rest)
      if (!abandoned(line)) line.done(fail(kInputClosed));
  }

  Strand strand;
  asio::posix::stream_descriptor stream;
  asio::steady_timer deadline;
  const std::chrono::milliseconds limit;
  std::deque<Line> lines;
  bool writing = false;
  bool closed = false;
  uint64_t turn = 0;  // which write the deadline belongs to
};

struct DeviceLocalMcpProcess::ChildSlot {
  std::optional<proc::Child> child;
};

Result<std::string> request_key(const json::Value& id) {
  if (has_non_finite_number(id)) return fail("local MCP request id is invalid");
  return id.dump();
}

json::Value filter_tool_list(json::Value value, const ToolAllowlist& allowed) {
  if (!allowed || !value.is_object()) return value;
  json::Value* result = value.find("result");
  if (!result || !result->is_object()) return value;
  json::Value* tools = result->find("tools");
  if (!tools || !tools->is_array()) return value;
  json::Array kept;
  for (auto& tool : tools->as_array()) {
    const json::Value* name = tool.is_object() ? tool.find("name") : nullptr;
    if (name && name->is_string() && allowed->contains(name->as_string())) kept.push_back(std::move(tool));
  }
  *tools = json::Value(std::move(kept));
  return value;
}

// --- The reader ---------------------------------------------------------------

namespace {

class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(asio::io_context& io, std::shared_ptr<PendingCalls> pending)
      : stream_(io), pending_(std::move(pending)) {}

  void start(core::UniqueFd fd) {
    boost::system::error_code ec;
    stream_.assign(fd.get(), ec);
    if (ec) {
      finish();
      return;
    }
    (void)fd.release();
    arm();
  }

 private:
  void arm() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              size_t n) { self->on_read(ec, n); });
  }

  void on_read(const boost::system::error_code& ec, size_t n) {
    if (!ec) {
      buffer_.append(chunk_, n);
      if (take_lines()) {
        arm();
        return;
      }
    } else if (ec == asio::error::eof && !buffer_.empty()) {
      // The last line may end without a line feed.
      (void)deliver(buffer_);
    }
    finish();
  }

  // Handles every complete line held; false when the reader must end (an
  // over-long or invalid line).
  bool take_lines() {
    size_t start = 0;
    size_t from = scanned_;
    while (true) {
      size_t nl = buffer_.find('\n', from);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > kMaxLocalMessageBytes) return false;
      if (!deliver(std::string_view(buffer_).substr(start, nl - start + 1))) return false;
      start = nl + 1;
      from = start;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    return buffer_.size() <= kMaxLocalMessageBytes;
  }

  bool deliver(std::string_view line) {
    if (!text::is_valid_utf8(line)) return false;
    // Numbers keep their text: an answer is passed on as it came.
    auto parsed = json::parse_keeping_number_text(text::trim_end(line));
    if (!parsed || !parsed->is_object()) return true;
    // Only an answer completes a call: a request of the server's own that
    // happens to carry a waiting key is dropped like every other one.
    const json::Value* id = parsed->find("id");
    if (!id || parsed->find("method")) return true;
    auto key = request_key(*id);
    if (!key) return true;
    std::shared_ptr<LocalCall> call;
    {
      std::lock_guard lock(pending_->mutex);
      auto it = pending_->waiting.find(*key);
      if (it == pending_->waiting.end()) return true;
      call = std::move(it->second);
      pending_->waiting.erase(it);
    }
    complete(*pending_, call, std::move(*parsed));
    return true;
  }

  void finish() {
    std::unordered_map<std::string, std::shared_ptr<LocalCall>> ended;
    {
      std::lock_guard lock(pending_->mutex);
      ended.swap(pending_->waiting);
    }
    for (auto& [key, call] : ended) complete(*pending_, call, fail(kProcessExited));
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

  asio::posix::stream_descriptor stream_;
  std::shared_ptr<PendingCalls> pending_;
  char chunk_[8192];
  std::string buffer_;  // bytes after the last complete line
  size_t scanned_ = 0;  // how much of buffer_ holds no line feed
};

}  // namespace

void read_local_stdout(core::UniqueFd stdout_fd, std::shared_ptr<PendingCalls> pending) {
  std::make_shared<OutputReader>(framework::runtime().io(), std::move(pending))->start(std::move(stdout_fd));
}

// --- The process ----------------------------------------------------------------

DeviceLocalMcpProcess::~DeviceLocalMcpProcess() {
  if (input_) input_->close();
  stop();
}

void DeviceLocalMcpProcess::start_send(const json::Value& message, SendDone done) {
  auto line = message_line(message);
  if (!line) return done(fail(std::move(line).error()));
  bool refused = false;
  {
    std::lock_guard lock(pending_->mutex);
    refused = pending_->in_flight() >= kMaxLocalInFlight;
    if (!refused) ++pending_->notes;
  }
  if (refused) return done(fail(std::string(kLocalInFlightRefusal)));
  input_->push({std::move(*line),
                [pending = pending_, done = std::move(done)](Status written) {
                  {
                    std::lock_guard lock(pending->mutex);
                    --pending->notes;
                  }
                  done(std::move(written));
                },
                nullptr});
}

void DeviceLocalMcpProcess::start_notify(const json::Value& message, SendDone done) {
  if (message.is_object() && message.find("id"))
    return done(fail("local MCP notification unexpectedly contained an id"));
  start_send(message, std::move(done));
}

AbandonCall DeviceLocalMcpProcess::start_call(const json::Value& request, CallDone done) {
  const auto refuse = [&done](std::string text) -> AbandonCall {
    done(fail(std::move(text)));
    return [] {};
  };
  const json::Value* id = request.is_object() ? request.find("id") : nullptr;
  if (!id) return refuse("local MCP request must contain a JSON-RPC id");
  auto key = request_key(*id);
  if (!key) return refuse(std::move(key).error());
  const json::Value* method = request.find("method");
  if (method && method->is_string() && method->as_string() == "tools/call") {
    const json::Value* params = request.find("params");
    const json::Value* name = params && params->is_object() ? params->find("name") : nullptr;
    if (!name || !name->is_string()) return refuse("local MCP tool call has no tool name");
    if (*allowed_tools_ && !(*allowed_tools_)->contains(name->as_string()))
      return refuse("local MCP tool is outside the certified allowlist");
  }

  // The call is registered before its write, so an answer that comes at
  // once is not lost.
  auto filtered = [allowed = allowed_tools_, done = std::move(done)](Result<json::Value> answer) {
    if (answer) answer = filter_tool_list(std::move(*answer), *allowed);
    done(std::move(answer));
  };
  auto call = std::make_shared<LocalCall>(std::move(*key), std::move(filtered), pending_->strand);
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->waiting.contains(call->key))
      refusal = "duplicate in-flight local MCP request id";
    else if (pending_->in_flight() >= kMaxLocalInFlight)
      refusal = std::string(kLocalInFlightRefusal);
    else
      pending_->waiting.emplace(call->key, call);
  }
  if (refusal) {
    CallDone refused = std::move(call->done);
    refused(fail(std::move(*refusal)));
    return [] {};
  }
  auto pending = pending_;
  auto line = message_line(request);
  if (!line) {
    settle(*pending, call, fail(std::move(line).error()));
    return [] {};
  }
  // The answer's wait starts once the line is written.
  input_->push({std::move(*line),
                [pending, call, wait = answer_wait()](Status written) {
                  if (!written) return settle(*pending, call, fail(std::move(written).error()));
                  if (call->settled.load()) return;
                  call->timer.expires_after(wait);
                  call->timer.async_wait([pending, call](const boost::system::error_code& ec) {
                    if (!ec) settle(*pending, call, fail(kTimedOut));
                  });
                },
                call});
  return [pending, call] { settle(*pending, call, fail(kAbandoned)); };
}

Status DeviceLocalMcpProcess::send_value(const json::Value& message) {
  return await_outcome<Status>([&](SendDone done) { start_send(message, std::move(done)); });
}

Status DeviceLocalMcpProcess::notify(const json::Value& message) {
  return await_outcome<Status>([&](SendDone done) { start_notify(message, std::move(done)); });
}

Result<json::Value> DeviceLocalMcpProcess::call(const json::Value& request) {
  return await_outcome<Result<json::Value>>([&](CallDone done) { (void)start_call(request, std::move(done)); });
}

void DeviceLocalMcpProcess::stop() {
  std::lock_guard lock(child_mutex_);
  if (!child_ || !child_->child) return;
  (void)proc::kill_noted(pgid_);
  // The leader is reaped off the calling thread; its note is already gone,
  // so nothing signals its id again.
  auto child = std::make_shared<proc::Child>(std::move(*child_->child));
  child_->child.reset();
  framework::runtime().spawn_blocking([child] { (void)child->wait(); });
}

Result<std::shared_ptr<DeviceLocalMcpProcess>> spawn_device_local_process(std::string_view binding_key,
                                                                          ToolAllowlist allowed_tools,
                                                                          const DeviceLocalOptions& options) {
  auto config =
      options.store ? load_device_local_config(binding_key, *options.store) : load_device_local_config(binding_key);
  if (!config) return fail(config.error());
  TRY_STATUS(validate_device_local_config(*config));

  proc::Command cmd(config->command, config->args);
  for (const char* name : {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL"}) {
    const char* value = std::getenv(name);
    if (value && text::is_valid_utf8(value)) cmd.env.emplace_back(name, value);
  }
  for (const auto& [name, value] : config->env) cmd.set_env(name, value);
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  cmd.own_process_group = true;
  // What the server starts is ended with it, also what leaves its group, and
  // nothing of it outlives the program, not even a crash of it.
  cmd.track_descendants = true;
  cmd.ends_with_program = true;

  auto child = proc::spawn(cmd);
  // The child has its own copy of the environment now.
  for (auto& [name, value] : cmd.env) crypto::secure_zero(value);
  config->wipe_env();
  if (!child) return fail("start device-local MCP executable: " + child.error());
  const pid_t pgid = child->pid();
  proc::note_exit_kill(pgid);

  auto process = std::shared_ptr<DeviceLocalMcpProcess>(new DeviceLocalMcpProcess());
  process->pgid_ = pgid;
  process->allowed_tools_ = std::make_shared<const ToolAllowlist>(std::move(allowed_tools));
  process->set_answer_wait(options.answer_wait);
  core::UniqueFd in = std::move(child->stdin_pipe());
  core::UniqueFd out = std::move(child->stdout_pipe());
  process->child_ = std::make_unique<DeviceLocalMcpProcess::ChildSlot>();
  process->child_->child.emplace(std::move(*child));
  // From here on, releasing the object kills the server.
  if (!in) return fail("device-local MCP input pipe unavailable");
  if (!out) return fail("device-local MCP output pipe unavailable");

  process->pending_ = std::make_shared<PendingCalls>(framework::runtime().io());
  process->input_ = std::make_shared<DeviceLocalMcpProcess::InputQueue>(process->pending_->strand, options.input_wait);
  process->input_->open(std::move(in));
  read_local_stdout(std::move(out), process->pending_);
  return process;
}

}  // namespace mcp_broker
