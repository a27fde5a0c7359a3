#pragma once
// The client side of the Agent Client Protocol (version 1) for one Mission
// turn of a local Devin agent. A state machine advanced by the agent's output
// lines: it drives the handshake (initialize, optional authenticate,
// session/new, optional model and thought-level configuration, optional mode
// switch, prompt), answers permission requests, refuses every other agent
// request and records one outcome. It owns no thread and never reads from the
// agent; it blocks only while writing to the agent's standard input, and a
// write that cannot proceed gives up after kWriteLimit.
//
// Not synchronised: the harness shares one driver per agent process behind a
// core::Guarded and calls every operation while holding it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/os.hpp"
#include "core/result.hpp"

namespace acp_driver {

struct AcpDriverInput {
  std::string cwd;
  std::string prompt;
  // The session mode to select; the harness always passes "bypass".
  std::string mode_id;
  // Absent keeps the agent's default model and skips every configuration
  // request.
  std::optional<std::string> model;
  // Absent skips the authenticate step.
  std::optional<std::string> api_key;
};

enum class AcpPhase : uint8_t {
  Initializing,
  Authenticating,
  CreatingSession,
  SettingModel,
  SettingThoughtLevel,
  SettingMode,
  AwaitingModeUpdate,
  Prompting,
  Finished,
};

enum class PendingRequest : uint8_t { Initialize, Authenticate, SessionNew, SetModel, SetThoughtLevel, SetMode, Prompt };
// "Initialize", "SessionNew", ...
std::string_view name(PendingRequest kind);

struct AcpOutcome {
  enum class Kind : uint8_t { Completed, UnexpectedStopReason, AuthRequired, Failed, Cancelled, ExitedBeforeResult };
  Kind kind = Kind::Completed;
  // The session id (Completed), the stop reason (UnexpectedStopReason), the
  // error message (AuthRequired) or the failure text (Failed); empty for the
  // last two kinds.
  std::string text;

  static AcpOutcome completed(std::string session_id) { return {Kind::Completed, std::move(session_id)}; }
  static AcpOutcome unexpected_stop_reason(std::string reason) {
    return {Kind::UnexpectedStopReason, std::move(reason)};
  }
  static AcpOutcome auth_required(std::string message) { return {Kind::AuthRequired, std::move(message)}; }
  static AcpOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static AcpOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static AcpOutcome exited_before_result() { return {Kind::ExitedBeforeResult, {}}; }
  friend bool operator==(const AcpOutcome&, const AcpOutcome&) = default;
};

// Whether an error object asks for a login: code -32000, or a message that
// (ASCII-lowercased) contains "log in", "login", "not authenticated",
// "auth_required" or "unauthorized".
bool is_auth_error(const json::Value& error);
// The text `currentValue` of the first `configOptions` entry with that id
// whose `currentValue` is text.
std::optional<std::string> echoed_config_value(const json::Value& result, std::string_view id);
// The model value to set and the thought level to set after it, or
// "devin acp model catalog cannot represent requested model '{}'".
Result<std::pair<std::string, std::optional<std::string>>> resolve_model_selection(const json::Value& result,
                                                                                   std::string_view requested);

class AcpDriver {
 public:
  // How long one write may wait for the agent to make room in its input.
  static constexpr std::chrono::milliseconds kWriteLimit{5000};

  // Takes the agent's standard input over. Nothing is written.
  AcpDriver(core::UniqueFd agent_stdin, AcpDriverInput input);
  AcpDriver(AcpDriver&&) noexcept = default;
  AcpDriver& operator=(AcpDriver&&) noexcept = default;

  // Writes the initialize request.
  Status start();
  // Consumes one line of the agent's standard output (terminator allowed).
  // Unparsable lines and unknown messages are ignored; only a failed write is
  // an error.
  Status feed_line(std::string_view line);
  // Asks the agent to cancel its turn: nothing once Finished; before a
  // session exists only the flag is set.
  Status cancel();
  // The agent's output ended: records Cancelled or ExitedBeforeResult when
  // nothing is recorded yet, finishes and closes standard input. Answers the
  // outcome.
  AcpOutcome finish_at_output_end();

  AcpPhase phase() const { return phase_; }
  const std::optional<AcpOutcome>& outcome() const { return outcome_; }
  bool cancel_requested() const { return cancel_requested_; }
  bool stdin_closed() const { return !stdin_; }

 private:
  Result<std::string> session_id() const;
  Status write_line(const json::Value& message);
  Status send_request(std::string method, json::Value params, PendingRequest kind);
  Status continue_after_initialize();
  Status send_session_new();
  Status on_session_new(const json::Value& result);
  Status on_set_model(const json::Value& result);
  Status on_set_thought_level(const json::Value& result);
  Status continue_after_model();
  Status on_set_mode();
  Status send_prompt();
  Status on_prompt_result(const json::Value& result);
  Status on_mode_update(const json::Value& update);
  Status on_response(const json::Value& message);
  void record(AcpOutcome outcome);
  void fail(std::string message);
  static json::Value permission_response(const std::vector<const json::Value*>& options);

  core::UniqueFd stdin_;
  AcpDriverInput input_;
  std::optional<AcpOutcome> outcome_;
  std::optional<std::string> session_id_;
  std::optional<std::string> current_mode_id_;
  std::optional<std::string> resolved_model_;
  std::optional<std::string> thought_level_;
  std::optional<std::string> observed_mode_id_;
  std::map<int64_t, PendingRequest> pending_;
  int64_t next_request_id_ = 0;
  bool cancel_requested_ = false;
  AcpPhase phase_ = AcpPhase::Initializing;
};

}  // namespace acp_driver
