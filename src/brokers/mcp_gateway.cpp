/*
 * Sets up one loopback MCP broker per task and holds the pure checks and URL rules that go with
 * it. configure_mcp_broker turns each binding into a remote HTTPS target or a spawned local
 * process, binds a listener, wraps the bindings in a gateway behind a fresh capability, and
 * returns one URL per binding. The resulting BrokerRuntime lives in McpBrokerState's table under
 * its task id until it is stopped or replaced. Shutdown runs outside the table's lock, because
 * closing a listener can wait. The receipt functions sign a challenge with the device identity and
 * post it to the binding's own origin.
 */
#include "brokers/mcp_gateway.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "brokers/loopback_listener.hpp"
#include "brokers/mcp_gateway_server.hpp"
#include "core/crypto.hpp"
#include "core/guarded.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"

namespace mcp_broker {

namespace {

constexpr auto kReceiptConnectTimeout = std::chrono::seconds(10);
constexpr auto kReceiptTimeout = std::chrono::seconds(30);

bool is_id_byte(char c, bool upper_allowed) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (upper_allowed && c >= 'A' && c <= 'Z');
}

// Tab, 0x20 and above except DEL pass, and so does an empty value. CR and LF fail, so a value
// cannot start another header line. Without the cast, bytes from 0x80 up would be negative where
// char is signed, and would be refused.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string binding_message(std::string_view id, std::string_view rest) {
  std::string out = "MCP binding ";
  out.append(id).append(" ").append(rest);
  return out;
}

// The href of a URL without its query and fragment.
std::string_view without_query(const url::Url& u) {
  std::string_view href = u.href;
  return href.substr(0, std::min(href.find('?'), href.find('#')));
}

}  // namespace

// url and deviceBindingKey are both optional at this stage; configure_mcp_broker enforces that
// exactly one of them is present.
Result<McpBrokerBindingInput> read(const json::Value& v, json::Tag<McpBrokerBindingInput>) {
  using B = McpBrokerBindingInput;
  static const std::array<json::Field<B>, 5> fields = {
      json::field("id", &B::id, json::required),
      json::field("url", &B::url, json::optional),
      json::field("headers", &B::headers, json::defaulted),
      json::field("deviceBindingKey", &B::device_binding_key, json::optional),
      json::field("allowedTools", &B::allowed_tools, json::defaulted),
  };
  return json::read_record<B>(v, "McpBrokerBindingInput", fields);
}

Result<ConfigureMcpBrokerInput> read(const json::Value& v, json::Tag<ConfigureMcpBrokerInput>) {
  using C = ConfigureMcpBrokerInput;
  static const std::array<json::Field<C>, 2> fields = {
      json::field("task_id", &C::task_id, json::required),
      json::field("bindings", &C::bindings, json::required),
  };
  return json::read_record<C>(v, "ConfigureMcpBrokerInput", fields);
}

json::Value to_json(const ConfigureMcpBrokerOutput& output) {
  json::Value servers = json::Value::array();
  for (const auto& s : output.servers) servers.push(to_json(s));
  return json::obj({{"port", output.port}, {"servers", std::move(servers)}});
}

bool is_valid_broker_task_id(std::string_view task_id) {
  return !task_id.empty() && task_id.size() <= 128 &&
         std::all_of(task_id.begin(), task_id.end(), [](char c) { return is_id_byte(c, true); });
}

// Lower-case only, unlike task ids. The set has no '/', '?' or '%', so an id fits in one path
// segment without escaping, and broker_binding_id can return the segment undecoded.
bool is_valid_binding_id(std::string_view id) {
  return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) { return is_id_byte(c, false); });
}

