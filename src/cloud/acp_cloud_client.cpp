/*
 * Carries out one cloud operation over JSON-RPC lines as a state machine without a loop of its
 * own. start sends the first request, the caller passes each received line to feed_line, and the
 * handler of an answer sends the next request or sets the outcome. pending_ maps request ids to
 * the step they belong to, which is how an answer finds its handler. A dispatch goes through new
 * session, version, repository and prompt; a stop through load, cancel, archive and a check of the
 * archived list; the other operations begin with a list. Once the outcome is set, the writer is
 * gone and further lines are ignored.
 */
#include "cloud/acp_cloud_client.hpp"

#include <algorithm>

#include "cloud/candidate_rules.hpp"
#include "core/text.hpp"
#include "launch/json_rpc.hpp"

namespace acp_cloud {

namespace {

using json_rpc::integer_id;
using json_rpc::member;
using json_rpc::text_at;

// Callers pass on the result of an earlier lookup unchecked, so meta may be null and then counts
// as having no members.
const json::Value* vendor_member(const json::Value* meta, std::string_view name) {
  return member(meta, vendor_key(name));
}

std::optional<std::string> vendor_text(const json::Value* meta, std::string_view name) {
  return text_at(meta, vendor_key(name));
}

// Only the JSON value true counts; a string "true", a number or a missing member is false.
bool vendor_is_true(const json::Value* meta, std::string_view name) {
  const json::Value* v = vendor_member(meta, name);
  return v && v->is_bool() && v->as_bool();
}

const json::Value* find_option(const json::Value& result, std::string_view id) {
  return json_rpc::config_option(result, id);
}

bool contains(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// The last `limit` Unicode scalar values of valid UTF-8 text.
std::string last_chars(std::string_view s, size_t limit) {
  size_t start = s.size();
  size_t count = 0;
  // Each round steps back one byte and then over continuation bytes (10xxxxxx) to the lead byte,
  // so no character is cut. For "aé" (3 bytes) and limit 1, start goes from 3 to 2, then to 1, and
  // "é" is returned.
  while (start > 0 && count < limit) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    ++count;
  }
  return std::string(s.substr(start));
}

// Counted in characters, not bytes: in UTF-8 the kept text can take up to 8,000 bytes.
constexpr size_t kLastMessageChars = 2000;

}  // namespace

std::string vendor_key(std::string_view name) {
  std::string key(kVendorNamespace);
  key += name;
  return key;
}

// on_error puts these names into its failure text.
std::string_view pending_name(Pending kind) {
  switch (kind) {
    case Pending::Initialize: return "Initialize";
    case Pending::SessionNew: return "SessionNew";
    case Pending::SetVersion: return "SetVersion";
    case Pending::SetRepos: return "SetRepos";
    case Pending::Prompt: return "Prompt";
    case Pending::List: return "List";
    case Pending::ListArchived: return "ListArchived";
    case Pending::Load: return "Load";
    case Pending::Archive: return "Archive";
    case Pending::ConfirmArchived: return "ConfirmArchived";
  }
  return "Unknown";
}

// The descriptor is made non-blocking because a blocking write to a full pipe would not return in
// time for the limit to be kept.
FdWriter::FdWriter(core::UniqueFd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)), limit_(limit) {
  if (fd_) core::set_nonblocking(fd_.get());
}

// The limit is for one call. write_line makes two calls per message, so a message can take up to
// twice as long.
Status FdWriter::write(std::string_view bytes) { return core::write_all_within(fd_.get(), bytes, limit_); }

std::optional<std::string> manage_url(const json::Value* option) {
  return vendor_text(member(option, "_meta"), "manageIntegrationsUrl");
}

