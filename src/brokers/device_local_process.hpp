#pragma once
// A device-local MCP server: a child process speaking newline-delimited
// JSON-RPC on its standard streams, started from its launch record. The
// process object writes requests and notifications, matches the server's
// answers to the calls that wait for them, applies the binding's tool
// allowlist and ends the server.
//
// The server leads its own process group; stop() and the release of the
// last handle kill the whole group and reap the leader, so a server started
// through a launcher (npx) leaves nothing behind. One reader task per server
// runs on the runtime's event loop; calls block the calling thread (run them
// on the blocking pool).
#include <sys/types.h>

#include <atomic>
#include <chrono>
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

class DeviceLocalMcpProcess {
 public:
  DeviceLocalMcpProcess(const DeviceLocalMcpProcess&) = delete;
  DeviceLocalMcpProcess& operator=(const DeviceLocalMcpProcess&) = delete;
  // Closes the server's input and kills its group.
  ~DeviceLocalMcpProcess();

  // Writes the message unchanged as one compact line.
  Status send_value(const json::Value& message);
  // Writes a message that carries no "id".
  Status notify(const json::Value& message);
  // Writes a request and waits for the answer with the same key; the answer
  // is filtered by the allowlist. Blocks the calling thread.
  Result<json::Value> call(const json::Value& request);
  // Kills the server's process group without waiting for it; the leader is
  // reaped on the blocking pool. Waiting calls end when the output closes.
  void stop();

  // The server's process group (its pid).
  pid_t process_group() const { return pgid_; }
  const ToolAllowlist& allowed_tools() const { return allowed_tools_; }
  // How long a call waits for its answer after its write (tests shorten it).
  std::chrono::milliseconds answer_wait() const { return answer_wait_.load(); }
  void set_answer_wait(std::chrono::milliseconds wait) { answer_wait_.store(wait); }

 private:
  friend Result<std::shared_ptr<DeviceLocalMcpProcess>> spawn_device_local_process(std::string_view, ToolAllowlist,
                                                                                   const DeviceLocalOptions&);
  struct ChildSlot;
  DeviceLocalMcpProcess() = default;

  std::mutex child_mutex_;
  std::unique_ptr<ChildSlot> child_;
  pid_t pgid_ = -1;
  std::mutex stdin_mutex_;
  core::UniqueFd stdin_;
  std::shared_ptr<PendingCalls> pending_;
  ToolAllowlist allowed_tools_;
  std::atomic<std::chrono::milliseconds> answer_wait_{kLocalAnswerWait};
  std::chrono::milliseconds input_wait_ = kLocalInputWait;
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

// Kills the group of every server still running (the desktop's exit hook).
void kill_live_server_groups();

}  // namespace mcp_broker