// The limit counts the names as given, before the set merges duplicates. An empty list passes and
// yields an empty set.
Result<std::set<std::string>> validate_allowed_tools(const std::vector<std::string>& names) {
  constexpr const char* kInvalid = "device-local MCP tool allowlist is invalid";
  if (names.size() > kMaxAllowedTools) return fail(kInvalid);
  std::set<std::string> out;
  for (const auto& name : names) {
    // The explicit length 3 keeps the leading NUL in the search set; built from the bare literal,
    // the view would end at once and be empty.
    if (name.empty() || name.size() > kMaxToolNameBytes || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return fail(kInvalid);
    out.insert(name);
  }
  return out;
}

Result<RemoteBinding> validate_remote_binding(const McpBrokerBindingInput& binding,
                                              device_identity::DeviceIdentityStore identity) {
  const std::string& id = binding.id;
  auto parsed = url::parse(text::trim(binding.url.value_or("")));
  if (!parsed) return fail(binding_message(id, "has an invalid URL"));
  // Refusing a fragment here also means that the href upstream_url returns unchanged carries none.
  if (parsed->scheme != "https" || parsed->host.empty() || parsed->has_credentials() || parsed->fragment)
    return fail(binding_message(id, "must use a credential-free HTTPS URL"));
  RemoteBinding out{std::move(*parsed), {}, std::move(identity)};
  for (const auto& [name, value] : binding.headers) {
    // The name matches in any letter case but is stored in lower case. One header of another name
    // fails the whole binding instead of being dropped.
    if (text::ascii_lower(name) != "authorization" || value.size() > kMaxCredentialBytes)
      return fail(binding_message(id, "supplied an unsupported credential header"));
    if (!is_field_value(value)) return fail("MCP binding header value is invalid");
    out.headers.emplace_back("authorization", value);
  }
  return out;
}

// Takes "/mcp/{capability}/{id}" apart: with capability "c", "/mcp/c/files" gives "files", while
// "/mcp/c", "/mcp/c/" and "/mcp/c/files/" give nothing. The result is a view into path.
std::optional<std::string_view> broker_binding_id(std::string_view path, std::string_view capability) {
  constexpr std::string_view kPrefix = "/mcp/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Compared in constant time, so that the time taken does not tell how much of a wrong capability
  // matched.
  if (!crypto::constant_time_equal(rest.substr(0, slash), capability)) return std::nullopt;
  std::string_view id = rest.substr(slash + 1);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

std::string upstream_url(const url::Url& binding_url, std::optional<std::string_view> query) {
  if (!query) return binding_url.href;
  std::string out(without_query(binding_url));
  out.append("?").append(*query);
  return out;
}

std::string receipt_url(const url::Url& binding_url) {
  std::string_view base = without_query(binding_url);
  size_t authority = base.find("://");
  size_t path = authority == std::string_view::npos ? std::string_view::npos : base.find('/', authority + 3);
  std::string out(base.substr(0, path));
  out.append(kReceiptPath);
  return out;
}

// Looks through nested arrays and objects. Each object has its own set, so {"a":{"b":1},"b":2}
// repeats nothing, while [{"a":1,"a":2}] does.
bool repeats_a_key(const json::Value& value) {
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(),
                       [](const json::Value& v) { return repeats_a_key(v); });
  }
  if (!value.is_object()) return false;
  const auto& members = value.as_object();
  std::set<std::string_view> seen;
  for (const auto& m : members) {
    if (!seen.insert(m.key).second) return true;
    if (repeats_a_key(m.value)) return true;
  }
  return false;
}

// Unwraps two layers: the token's middle part is base64url of a JSON object, whose receiptPayload
// is again base64url of the bytes to sign. The third part must be there but is not examined.
Result<std::string> device_receipt_payload(std::string_view token) {
  if (token.size() < 24 || token.size() > 12288) return fail("device receipt challenge size is invalid");
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos ||
      token.substr(0, first) != "v1")
    return fail("device receipt challenge shape is invalid");
  // For "v1.abcd.sig" the dots are at 2 and 7, so this takes 4 characters from 3: "abcd".
  auto decoded = text::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!decoded) return fail("device receipt challenge payload is invalid");
  if (decoded->empty() || decoded->size() > 12288) return fail("device receipt challenge payload is too large");
  auto parsed = json::parse(*decoded);
  if (!parsed) return fail("device receipt challenge payload is not JSON");
  const json::Value* payload = parsed->is_object() ? parsed->find("receiptPayload") : nullptr;
  if (!payload || !payload->is_string()) return fail("device receipt challenge has no signing payload");
  const std::string& text = payload->as_string();
  if (text.size() < 16 || text.size() > 12288) return fail("device receipt signing payload size is invalid");
  auto bytes = text::base64url_decode(text);
  if (!bytes) return fail("device receipt signing payload is invalid");
  if (bytes->empty() || bytes->size() > 8192) return fail("device receipt signing payload is too large");
  return std::move(*bytes);
}

// The challenge is parsed and signed before any request is made, so a malformed token never
// reaches the network. The token is sent back unchanged beside the signature, with the binding's
// authorization header.
Status attest_device_receipt(const RemoteBinding& binding, std::string_view token,
                             const std::function<bool()>& cancelled) {
  auto payload = device_receipt_payload(token);
  if (!payload) return fail(std::move(payload).error());
  auto signature = binding.device_identity.sign_bytes(*payload);
  if (!signature) return fail(std::move(signature).error());
  auto client = http::Client::create({.connect_timeout = kReceiptConnectTimeout, .timeout = kReceiptTimeout});
  if (!client) return fail("could not initialize device receipt client");
  http::Request request;
  request.method = "POST";
  request.url = receipt_url(binding.url);
  request.headers.push_back({"content-type", "application/json"});
  for (const auto& [name, value] : binding.headers) request.headers.push_back({name, value});
  request.body = json::obj({{"challenge", std::string(token)}, {"signature", std::move(*signature)}}).dump();
  request.cancelled = cancelled;
  // The answer's head is all that counts: the transfer stops there, so its
  // body is never read.
  int status = 0;
  // The callback fails on purpose, so this result is an error even after a good answer and is
  // ignored. Only status counts: it stays 0 when no head arrived.
  auto head = client->stream(
      request,
      [&status](const http::Head& h) -> Status {
        status = h.status;
        return fail("answered");
      },
      {});
  (void)head;
  if (status == 0) return fail("device receipt callback is unavailable");
  if (status != 204) return fail("device receipt callback was rejected");
  return {};
}

}  // namespace mcp_broker