// The id comes from the caller, who has already matched the entry. Members that are absent or of
// the wrong type leave their field as it was, and a pull request without a text url is skipped.
CloudSessionStatus session_status_from_list(const json::Value& session, std::string_view session_id) {
  const json::Value* meta = member(&session, "_meta");
  CloudSessionStatus s;
  s.session_id = std::string(session_id);
  s.session_status = vendor_text(meta, "sessionStatus");
  s.status_enum = vendor_text(meta, "statusEnum");
  s.devin_version = vendor_text(meta, "devinVersionOverride");
  s.url = vendor_text(meta, "url");
  if (const json::Value* archived = vendor_member(meta, "isArchived"); archived && archived->is_bool())
    s.is_archived = archived->as_bool();
  if (const json::Value* prs = vendor_member(meta, "sessionPRs"); prs && prs->is_array())
    for (const auto& pr : prs->as_array())
      if (auto u = text_at(&pr, "url")) s.pr_urls.push_back(std::move(*u));
  return s;
}

// Searches from the last line up, so the latest valid result wins. A line with the marker but
// broken JSON, a missing member or a bad sha does not end the search; an earlier line can still
// supply the result.
std::optional<DevinResultLine> parse_result_line(std::string_view text) {
  constexpr std::string_view kMarker = "TESSIVAR_RESULT";
  std::vector<std::string_view> lines = text::split(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kMarker.size());
    // Text around the object is dropped by taking the span from the first "{" to the last "}".
    // After the marker, ": {...}." still yields the object without the colon and the full stop.
    size_t open = rest.find('{');
    size_t close = rest.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    auto span = json::parse(rest.substr(open, close - open + 1));
    if (!span) continue;
    auto branch = text_at(&*span, "branch");
    auto sha = text_at(&*span, "sha");
    if (!branch || !sha) continue;
    std::string b(text::trim(*branch));
    // Lower-casing has to come before the check below, which accepts only the lower-case form; a
    // sha written in capitals is thus accepted and returned in lower case.
    std::string h = text::ascii_lower(text::trim(*sha));
    if (b.empty() || !is_full_lower_sha(h)) continue;
    return DevinResultLine{std::move(b), std::move(h)};
  }
  return std::nullopt;
}

// --- The client ----------------------------------------------------------------

AcpCloudClient::AcpCloudClient(std::unique_ptr<ByteWriter> stdin, CloudOp op)
    : op_(std::move(op)), stdin_(std::move(stdin)) {
  // Poll and Stop name an existing session. A dispatch gets its id later, in on_session_new, and
  // until then session_id_value fails.
  if (const auto* poll = std::get_if<CloudOp::Poll>(&op_.value)) session_id_ = poll->session_id;
  if (const auto* stop = std::get_if<CloudOp::Stop>(&op_.value)) session_id_ = stop->session_id;
}

// Returns a reference, so the empty fallback for operations without a cwd is a static that
// outlives the call.
const std::string& AcpCloudClient::op_cwd() const {
  static const std::string kNone;
  return std::visit(
      [](const auto& k) -> const std::string& {
        if constexpr (requires { k.cwd; }) return k.cwd;
        else return kNone;
      },
      op_.value);
}

// The newline ends the message for the reader, so the dumped text must itself stay on one line.
// Fails once set_terminal has dropped the writer.
Status AcpCloudClient::write_line(const json::Value& message) {
  if (!stdin_) return fail("devin acp --cloud stdin closed");
  std::string bytes = message.dump();
  if (auto st = stdin_->write(bytes); !st) return st;
  return stdin_->write("\n");
}

