#pragma once
// A device-local MCP server: a child process speaking newline-delimited
// JSON-RPC on its standard streams, started from its launch record. The
// process object writes requests and notifications, matches the server's
// answers to the calls that wait for them, applies the binding's tool
// allowlist and ends the server.
//
// The server leads its own process group and its descendants are tracked;
// stop(), the release of the last handle and the program's exit kill the
// whole group with everything the server started, also what left the group,
// and reap the leader, so a server started through a launcher (npx) leaves
// nothing behind. Everything runs on the
// runtime's event loop without a thread of its own: one reader per server
// completes the waiting calls as their answers arrive, and its input is
// written by a queue that waits for room in the pipe on the loop. A call
// that the server never answers therefore holds only its table entry and a
// timer, never a thread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/os.hpp"
#include "core/result.hpp"
#include "identity/secret_store.hpp"

namespace mcp_broker {

// The JSON text of one message written to the server (line feed not
// counted), and one line read from it (line feed counted).
inline constexpr size_t kMaxLocalMessageBytes = 10485760;
inline constexpr std::chrono::milliseconds kLocalAnswerWait{60000};
// How long one write may wait for a server that does not read its input.
inline constexpr std::chrono::milliseconds kLocalInputWait{60000};
// The most messages one server has in flight: calls from their registration
// to their answer, notifications until they are written. An agent's client
// keeps a handful of requests open at once, so 64 leaves room for parallel
// tool calls while bounding what one binding holds (a message of up to
// 10 MiB, a table entry and a timer each) however many calls the server
// leaves unanswered.
inline constexpr size_t kMaxLocalInFlight = 64;
inline constexpr std::string_view kLocalInFlightRefusal = "device-local MCP server already has 64 messages in flight";

// Absent: no restriction. Present (possibly empty): the only tools the
// server may be asked to run, and the only ones its tool lists show.
using ToolAllowlist = std::optional<std::set<std::string>>;

struct DeviceLocalOptions {
  // Where the launch record is read; nullptr: the process's default store.
  std::shared_ptr<keychain::SecretStore> store;
  std::chrono::milliseconds answer_wait = kLocalAnswerWait;
  std::chrono::milliseconds input_wait = kLocalInputWait;
};

// The waiting calls of one server by request key, shared with its reader.
struct PendingCalls;

// The compact JSON text of a message's "id" value: 1, 1.0 and "1" are three
// keys. An id holding a number that JSON cannot carry has no key.
Result<std::string> request_key(const json::Value& id);

// Keeps, in order, only the entries of result.tools that are objects with a
// string "name" in the allowlist. Without an allowlist, or when the value
// has no such array, the value is answered unchanged.
json::Value filter_tool_list(json::Value value, const ToolAllowlist& allowed);

// The outcome of an asynchronous call or write. It runs once, on the
// runtime's event loop, or on the caller's thread when the message is
// refused before anything was queued; it must not block.
using CallDone = std::function<void(Result<json::Value>)>;
using SendDone = std::function<void(Status)>;
// Drops the wait of a call that was started: its key is freed, its outcome
// becomes "device-local MCP call abandoned", and a late answer is dropped.
// Harmless once the call has ended.
using AbandonCall = std::function<void()>;

class DeviceLocalMcpProcess {
 public:
  DeviceLocalMcpProcess(const DeviceLocalMcpProcess&) = delete;
  DeviceLocalMcpProcess& operator=(const DeviceLocalMcpProcess&) = delete;
  // Closes the server's input and kills it as stop() does.
  ~DeviceLocalMcpProcess();

  // Queues the message, unchanged, as one compact line.
  void start_send(const json::Value& message, SendDone done);
  // Queues a message that carries no "id".
  void start_notify(const json::Value& message, SendDone done);
  // Checks and registers a request, queues its write and returns at once;
  // `done` gets the answer with the same key, filtered by the allowlist.
  AbandonCall start_call(const json::Value& request, CallDone done);

  // The same, waiting for the outcome: they block the calling thread, so
  // they are not for the event loop's threads.
  Status send_value(const json::Value& message);
  Status notify(const json::Value& message);
  Result<json::Value> call(const json::Value& request);
  // Kills the server's process group and tracked tree without waiting for
  // them; the leader is reaped on the blocking pool. Waiting calls end when
  // the output closes.
  void stop();

  // The server's process group (its pid).
  pid_t process_group() const { return pgid_; }
  const ToolAllowlist& allowed_tools() const { return *allowed_tools_; }
  // How long a call waits for its answer after its write (tests shorten it).
  std::chrono::milliseconds answer_wait() const { return answer_wait_.load(); }
  void set_answer_wait(std::chrono::milliseconds wait) { answer_wait_.store(wait); }

 private:
  friend Result<std::shared_ptr<DeviceLocalMcpProcess>> spawn_device_local_process(std::string_view, ToolAllowlist,
                                                                                   const DeviceLocalOptions&);
  struct ChildSlot;
  struct InputQueue;
  DeviceLocalMcpProcess() = default;

  std::mutex child_mutex_;
  std::unique_ptr<ChildSlot> child_;
  pid_t pgid_ = -1;
  std::shared_ptr<InputQueue> input_;
  std::shared_ptr<PendingCalls> pending_;
  // Shared with the calls under way, which filter their answers after the
  // process may have gone.
  std::shared_ptr<const ToolAllowlist> allowed_tools_;
  std::atomic<std::chrono::milliseconds> answer_wait_{kLocalAnswerWait};
};

// Loads and validates the launch record of the key, starts the server with
// only HOME, PATH, TMPDIR, LANG and LC_ALL (UTF-8 values) and the record's
// environment, and starts its reader. Answers at once.
Result<std::shared_ptr<DeviceLocalMcpProcess>> spawn_device_local_process(std::string_view binding_key,
                                                                          ToolAllowlist allowed_tools,
                                                                          const DeviceLocalOptions& options = {});

// The reader task of one server: reads its output line by line on the
// runtime's event loop and completes the waiting call of each answer's key.
// At the end of the output, an invalid line or an over-long one, every
// waiting call fails with "device-local MCP process exited".
void read_local_stdout(core::UniqueFd stdout_fd, std::shared_ptr<PendingCalls> pending);

}  // namespace mcp_broker
