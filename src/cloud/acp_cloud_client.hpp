#pragma once
// The protocol engine of one cloud operation. A `devin acp --cloud` child
// speaks the Agent Client Protocol (JSON-RPC 2.0, one object per line) on
// its standard streams; the client writes the requests of the operation's
// step chain, consumes the child's output one line at a time, answers the
// agent's own requests (refusing every permission and every method it does
// not offer) and ends holding exactly one outcome. It reads nothing by
// itself, has no timers and starts no threads: the runner does all that.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/cloud_outcome.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/result.hpp"
#include "launch/json_rpc.hpp"

namespace acp_cloud {

// The namespace of the agent vendor's keys inside `_meta` objects.
inline constexpr std::string_view kVendorNamespace = "devin.ai/";
// The namespace followed by the name ("devin.ai/statusEnum").
std::string vendor_key(std::string_view name);

struct CloudOp {
  struct Dispatch {
    std::string cwd;
    std::string brief;
    std::string version;
    std::optional<std::string> repository;  // owner/name
  };
  struct Poll {
    std::string cwd;
    std::string session_id;
  };
  struct Stop {
    std::string cwd;
    std::string session_id;
  };
  struct Capacity {};

  std::variant<Dispatch, Poll, Stop, Capacity> value;

  template <class K>
  CloudOp(K kind) : value(std::move(kind)) {}
};

enum class Pending : uint8_t {
  Initialize,
  SessionNew,
  SetVersion,
  SetRepos,
  Prompt,
  List,
  ListArchived,
  Load,
  Archive,
  ConfirmArchived,
};
// The value's name as written above ("SessionNew"); failure messages use it.
std::string_view pending_name(Pending kind);

// Where the client's lines go. Each message is written as two pieces: the
// compact JSON object, then "\n".
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// A child's standard input. A write that cannot proceed within `limit` (a
// child that stopped reading) fails instead of holding the operation past
// its deadline. Closed when destroyed.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(core::UniqueFd fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
  Status write(std::string_view bytes) override;

 private:
  core::UniqueFd fd_;
  std::chrono::milliseconds limit_;
};

// The text `value`s of an option's "options" array, in order; elements
// without a text value are skipped. Anything but an array gives none.
using json_rpc::option_values;
// The option's `_meta` vendor key manageIntegrationsUrl, when it is text.
std::optional<std::string> manage_url(const json::Value* option);
// The status of one session of a session list, read from its `_meta`.
CloudSessionStatus session_status_from_list(const json::Value& session, std::string_view session_id);
// The last valid "TESSIVAR_RESULT {…}" line of collected agent text.
std::optional<DevinResultLine> parse_result_line(std::string_view text);

class AcpCloudClient {
 public:
  AcpCloudClient(std::unique_ptr<ByteWriter> stdin, CloudOp op);

  // Writes the initialize request.
  Status start();
  // Consumes one line of the child's output (terminator allowed). Errors: a
  // failed write caused by the line, or "devin acp --cloud: session id
  // missing". Ignored once an outcome is held.
  Status feed_line(std::string_view line);
  // The child's output ended: the outcome, which is failed "devin acp
  // --cloud exited before the operation finished" when none was held.
  CloudOutcome finish_eof();

  bool initialized() const { return initialized_; }
  const std::optional<CloudOutcome>& outcome() const { return outcome_; }
  bool stdin_open() const { return stdin_ != nullptr; }

 private:
  Status write_line(const json::Value& message);
  Status send_request(std::string_view method, json::Value params, Pending kind);
  Status set_config(std::string_view config_id, const std::string& value, Pending kind);
  Status send_prompt(std::string_view text, Pending kind);
  Status send_list(Pending kind);
  Status send_load();
  void set_terminal(CloudOutcome outcome);
  Result<std::string> session_id_value() const;
  bool pending_is(Pending kind) const;

  Status on_agent_request(const json::Value& message);
  void on_session_update(const json::Value* params);
  Status on_error(Pending kind, const json::Value& error);
  Status on_result(Pending kind, const json::Value& result);
  Status on_initialized();
  Status on_session_new(const json::Value& result);
  Status on_set_version(const json::Value& result);
  Status on_set_repos(const json::Value& result);
  Status on_dispatch_prompt_result();
  Status on_list(const json::Value& result, bool archived);
  Status on_load();
  Status on_confirm_archived(const json::Value& result);

  const std::string& op_cwd() const;

  std::string agent_text_;
  std::optional<std::string> session_id_;
  std::optional<std::string> session_url_;
  std::optional<CloudSessionStatus> list_status_;
  CloudOp op_;
  std::optional<CloudOutcome> outcome_;
  std::map<int64_t, Pending> pending_;
  uint64_t next_id_ = 0;
  std::unique_ptr<ByteWriter> stdin_;
  bool initialized_ = false;
  bool collecting_ = false;
  bool in_agent_message_ = false;
};

}  // namespace acp_cloud