Status AcpCloudClient::send_request(std::string_view method, json::Value params, Pending kind) {
  const auto id = static_cast<int64_t>(++next_id_);
  // Recorded before the write, so the answer can be matched however soon it comes. If the write
  // fails, the entry stays behind.
  pending_[id] = kind;
  return write_line(json::obj({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
}

// The agent's answer is expected to carry the options again; on_set_version and on_set_repos read
// the value now in force from it.
Status AcpCloudClient::set_config(std::string_view config_id, const std::string& value, Pending kind) {
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  return send_request("session/set_config_option",
                      json::obj({{"sessionId", std::move(*sid)}, {"configId", config_id}, {"value", value}}), kind);
}

// Serves both the brief of a dispatch and the "/archive" command of a stop; kind tells their
// answers apart.
Status AcpCloudClient::send_prompt(std::string_view text, Pending kind) {
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  json::Value prompt = json::Value::array();
  prompt.push(json::obj({{"type", "text"}, {"text", text}}));
  return send_request("session/prompt", json::obj({{"sessionId", std::move(*sid)}, {"prompt", std::move(prompt)}}),
                      kind);
}

Status AcpCloudClient::send_list(Pending kind) {
  json::Value params = json::Value::object();
  // Only the plain list goes without the filter. ListArchived and ConfirmArchived send the same
  // request and differ in which handler gets the answer.
  if (kind != Pending::List) params.set("_meta", json::obj({{vendor_key("archivedStatus"), "ARCHIVED"}}));
  return send_request("session/list", std::move(params), kind);
}

Status AcpCloudClient::send_load() {
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  // Set before the request goes out, because the conversation arrives as session/update
  // notifications ahead of the answer to the load. on_load switches it off again.
  collecting_ = true;
  return send_request(
      "session/load",
      json::obj({{"sessionId", std::move(*sid)}, {"cwd", op_cwd()}, {"mcpServers", json::Value::array()}}),
      Pending::Load);
}

// Dropping the writer makes any later write_line fail, so a handler must send whatever it still
// needs to send before it calls this.
void AcpCloudClient::set_terminal(CloudOutcome outcome) {
  outcome_ = std::move(outcome);
  stdin_.reset();
}

// Returns a copy, so callers may move it into a message or an outcome while session_id_ stays set
// for later steps.
Result<std::string> AcpCloudClient::session_id_value() const {
  if (!session_id_) return fail("devin acp --cloud: session id missing");
  return *session_id_;
}

bool AcpCloudClient::pending_is(Pending kind) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.second == kind; });
}

// To be called before any line is fed: without an entry in pending_ an answer is ignored. The file
// and terminal abilities are declared absent, in keeping with on_agent_request, which refuses such
// calls.
Status AcpCloudClient::start() {
  json::Value params =
      json::obj({{"protocolVersion", 1},
                 {"clientCapabilities",
                  json::obj({{"fs", json::obj({{"readTextFile", false}, {"writeTextFile", false}})}, {"terminal", false}})}});
  return send_request("initialize", std::move(params), Pending::Initialize);
}

Status AcpCloudClient::feed_line(std::string_view line) {
  if (outcome_) return {};
  auto parsed = json::parse(text::trim(line));
  // Output that is not a JSON object, such as a log line, is skipped without an error.
  if (!parsed || !parsed->is_object()) return {};
  const json::Value& message = *parsed;
  if (const json::Value* method = message.find("method")) {
    // A method with an id is a request from the agent and needs an answer; one without is a
    // notification. Only messages without a method are taken as answers to our own requests.
    if (message.contains("id")) return on_agent_request(message);
    if (method->is_string() && method->as_string() == "session/update") on_session_update(message.find("params"));
    return {};
  }
  auto id = integer_id(message.find("id"));
  if (!id) return {};
  auto entry = pending_.find(*id);
  if (entry == pending_.end()) return {};
  const Pending kind = entry->second;
  // Removed before the handler runs, so a second answer with the same id finds no entry and is
  // ignored.
  pending_.erase(entry);
  if (const json::Value* error = message.find("error")) return on_error(kind, *error);
  const json::Value* result = message.find("result");
  // An answer without a result is handled as null; the handlers then find their members missing
  // and take their own failure paths.
  return on_result(kind, result ? *result : json::Value());
}

// For the end of the agent's output. An outcome reached earlier is kept, so an exit after success
// does not turn into a failure.
CloudOutcome AcpCloudClient::finish_eof() {
  if (!outcome_) set_terminal(failed("devin acp --cloud exited before the operation finished"));
  return *outcome_;
}