namespace mcp_broker {

BrokerRuntime::~BrokerRuntime() { shut_down(); }

// The listener goes first so that no new connection arrives while the gateway is revoked and the
// processes stop. Each member is emptied as it is taken, which makes a second call, such as the
// destructor's, do nothing.
void BrokerRuntime::shut_down() {
  if (auto l = std::exchange(listener, nullptr)) l->close();
  if (auto g = std::exchange(gateway, nullptr)) revoke_gateway(*g);
  for (auto& process : std::exchange(processes, {}))
    if (process) process->stop();
}

void McpBrokerState::stop(std::string_view task_id) {
  std::shared_ptr<BrokerRuntime> removed;
  {
    auto table = table_.lock();
    if (!table) return;
    // Extracting the entry lets the lock go before shut_down, which may wait up to five seconds
    // for the listener; other tasks are not held up meanwhile. An unknown task id is a no-op.
    auto node = (*table)->extract(std::string(task_id));
    if (node.empty()) return;
    removed = std::move(node.mapped());
  }
  removed->shut_down();
}

Result<ConfigureMcpBrokerOutput> configure_mcp_broker(McpBrokerState& state,
                                                      const device_identity::DeviceIdentityStore& identity,
                                                      const ConfigureMcpBrokerInput& input,
                                                      const ConfigureOptions& options) {
  if (!is_valid_broker_task_id(input.task_id)) return fail(std::string(kInvalidTaskId));
  if (input.bindings.size() > kMaxBrokerBindings) return fail("Too many MCP bindings for one attempt");
  // Runs before the bindings are checked, so a call that fails further down leaves the task with
  // no broker, not with its earlier one.
  state.stop(input.task_id);

  BindingMap bindings;
  // Released on every failure below: a server whose last handle goes is killed.
  std::vector<std::shared_ptr<DeviceLocalMcpProcess>> processes;
  for (const auto& binding : input.bindings) {
    if (!is_valid_binding_id(binding.id)) return fail("MCP binding id is invalid");
    if (bindings.contains(binding.id)) return fail("Duplicate MCP binding: " + binding.id);
    // Equal answers mean both or neither were given.
    if (binding.url.has_value() == binding.device_binding_key.has_value())
      return fail("MCP binding must be exactly remote or device-local");
    if (binding.device_binding_key) {
      if (!binding.headers.empty()) return fail("device-local MCP binding cannot contain headers");
      auto allowed = validate_allowed_tools(binding.allowed_tools);
      if (!allowed) return fail(std::move(allowed).error());
      auto process = spawn_device_local_process(*binding.device_binding_key, std::move(*allowed), options.local);
      if (!process) return fail(std::move(process).error());
      // The handle is copied here before the next line moves it into the binding; in the other
      // order an empty handle would be stored.
      processes.push_back(*process);
      bindings.emplace(binding.id, DeviceLocalBinding{std::move(*process)});
    } else {
      auto remote = validate_remote_binding(binding, identity);
      if (!remote) return fail(std::move(remote).error());
      bindings.emplace(binding.id, std::move(*remote));
    }
  }

  auto& io = framework::runtime().io();
  auto listener = loopback::Listener::bind(io, "MCP broker");
  if (!listener) {
    for (auto& process : processes) process->stop();
    return fail(std::move(listener).error());
  }
  std::string capability = random_capability();
  ConfigureMcpBrokerOutput output{(*listener)->port(), {}};
  // Needs the port the system chose, and must come before bindings and capability are moved into
  // the gateway.
  for (const auto& [id, binding] : bindings) output.servers.push_back({id, endpoint_url(output.port, capability, id)});

  auto runtime = std::make_shared<BrokerRuntime>();
  runtime->gateway = make_gateway(std::move(bindings), std::move(capability));
  runtime->listener = *listener;
  runtime->processes = std::move(processes);
  runtime->port = output.port;
  (*listener)->start([&io, gateway = std::weak_ptr<Gateway>(runtime->gateway)](int fd) {
    if (auto g = gateway.lock()) {
      serve_gateway_connection(io, fd, g);
    } else {
      ::close(fd);
    }
  });

  // Declared outside the lock's scope so that the old broker is shut down after the lock is
  // released.
  std::shared_ptr<BrokerRuntime> replaced;
  {
    auto table = state.table().lock();
    // The new broker is shut down on the way out.
    if (!table) return fail(core::kPoisonedLock);
    // A missing entry is created empty, so replaced is normally null. It is set only when another
    // call stored its broker after the stop above; the last one to store wins.
    auto& slot = (**table)[input.task_id];
    replaced = std::exchange(slot, runtime);
  }
  // A configuration of the same task that ran at the same time loses.
  if (replaced) replaced->shut_down();
  return output;
}

// Stopping a task that has no broker succeeds; only a malformed id is an error.
Status stop_mcp_broker(McpBrokerState& state, const std::string& task_id) {
  if (!is_valid_broker_task_id(task_id)) return fail(std::string(kInvalidTaskId));
  state.stop(task_id);
  return {};
}

}  // namespace mcp_broker
