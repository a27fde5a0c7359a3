#include "brokers/device_local_process.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "brokers/device_local_config.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"

namespace mcp_broker {

namespace asio = boost::asio;

namespace {

constexpr const char* kProcessExited = "device-local MCP process exited";
constexpr const char* kInputClosed = "device-local MCP process closed its input";

// The process groups of the servers that run now. A group leaves the set
// when it is killed, before its leader is reaped, so every id in the set
// still names the server's group.
struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> groups;
};
LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;  // outlives exit-time callers
  return *groups;
}

void remember_group(pid_t pgid) {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  live.groups.insert(pgid);
}

void kill_group_once(pid_t pgid) {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  if (live.groups.erase(pgid)) (void)proc::signal_group_checked(pgid, SIGKILL);
}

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

}  // namespace

// A call's one-shot completion: the answer message or an error text. Guarded
// by the mutex of the map that holds it.
struct Completion {
  std::condition_variable ready;
  std::optional<Result<json::Value>> value;
};

struct PendingCalls {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Completion>> waiting;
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
    auto parsed = json::parse(text::trim_end(line));
    if (!parsed || !parsed->is_object()) return true;
    // Only an answer completes a call: a request of the server's own that
    // happens to carry a waiting key is dropped like every other one.
    const json::Value* id = parsed->find("id");
    if (!id || parsed->find("method")) return true;
    auto key = request_key(*id);
    if (!key) return true;
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->waiting.find(*key);
    if (it == pending_->waiting.end()) return true;
    it->second->value.emplace(std::move(*parsed));
    it->second->ready.notify_all();
    pending_->waiting.erase(it);
    return true;
  }

  void finish() {
    {
      std::lock_guard lock(pending_->mutex);
      for (auto& [key, waiter] : pending_->waiting) {
        waiter->value.emplace(fail(kProcessExited));
        waiter->ready.notify_all();
      }
      pending_->waiting.clear();
    }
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
  {
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }
  stop();
}

Status DeviceLocalMcpProcess::send_value(const json::Value& message) {
  if (has_non_finite_number(message))
    return fail("encode local MCP request: a number is not finite and cannot be written as JSON");
  std::string line = message.dump();
  if (line.size() > kMaxLocalMessageBytes) return fail("local MCP request exceeded the broker limit");
  line.push_back('\n');
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_) return fail(kInputClosed);
  if (!core::write_all_within(stdin_.get(), line, input_wait_)) {
    // Part of the line may be in the pipe: nothing written after it could be
    // read as a message, so the input is closed for good.
    stdin_.reset();
    return fail(kInputClosed);
  }
  return {};
}

Status DeviceLocalMcpProcess::notify(const json::Value& message) {
  if (message.is_object() && message.find("id")) return fail("local MCP notification unexpectedly contained an id");
  return send_value(message);
}

Result<json::Value> DeviceLocalMcpProcess::call(const json::Value& request) {
  const json::Value* id = request.is_object() ? request.find("id") : nullptr;
  if (!id) return fail("local MCP request must contain a JSON-RPC id");
  auto key = request_key(*id);
  if (!key) return fail(key.error());
  const json::Value* method = request.find("method");
  if (method && method->is_string() && method->as_string() == "tools/call") {
    const json::Value* params = request.find("params");
    const json::Value* name = params && params->is_object() ? params->find("name") : nullptr;
    if (!name || !name->is_string()) return fail("local MCP tool call has no tool name");
    if (allowed_tools_ && !allowed_tools_->contains(name->as_string()))
      return fail("local MCP tool is outside the certified allowlist");
  }

  // The waiter is registered before the write, so an answer that comes at
  // once is not lost.
  auto waiter = std::make_shared<Completion>();
  {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->waiting.try_emplace(*key, waiter).second) return fail("duplicate in-flight local MCP request id");
  }
  auto forget = [&] {
    auto it = pending_->waiting.find(*key);
    if (it != pending_->waiting.end() && it->second == waiter) pending_->waiting.erase(it);
  };
  if (auto sent = send_value(request); !sent) {
    std::lock_guard lock(pending_->mutex);
    forget();
    return fail(sent.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + answer_wait();
  std::unique_lock lock(pending_->mutex);
  if (!waiter->ready.wait_until(lock, deadline, [&] { return waiter->value.has_value(); })) {
    forget();
    return fail("device-local MCP response timed out");
  }
  Result<json::Value> answer = std::move(*waiter->value);
  lock.unlock();
  if (!answer) return answer;
  return filter_tool_list(std::move(*answer), allowed_tools_);
}

void DeviceLocalMcpProcess::stop() {
  std::lock_guard lock(child_mutex_);
  if (!child_ || !child_->child) return;
  kill_group_once(pgid_);
  // The leader is reaped off the calling thread; its group is already gone
  // from the live set, so nothing signals its id again.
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

  auto child = proc::spawn(cmd);
  // The child has its own copy of the environment now.
  for (auto& [name, value] : cmd.env) crypto::secure_zero(value);
  config->wipe_env();
  if (!child) return fail("start device-local MCP executable: " + child.error());
  const pid_t pgid = child->pid();
  remember_group(pgid);

  auto process = std::shared_ptr<DeviceLocalMcpProcess>(new DeviceLocalMcpProcess());
  process->pgid_ = pgid;
  process->allowed_tools_ = std::move(allowed_tools);
  process->set_answer_wait(options.answer_wait);
  process->input_wait_ = options.input_wait;
  process->stdin_ = std::move(child->stdin_pipe());
  core::UniqueFd out = std::move(child->stdout_pipe());
  process->child_ = std::make_unique<DeviceLocalMcpProcess::ChildSlot>();
  process->child_->child.emplace(std::move(*child));
  // From here on, releasing the object kills the server.
  if (!process->stdin_) return fail("device-local MCP input pipe unavailable");
  if (!out) return fail("device-local MCP output pipe unavailable");
  core::set_nonblocking(process->stdin_.get());

  process->pending_ = std::make_shared<PendingCalls>();
  read_local_stdout(std::move(out), process->pending_);
  return process;
}

void kill_live_server_groups() {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  for (pid_t pgid : live.groups) (void)proc::signal_group_checked(pgid, SIGKILL);
  live.groups.clear();
}

}  // namespace mcp_broker
