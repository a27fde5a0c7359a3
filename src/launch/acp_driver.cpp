/*
 * Runs one agent turn as a JSON-RPC exchange, one message per line. start sends the first request;
 * after that feed_line sorts each line from the agent into request, notification or response, and
 * the handler for a response usually sends the next request. pending_ ties a response's id to the
 * step that asked, and phase_ tells whether a mode update is being waited for or the turn is over.
 * Protocol failures are recorded as the outcome and return an ok Status, while a failed write
 * returns an error Status and records nothing. Recording an outcome closes the agent's input, so
 * any answer must be written before it.
 */
#include "launch/acp_driver.hpp"

#include <limits>

#include "core/panic.hpp"
#include "core/text.hpp"
#include "launch/json_rpc.hpp"

namespace acp_driver {

namespace {

using json_rpc::config_option;
using json_rpc::integer_id;
using json_rpc::member;
using json_rpc::text_at;

// The debug form of an optional text: None, or Some("…") with escapes.
std::string debug_optional(const std::optional<std::string>& v) {
  // Keeps a value the agent did not send apart from an empty one in the failure texts.
  if (!v) return "None";
  return "Some(" + text::debug_quote(*v) + ")";
}

// The text `value`s of a config option's `options`, in order.
std::vector<std::string> option_values(const json::Value* option) {
  return json_rpc::option_values(member(option, "options"));
}

}  // namespace

// The spelling shows up in failure texts: on_response builds "devin acp SessionNew failed: ..."
// from it.
std::string_view name(PendingRequest kind) {
  switch (kind) {
    case PendingRequest::Initialize: return "Initialize";
    case PendingRequest::Authenticate: return "Authenticate";
    case PendingRequest::SessionNew: return "SessionNew";
    case PendingRequest::SetModel: return "SetModel";
    case PendingRequest::SetThoughtLevel: return "SetThoughtLevel";
    case PendingRequest::SetMode: return "SetMode";
    case PendingRequest::Prompt: return "Prompt";
  }
  return "Unknown";
}

bool is_auth_error(const json::Value& error) {
  const json::Value* code = member(&error, "code");
  // The number kind is tested before as_i64. A code that is text, or a number of another kind,
  // falls through to the message check.
  if (code && code->is_number() && code->number_kind() == json::NumberKind::Signed && code->as_i64() == -32000)
    return true;
  auto message = text_at(&error, "message");
  if (!message) return false;
  // The phrases match anywhere in the lowercased message: "Please Log In first" contains "log in"
  // and counts.
  std::string lower = text::ascii_lower(*message);
  for (std::string_view phrase : {"log in", "login", "not authenticated", "auth_required", "unauthorized"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::optional<std::string> echoed_config_value(const json::Value& result, std::string_view id) {
  const json::Value* options = member(&result, "configOptions");
  // No option list gives nullopt, which on_set_model and on_set_thought_level treat as a value not
  // confirmed.
  if (!options || !options->is_array()) return std::nullopt;
  for (const auto& option : options->as_array()) {
    auto option_id = text_at(&option, "id");
    if (!option_id || *option_id != id) continue;
    if (auto current = text_at(&option, "currentValue")) return current;
  }
  return std::nullopt;
}

Result<std::pair<std::string, std::optional<std::string>>> resolve_model_selection(const json::Value& result,
                                                                                   std::string_view requested) {
  using Selection = std::pair<std::string, std::optional<std::string>>;
  const json::Value* options = member(&result, "configOptions");
  // Without a list of models there is nothing to check the request against, so it passes through
  // unchanged here and below. on_set_model still demands that the agent echo it.
  if (!options || !options->is_array()) return Selection{std::string(requested), std::nullopt};
  const json::Value* model = config_option(result, "model");
  if (!model) return Selection{std::string(requested), std::nullopt};
  const json::Value* model_options = member(model, "options");
  if (!model_options || !model_options->is_array()) return Selection{std::string(requested), std::nullopt};

  std::vector<std::string> catalog = option_values(model);
  std::vector<std::string> family;
  for (const auto& v : catalog)
    if (v.size() > 5 && v.starts_with("swe-2-")) family.push_back(v);
  // One collapsed family entry carries the variant as its thought level.
  if (family.size() == 1 && family[0] == "swe-2-high" && requested.size() >= 6 && requested.starts_with("swe-2-")) {
    // With "swe-2-high" as the only family entry, a request for "swe-2-low" gives the level "low".
    // If the agent offers that level, the answer is the model "swe-2-high" with thought level
    // "low". With two or more family entries this branch is skipped and the request must match an
    // entry exactly.
    std::string level(requested.substr(6));
    for (const auto& l : option_values(config_option(result, "thought_level")))
      if (l == level) return Selection{"swe-2-high", level};
  }
  // Also reached when the level was not on offer: "swe-2-high" itself then still matches its own
  // entry and is set without a thought level.
  for (const auto& v : catalog)
    if (v == requested) return Selection{std::string(requested), std::nullopt};
  return fail("devin acp model catalog cannot represent requested model '" + std::string(requested) + "'");
}

AcpDriver::AcpDriver(core::UniqueFd agent_stdin, AcpDriverInput input)
    : stdin_(std::move(agent_stdin)), input_(std::move(input)) {
  // With a non-blocking descriptor a full pipe makes a write return at once instead of hanging,
  // which the time limit in write_line depends on. An empty descriptor is accepted, and write_line
  // then reports it as closed.
  if (stdin_) core::set_nonblocking(stdin_.get());
}

Result<std::string> AcpDriver::session_id() const {
  // The leading :: matters: inside the class a plain fail is the member that records an outcome,
  // while ::fail builds an error to return.
  if (!session_id_) return ::fail("devin acp: session id missing before protocol step");
  return *session_id_;
}

Status AcpDriver::write_line(const json::Value& message) {
  if (!stdin_) return ::fail("devin acp stdin closed");
  std::string bytes = message.dump();
  // The newline ends the message for the agent. The time limit applies to each of the two pieces
  // separately.
  for (std::string_view piece : {std::string_view(bytes), std::string_view("\n")}) {
    auto written = core::write_all_within(stdin_.get(), piece, kWriteLimit);
    if (!written) {
      // Only the exact text "timed out" is reworded, here to "after 5s" from 5000 / 1000. Other
      // write errors pass through as they are.
      if (written.error() == "timed out")
        return ::fail("devin acp stdin write timed out after " + std::to_string(kWriteLimit.count() / 1000) + "s");
      return written;
    }
  }
  return {};
}

Status AcpDriver::send_request(std::string method, json::Value params, PendingRequest kind) {
  // Ids start at 1 and are not reused, so a late answer cannot be taken for that of a newer
  // request.
  int64_t id = ++next_request_id_;
  json::Value envelope =
      json::obj({{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
  // on_response finds the step to continue through this entry; a response whose id is not in the
  // map is dropped.
  pending_[id] = kind;
  return write_line(envelope);
}

Status AcpDriver::start() {
  // Every capability is declined, in keeping with feed_line, which refuses all agent requests
  // except those for permission.
  json::Value params = json::obj(
      {{"protocolVersion", 1},
       {"clientCapabilities",
        json::obj({{"fs", json::obj({{"readTextFile", false}, {"writeTextFile", false}})},
                   {"terminal", false},
                   {"auth", json::obj({{"terminal", false}})}})}});
  return send_request("initialize", std::move(params), PendingRequest::Initialize);
}

// The one place that ends the turn. Afterwards feed_line and cancel return at once and write_line
// answers that stdin is closed. It does not look for an earlier outcome, so callers must not
// record a second one.
void AcpDriver::record(AcpOutcome outcome) {
  outcome_ = std::move(outcome);
  phase_ = AcpPhase::Finished;
  stdin_.reset();
}

void AcpDriver::fail(std::string message) { record(AcpOutcome::failed(std::move(message))); }

Status AcpDriver::continue_after_initialize() {
  // Presence decides, not content: an empty key still leads to an authenticate request.
  if (input_.api_key) {
    phase_ = AcpPhase::Authenticating;
    json::Value params =
        json::obj({{"methodId", "devin-browser"}, {"_meta", json::obj({{"api_key", *input_.api_key}})}});
    return send_request("authenticate", std::move(params), PendingRequest::Authenticate);
  }
  return send_session_new();
}

// Reached straight after initialize when there is no key, otherwise after the authenticate
// response.
Status AcpDriver::send_session_new() {
  phase_ = AcpPhase::CreatingSession;
  json::Value params = json::obj({{"cwd", input_.cwd}, {"mcpServers", json::Value::array()}});
  return send_request("session/new", std::move(params), PendingRequest::SessionNew);
}

Status AcpDriver::on_session_new(const json::Value& result) {
  auto sid = text_at(&result, "sessionId");
  if (!sid) {
    fail("devin acp session/new result carried no sessionId");
    return {};
  }
  // Stored before anything else is sent, because all later requests and cancel read the id from
  // here.
  session_id_ = std::move(sid);
  current_mode_id_ = text_at(member(&result, "modes"), "currentModeId");
  if (!input_.model) return continue_after_model();
  auto selection = resolve_model_selection(result, *input_.model);
  if (!selection) {
    fail(selection.error());
    return {};
  }
  // This may differ from input_.model, as when "swe-2-low" becomes "swe-2-high" plus a level. The
  // echo is compared with this value, not with the one requested.
  resolved_model_ = std::move(selection->first);
  thought_level_ = std::move(selection->second);
  phase_ = AcpPhase::SettingModel;
  auto sid_text = session_id();
  if (!sid_text) return std::unexpected(sid_text.error());
  // Holds through the assignment above; the dereference in the next statement relies on it.
  if (!resolved_model_) core::panic("send_set_model requires a resolved model");
  json::Value params = json::obj({{"sessionId", *sid_text}, {"configId", "model"}, {"value", *resolved_model_}});
  return send_request("session/set_config_option", std::move(params), PendingRequest::SetModel);
}

Status AcpDriver::on_set_model(const json::Value& result) {
  auto echoed = echoed_config_value(result, "model");
  // Compares two optionals. The right side is set by now, so a missing echo differs as well and
  // the text ends in "echoed None".
  if (echoed != resolved_model_) {
    fail("devin acp did not confirm model '" + resolved_model_.value_or("") + "': echoed " + debug_optional(echoed));
    return {};
  }
  // Set only when resolve_model_selection split the request into a model and a level.
  if (thought_level_) {
    phase_ = AcpPhase::SettingThoughtLevel;
    auto sid = session_id();
    if (!sid) return std::unexpected(sid.error());
    json::Value params = json::obj({{"sessionId", *sid}, {"configId", "thought_level"}, {"value", *thought_level_}});
    return send_request("session/set_config_option", std::move(params), PendingRequest::SetThoughtLevel);
  }
  return continue_after_model();
}

Status AcpDriver::on_set_thought_level(const json::Value& result) {
  auto echoed = echoed_config_value(result, "thought_level");
  // As with the model, an absent echo counts as a refusal and ends the turn.
  if (echoed != thought_level_) {
    fail("devin acp did not confirm thought level '" + thought_level_.value_or("") + "': echoed " +
         debug_optional(echoed));
    return {};
  }
  return continue_after_model();
}

Status AcpDriver::continue_after_model() {
  // Uses the mode that session/new reported. If it reported none or another one, the switch is
  // requested.
  if (current_mode_id_ && *current_mode_id_ == input_.mode_id) return send_prompt();
  phase_ = AcpPhase::SettingMode;
  auto sid = session_id();
  if (!sid) return std::unexpected(sid.error());
  json::Value params = json::obj({{"sessionId", *sid}, {"modeId", input_.mode_id}});
  return send_request("session/set_mode", std::move(params), PendingRequest::SetMode);
}

// The response alone does not confirm the mode, and its result is not passed in. Confirmation
// comes from the agent's current_mode_update, which may arrive before or after it.
Status AcpDriver::on_set_mode() {
  // A mode update that arrived before this response decides now; otherwise
  // the next one does.
  if (!observed_mode_id_) {
    phase_ = AcpPhase::AwaitingModeUpdate;
    return {};
  }
  if (*observed_mode_id_ == input_.mode_id) return send_prompt();
  fail("devin acp did not confirm mode '" + input_.mode_id + "': echoed " + debug_optional(observed_mode_id_));
  return {};
}

Status AcpDriver::send_prompt() {
  // Each caller has just found the session's mode equal to input_.mode_id; keep it so, or the
  // prompt would run in a mode that was not asked for.
  phase_ = AcpPhase::Prompting;
  auto sid = session_id();
  if (!sid) return std::unexpected(sid.error());
  json::Value block = json::obj({{"type", "text"}, {"text", input_.prompt}});
  json::Value params = json::obj({{"sessionId", *sid}, {"prompt", json::arr({std::move(block)})}});
  return send_request("session/prompt", std::move(params), PendingRequest::Prompt);
}

Status AcpDriver::on_prompt_result(const json::Value& result) {
  // A missing stopReason becomes empty text and ends as UnexpectedStopReason with that empty text.
  std::string reason = text_at(&result, "stopReason").value_or("");
  // A requested cancel outranks the reason given: even "end_turn" is then recorded as Cancelled.
  if (cancel_requested_)
    record(AcpOutcome::cancelled());
  else if (reason == "end_turn")
    record(AcpOutcome::completed(session_id_.value_or("")));
  else if (reason == "cancelled")
    record(AcpOutcome::cancelled());
  else
    record(AcpOutcome::unexpected_stop_reason(std::move(reason)));
  return {};
}

json::Value AcpDriver::permission_response(const std::vector<const json::Value*>& options) {
  // Allow this once if offered; otherwise refuse; never allow for good.
  for (std::string_view kind : {"allow_once", "reject_once", "reject_always"}) {
    // The kinds form the outer loop, so their order beats the agent's: for reject_once followed by
    // allow_once, allow_once is chosen. If only allow_always is offered, nothing matches and the
    // answer is "cancelled".
    for (const json::Value* option : options) {
      auto option_kind = text_at(option, "kind");
      if (!option_kind || *option_kind != kind) continue;
      // An option without a text optionId cannot be selected, so the search goes on.
      if (auto id = text_at(option, "optionId"))
        return json::obj({{"outcome", json::obj({{"outcome", "selected"}, {"optionId", *id}})}});
    }
  }
  return json::obj({{"outcome", json::obj({{"outcome", "cancelled"}})}});
}

Status AcpDriver::on_mode_update(const json::Value& update) {
  auto mode = text_at(&update, "currentModeId");
  // Remembered in every phase before Finished, so that on_set_mode can use an update that came
  // ahead of its response.
  if (mode) observed_mode_id_ = mode;
  if (phase_ != AcpPhase::AwaitingModeUpdate) return {};
  // While waiting, the first update decides. One with another mode, or with none, fails the turn
  // instead of waiting for the next.
  if (mode && *mode == input_.mode_id) return send_prompt();
  fail("devin acp did not confirm mode '" + input_.mode_id + "': observed " + debug_optional(mode));
  return {};
}

Status AcpDriver::on_response(const json::Value& message) {
  auto id = integer_id(message.find("id"));
  if (!id) return {};
  auto it = pending_.find(*id);
  if (it == pending_.end()) return {};
  PendingRequest kind = it->second;
  // Erased before the handler runs, so a repeated response is ignored and cannot advance the
  // handshake twice. The kind was copied first because erasing invalidates the iterator.
  pending_.erase(it);

  // An `error` key ends the request whatever it holds, and wins over `result`.
  const json::Value* error = message.find("error");
  if (error) {
    std::string text = text_at(error, "message").value_or("unknown JSON-RPC error");
    // Only an error on the prompt itself turns into Cancelled. If an earlier step fails after a
    // cancel request, its own error is still recorded, for example AuthRequired.
    if (kind == PendingRequest::Prompt && cancel_requested_)
      record(AcpOutcome::cancelled());
    else if (is_auth_error(*error))
      record(AcpOutcome::auth_required(std::move(text)));
    else
      record(AcpOutcome::failed("devin acp " + std::string(name(kind)) + " failed: " + text));
    return {};
  }
  const json::Value* found = message.find("result");
  // A response with neither key counts as a success with a default Value. initialize then simply
  // continues, while session/new fails for want of a sessionId.
  const json::Value result = found ? *found : json::Value();
  switch (kind) {
    case PendingRequest::Initialize: return continue_after_initialize();
    case PendingRequest::Authenticate: return send_session_new();
    case PendingRequest::SessionNew: return on_session_new(result);
    case PendingRequest::SetModel: return on_set_model(result);
    case PendingRequest::SetThoughtLevel: return on_set_thought_level(result);
    case PendingRequest::SetMode: return on_set_mode();
    case PendingRequest::Prompt: return on_prompt_result(result);
  }
  return {};
}

Status AcpDriver::feed_line(std::string_view line) {
  if (phase_ == AcpPhase::Finished) return {};
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return {};
  auto parsed = json::parse(trimmed);
  if (!parsed || !parsed->is_object()) return {};  // stray log lines are harmless
  const json::Value& message = *parsed;
  const json::Value* method = message.find("method");

  // A method with an id is a request and must be answered; a method alone is a notification; a
  // message without a method is taken as a response.
  if (method && message.contains("id")) {
    // Copied as it stands, not read as an integer, so that the answer carries the agent's id in
    // whatever form it came.
    json::Value id = *message.find("id");
    json::Value answer;
    if (method->is_string() && method->as_string() == "session/request_permission") {
      // These pointers lead into the parsed message, which outlives their use in this block.
      std::vector<const json::Value*> options;
      if (const json::Value* list = member(member(&message, "params"), "options"); list && list->is_array())
        for (const auto& o : list->as_array())
          if (o.is_object()) options.push_back(&o);
      answer = json::obj({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", permission_response(options)}});
    } else {
      // Refused with an error rather than ignored, so the agent is not left waiting for an answer.
      std::string refused = "method not implemented: ";
      if (method->is_string()) refused += method->as_string();
      answer = json::obj({{"jsonrpc", "2.0"},
                          {"id", std::move(id)},
                          {"error", json::obj({{"code", -32601}, {"message", std::move(refused)}})}});
    }
    return write_line(answer);
  }

  if (method) {
    if (!method->is_string() || method->as_string() != "session/update") return {};
    const json::Value* update = member(member(&message, "params"), "update");
    auto kind = text_at(update, "sessionUpdate");
    if (!kind || *kind != "current_mode_update") return {};
    // update is not null here, since its kind was just read from it.
    return on_mode_update(*update);
  }

  return on_response(message);
}

Status AcpDriver::cancel() {
  if (phase_ == AcpPhase::Finished) return {};
  // Set before the session check, so that a cancel during the handshake is remembered until the
  // prompt's result arrives or the output ends.
  cancel_requested_ = true;
  // Before a session exists nothing can be cancelled yet: the handshake goes
  // on and the turn ends as Cancelled.
  if (!session_id_) return {};
  // Sent without an id, so no response is expected and pending_ gets no entry. The outcome is
  // recorded only once the prompt is answered or the output ends.
  json::Value note =
      json::obj({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", json::obj({{"sessionId", *session_id_}})}});
  return write_line(note);
}

AcpOutcome AcpDriver::finish_at_output_end() {
  // An outcome already recorded is kept, so calling this again gives the same answer.
  if (!outcome_) record(cancel_requested_ ? AcpOutcome::cancelled() : AcpOutcome::exited_before_result());
  return *outcome_;
}

}  // namespace acp_driver