Status AcpCloudClient::on_agent_request(const json::Value& message) {
  const json::Value* method = message.find("method");
  // feed_line has already found both id and method, so neither pointer is null. The id is sent
  // back as received, whatever its JSON type.
  json::Value id = *message.find("id");
  if (method->is_string() && method->as_string() == "session/request_permission")
    return write_line(json::obj(
        {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", json::obj({{"outcome", json::obj({{"outcome", "cancelled"}})}})}}));
  std::string refused = "method not implemented: ";
  if (method->is_string()) refused += method->as_string();
  // -32601 is the JSON-RPC code for an unknown method. Answering keeps the agent from waiting for
  // a reply that would not come.
  return write_line(json::obj({{"jsonrpc", "2.0"},
                               {"id", std::move(id)},
                               {"error", json::obj({{"code", -32601}, {"message", std::move(refused)}})}}));
}

void AcpCloudClient::on_session_update(const json::Value* params) {
  const json::Value* update = member(params, "update");
  if (!update) return;
  const json::Value* meta = member(update, "_meta");
  // The first URL seen is kept. This comes before the collecting branch so that updates replayed
  // by a load can supply it too.
  if (!session_url_)
    if (auto url = text_at(vendor_member(meta, "session"), vendor_key("url"))) session_url_ = std::move(*url);
  if (collecting_) {
    auto kind = text_at(update, "sessionUpdate");
    if (kind && *kind == "agent_message_chunk") {
      // Chunks are pieces of one message and are joined without a separator; the first other
      // update after them adds a single newline. "ab", "cd", a tool update and "ef" become
      // "abcd\nef", which keeps a result line of one message apart from the next.
      if (auto chunk = text_at(member(update, "content"), "text")) agent_text_ += *chunk;
      in_agent_message_ = true;
    } else if (in_agent_message_) {
      agent_text_ += '\n';
      in_agent_message_ = false;
    }
    return;
  }
  // Counts as acceptance only while the prompt is unanswered; the same status seen during an
  // earlier setup step must not end the dispatch before the brief is sent.
  if (!std::holds_alternative<CloudOp::Dispatch>(op_.value) || !pending_is(Pending::Prompt) || !meta) return;
  auto event = vendor_text(meta, "eventType");
  auto status = vendor_text(meta, "statusEnum");
  if ((event && *event == "initialized") || (status && *status == "working")) {
    // Accepted: the session runs on in the cloud.
    if (auto sid = session_id_value()) set_terminal(CloudOutcome::Dispatched{std::move(*sid), session_url_});
  }
}

// Capacity, quota and login errors are recognised by their text first, whatever step failed. Only
// then does the step decide what the error means.
Status AcpCloudClient::on_error(Pending kind, const json::Value& error) {
  std::string message = text_at(&error, "message").value_or("unknown JSON-RPC error");
  const json::Value* code = member(&error, "code");
  const bool promo_code = code && integer_id(code) == -32001;
  // Code and text must both match; the code alone falls through to the checks below.
  if (promo_code && message.find("SWE-2 sessions running") != std::string::npos) {
    set_terminal(CloudOutcome::PromoCapacityFull{session_id_, std::move(message)});
    return {};
  }
  if (message.find("out_of_quota") != std::string::npos) {
    set_terminal(CloudOutcome::QuotaExhausted{session_id_, std::move(message)});
    return {};
  }
  // Only the login phrases are compared without regard to case; the two checks above need the
  // exact spelling.
  const std::string lower = text::ascii_lower(message);
  for (std::string_view phrase : {"please log in", "not logged in", "unauthorized"}) {
    if (lower.find(phrase) != std::string::npos) {
      set_terminal(CloudOutcome::AuthRequired{std::move(message)});
      return {};
    }
  }
  // Null for other operations, hence the empty fallbacks in the outcomes below.
  const auto* dispatch = std::get_if<CloudOp::Dispatch>(&op_.value);
  switch (kind) {
    case Pending::SetVersion:
      set_terminal(CloudOutcome::VersionUnavailable{session_id_, dispatch ? dispatch->version : "", std::nullopt});
      return {};
    case Pending::SetRepos:
      set_terminal(CloudOutcome::RepoNotConnected{
          session_id_, dispatch ? dispatch->repository.value_or("") : "", std::nullopt});
      return {};
    // A load error not recognised above is reported as a missing session, and its message is
    // dropped.
    case Pending::Load:
      if (session_id_) {
        set_terminal(CloudOutcome::SessionNotFound{*session_id_});
        return {};
      }
      break;
    case Pending::Archive:
      // A failed archive is still confirmed against the archived list.
      return send_list(Pending::ConfirmArchived);
    default: break;
  }
  set_terminal(failed("devin acp --cloud " + std::string(pending_name(kind)) + " failed: " + message));
  return {};
}

Status AcpCloudClient::on_result(Pending kind, const json::Value& result) {
  switch (kind) {
    case Pending::Initialize: return on_initialized();
    case Pending::SessionNew: return on_session_new(result);
    case Pending::SetVersion: return on_set_version(result);
    case Pending::SetRepos: return on_set_repos(result);
    case Pending::Prompt: return on_dispatch_prompt_result();
    case Pending::List: return on_list(result, false);
    case Pending::ListArchived: return on_list(result, true);
    case Pending::Load: return on_load();
    // The answer to the archive prompt does not show that the session was archived, so the
    // archived list is asked, just as after an error.
    case Pending::Archive: return send_list(Pending::ConfirmArchived);
    case Pending::ConfirmArchived: return on_confirm_archived(result);
  }
  return {};
}

Status AcpCloudClient::on_initialized() {
  initialized_ = true;
  return std::visit(
      [&](const auto& k) -> Status {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CloudOp::Dispatch>)
          return send_request("session/new", json::obj({{"cwd", k.cwd}, {"mcpServers", json::Value::array()}}),
                              Pending::SessionNew);
        else if constexpr (std::is_same_v<K, CloudOp::Stop>)
          return send_load();
        else
          return send_list(Pending::List);
      },
      op_.value);
}

// Checks version and repository against what the new session offers before changing any setting.
// The settings then follow one at a time, version first, each sent after the previous answer.
Status AcpCloudClient::on_session_new(const json::Value& result) {
  const auto& d = std::get<CloudOp::Dispatch>(op_.value);
  auto sid = text_at(&result, "sessionId");
  if (!sid) {
    set_terminal(failed("devin acp --cloud session/new carried no sessionId"));
    return {};
  }
  // Stored before the checks, so that later failures can name the session that already exists. It
  // is copied because sid is used again below.
  session_id_ = *sid;
  const json::Value* version = find_option(result, "devin_version");
  if (!version) {
    set_terminal(CloudOutcome::VersionUnavailable{*sid, d.version, std::nullopt});
    return {};
  }
  // The option exists but does not offer the wanted version; the outcome then carries the current
  // one, unlike the case above, where there is none to report.
  if (!contains(option_values(member(version, "options")), d.version)) {
    set_terminal(CloudOutcome::VersionUnavailable{*sid, d.version, text_at(version, "currentValue")});
    return {};
  }
  if (d.repository) {
    const json::Value* repos = find_option(result, "repos");
    // A repository missing from a list that has further pages may still be
    // connected; the selection's answer decides then.
    if (repos && !contains(option_values(member(repos, "options")), *d.repository) &&
        !vendor_is_true(member(repos, "_meta"), "hasNext")) {
      set_terminal(CloudOutcome::RepoNotConnected{*sid, *d.repository, manage_url(repos)});
      return {};
    }
  }
  return set_config("devin_version", d.version, Pending::SetVersion);
}

Status AcpCloudClient::on_set_version(const json::Value& result) {
  const auto& d = std::get<CloudOp::Dispatch>(op_.value);
  auto current = text_at(find_option(result, "devin_version"), "currentValue");
  // A successful answer is not enough: the value it reports must equal the requested one, or the
  // brief would go to a session running another version.
  if (!current || *current != d.version) {
    set_terminal(CloudOutcome::VersionUnavailable{session_id_, d.version, current});
    return {};
  }
  if (!d.repository) return send_prompt(d.brief, Pending::Prompt);
  return set_config("repos", *d.repository, Pending::SetRepos);
}

Status AcpCloudClient::on_set_repos(const json::Value& result) {
  const auto& d = std::get<CloudOp::Dispatch>(op_.value);
  const json::Value* repos = find_option(result, "repos");
  auto current = text_at(repos, "currentValue");
  // The brief is sent only when the answer names exactly the requested repository; a missing
  // option or value counts as not connected.
  if (current && d.repository && *current == *d.repository) return send_prompt(d.brief, Pending::Prompt);
  set_terminal(CloudOutcome::RepoNotConnected{session_id_, d.repository.value_or(""),
                                              repos ? manage_url(repos) : std::nullopt});
  return {};
}

// Reached when the prompt is answered before an update has shown acceptance. Otherwise the outcome
// is already set and feed_line drops the answer.
Status AcpCloudClient::on_dispatch_prompt_result() {
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  set_terminal(CloudOutcome::Dispatched{std::move(*sid), session_url_});
  return {};
}

Status AcpCloudClient::on_list(const json::Value& result, bool archived) {
  const json::Value* sessions = member(&result, "sessions");
  // Static, so that the reference below stays valid when sessions is missing or not an array; such
  // a result counts as an empty list.
  static const json::Array kEmpty;
  const json::Array& list = sessions && sessions->is_array() ? sessions->as_array() : kEmpty;
  if (std::holds_alternative<CloudOp::Capacity>(op_.value)) {
    uint32_t running = 0;
    for (const auto& s : list) {
      const json::Value* meta = member(&s, "_meta");
      auto status = vendor_text(meta, "sessionStatus");
      auto version = vendor_text(meta, "devinVersionOverride");
      // "devin-swe-2-x" counts while running, "devin-swe-2-x-priority" does not, and neither does
      // a session that lacks a status or a version.
      if (status && *status == "running" && version && version->starts_with("devin-swe-2-") &&
          version->find("priority") == std::string::npos)
        ++running;
    }
    set_terminal(CloudOutcome::Capacity{running, 5});
    return {};
  }
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  for (const auto& s : list) {
    auto id = text_at(&s, "sessionId");
    if (!id || *id != *sid) continue;
    CloudSessionStatus status = session_status_from_list(s, *sid);
    // Kept for on_load, which adds the result line and the last message to it.
    list_status_ = status;
    // A working or archived session is reported from the list alone. In other states the
    // conversation is loaded first, to look for a result.
    if ((status.status_enum && *status.status_enum == "working") || status.is_archived) {
      set_terminal(std::move(status));
      return {};
    }
    return send_load();
  }
  // The first miss leads to the archived list, and a miss there too means the session does not
  // exist. The flag keeps this from repeating.
  if (!archived) return send_list(Pending::ListArchived);
  set_terminal(CloudOutcome::SessionNotFound{*sid});
  return {};
}

Status AcpCloudClient::on_load() {
  collecting_ = false;
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  if (std::holds_alternative<CloudOp::Stop>(op_.value)) {
    // Sent without an id, as a notification: no answer is expected and nothing enters pending_. It
    // goes before the archive prompt so that running work is told to stop first.
    auto cancel = write_line(json::obj(
        {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", json::obj({{"sessionId", *sid}})}}));
    if (!cancel) return cancel;
    return send_prompt("/archive", Pending::Archive);
  }
  CloudSessionStatus status;
  if (list_status_) status = *list_status_;
  else status.session_id = *sid;
  status.result = parse_result_line(agent_text_);
  std::string_view trimmed = text::trim(agent_text_);
  if (!trimmed.empty()) status.last_agent_message = last_chars(trimmed, kLastMessageChars);
  // The address from the list takes precedence; the one from the updates only fills a gap.
  if (!status.url) status.url = session_url_;
  set_terminal(std::move(status));
  return {};
}

// Ends in Stopped either way; the flag tells whether the session was found in the archived list. A
// result without a sessions array gives false.
Status AcpCloudClient::on_confirm_archived(const json::Value& result) {
  auto sid = session_id_value();
  if (!sid) return fail(sid.error());
  bool archived = false;
  if (const json::Value* sessions = member(&result, "sessions"); sessions && sessions->is_array())
    archived = std::any_of(sessions->as_array().begin(), sessions->as_array().end(),
                           [&](const json::Value& s) { return text_at(&s, "sessionId") == *sid; });
  set_terminal(CloudOutcome::Stopped{std::move(*sid), archived});
  return {};
}

}  // namespace acp_cloud
