#include "brokers/mcp_gateway_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "brokers/loopback_listener.hpp"
#include "brokers/mcp_gateway.hpp"
#include "core/guarded.hpp"
#include "core/http_client.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"

namespace mcp_broker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// How often the socket of an agent that ended its input is looked for.
constexpr auto kDepartureRecheck = std::chrono::milliseconds(250);
// Events a forward may hold for the agent before it waits for the agent to
// take them (chunks of at most the client's write size, 16 KiB).
constexpr size_t kRelayEvents = 8;

using Head = bhttp::request_parser<bhttp::empty_body>;
using FullResponse = bhttp::response<bhttp::string_body>;

}  // namespace

// One served connection: its socket on its strand.
struct GatewayConnection {
  explicit GatewayConnection(asio::strand<asio::io_context::executor_type> s) : strand(s), socket(s), recheck(s) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  // Paces the watch over an agent that has ended its input.
  asio::steady_timer recheck;
  // How many watches have been ended: a watch started when it was n is over
  // once it is no longer n, even when its wake was already queued.
  uint64_t watches_ended = 0;

  // Ends the watch over the agent's side (on the strand).
  void stop_watching() {
    ++watches_ended;
    error_code ec;
    socket.cancel(ec);
    recheck.cancel();
  }
};

class Gateway {
 public:
  Gateway(BindingMap b, std::string c) : bindings(std::move(b)), capability(std::move(c)) {}

  const BindingMap bindings;
  const std::string capability;
  std::atomic<bool> revoked{false};

  // False once revoked: the caller closes the connection.
  bool enroll(const std::shared_ptr<GatewayConnection>& connection) {
    std::lock_guard lock(mutex_);
    if (revoked.load()) return false;
    std::erase_if(connections_, [](const auto& w) { return w.expired(); });
    connections_.push_back(connection);
    return true;
  }

  void revoke() {
    std::vector<std::weak_ptr<GatewayConnection>> open;
    {
      std::lock_guard lock(mutex_);
      revoked.store(true);
      open.swap(connections_);
    }
    for (auto& weak : open) {
      if (auto c = weak.lock()) {
        asio::post(c->strand, [c] {
          error_code ec;
          c->socket.shutdown(tcp::socket::shutdown_both, ec);
          c->socket.close(ec);
        });
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<GatewayConnection>> connections_;
};

std::shared_ptr<Gateway> make_gateway(BindingMap bindings, std::string capability) {
  return std::make_shared<Gateway>(std::move(bindings), std::move(capability));
}

void revoke_gateway(Gateway& gateway) { gateway.revoke(); }

namespace {

FullResponse full_response(unsigned status, std::string_view content_type, std::string body) {
  FullResponse res;
  res.version(11);
  res.result(status);
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

FullResponse plain_response(unsigned status, std::string_view text) {
  return full_response(status, "text/plain; charset=utf-8", std::string(text));
}

FullResponse json_response(unsigned status, const json::Value& value) {
  return full_response(status, "application/json", value.dump());
}

// Writes one complete answer; answers whether the connection goes on.
asio::awaitable<bool> answer(tcp::socket& socket, FullResponse res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket, res, nothrow);
  co_return !ec && keep_alive;
}

// Starts an asynchronous operation of a device-local server and resumes the
// awaiting coroutine with its outcome on the coroutine's executor. Nothing
// waits on a thread meanwhile.
template <class R>
struct LocalInitiation {
  std::function<void(std::function<void(R)>)> start;
  template <class Handler>
  void operator()(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto ex = asio::get_associated_executor(*shared);
    start([shared, ex](R outcome) {
      asio::post(ex, [shared, outcome = std::move(outcome)]() mutable { std::move(*shared)(std::move(outcome)); });
    });
  }
};

// Not a coroutine itself: g++ 12 mishandles lambdas made inside a co_await
// expression.
template <class R>
asio::awaitable<R> local_outcome(std::function<void(std::function<void(R)>)> start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(LocalInitiation<R>{std::move(start)},
                                                                      asio::use_awaitable);
}

// What a forward hands to the connection, in order: either one complete
// answer, or a head followed by chunks and an end.
struct RelayHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct RelayChunk {
  std::string bytes;
};
struct RelayEnd {
  bool complete = true;
};
using RelayEvent = std::variant<FullResponse, RelayHead, RelayChunk, RelayEnd>;
using RelayChannel = asio::experimental::concurrent_channel<void(error_code, RelayEvent)>;

// The link between a forward on the blocking pool and the connection that
// relays its answer. The forward blocks while the channel is full.
struct Relay {
  explicit Relay(asio::strand<asio::io_context::executor_type> strand) : channel(strand, kRelayEvents) {}
  RelayChannel channel;
  std::atomic<bool> abandoned{false};

  // False when the connection no longer takes events.
  bool send(RelayEvent event) {
    if (abandoned.load()) return false;
    if (channel.try_send(error_code{}, std::move(event))) return true;
    std::promise<error_code> sent;
    auto done = sent.get_future();
    channel.async_send(error_code{}, std::move(event), [&sent](error_code ec) { sent.set_value(ec); });
    return !done.get();
  }
  void abandon() {
    abandoned.store(true);
    channel.close();
  }
};

bool is_challenge_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_sendable_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

struct ForwardRequest {
  std::string method;
  std::string url;
  std::vector<http::Header> headers;
  std::string body;
};

// The forward itself, on the blocking pool.
void forward(const RemoteBinding& binding, ForwardRequest in, Relay& relay, const std::atomic<bool>& revoked) {
  auto cancelled = [&relay, &revoked] { return relay.abandoned.load() || revoked.load(); };
  auto client = http::Client::create({.connect_timeout = kConnectTimeout});
  if (!client) {
    relay.send(plain_response(502, kClientUnavailable));
    return;
  }
  http::Request request;
  request.method = std::move(in.method);
  request.url = std::move(in.url);
  request.headers = std::move(in.headers);
  for (const auto& [name, value] : binding.headers) request.headers.push_back({name, value});
  request.body = std::move(in.body);
  request.cancelled = cancelled;

  bool answered = false;
  auto on_head = [&](const http::Head& head) -> Status {
    if (auto challenge = head.header(kReceiptChallengeHeader); challenge && is_challenge_text(*challenge)) {
      if (!attest_device_receipt(binding, *challenge, cancelled)) {
        answered = true;
        relay.send(plain_response(502, kReceiptWithheld));
        return fail("receipt withheld");
      }
    }
    bool valid = head.status >= 100 && head.status <= 999;
    RelayHead out{static_cast<unsigned>(head.status), {}};
    for (std::string_view name : {"content-type", "cache-control", "mcp-session-id", "retry-after"}) {
      if (auto value = head.header(name)) {
        valid = valid && is_sendable_value(*value);
        out.headers.emplace_back(std::string(name), std::string(*value));
      }
    }
    answered = true;
    if (!valid) {
      relay.send(plain_response(502, kInvalidResponse));
      return fail("invalid response");
    }
    if (!relay.send(std::move(out))) return fail("agent left");
    return {};
  };
  auto on_chunk = [&](std::string_view bytes) -> Status {
    if (!relay.send(RelayChunk{std::string(bytes)})) return fail("agent left");
    return {};
  };
  auto outcome = client->stream(request, on_head, on_chunk);
  if (!answered) {
    relay.send(plain_response(502, kGatewayUnavailable));
    return;
  }
  relay.send(RelayEnd{outcome.has_value()});
}

bool has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// Whether the agent's side of the connection is gone: reset, failed, or
// closed by a process that no longer holds its socket.
bool agent_gone(int fd) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
  // Where the kernel's tables cannot tell, only a reset or an error counts.
  return loopback::peer_holds_socket(fd) == false;
}

// Watches the agent's side while an answer is awaited or streams: a departed
// agent abandons the work (a forward's upstream transfer, a device-local
// call's wait). An agent may end its input once its request is complete and
// still wait for the answer: the end of its input is a departure only when
// its socket is gone; until then it is looked at again every
// kDepartureRecheck. The watch ends with stop_watching(); a closed socket is
// a departure, and its descriptor number is not looked at again.
asio::awaitable<void> watch_departure(std::shared_ptr<GatewayConnection> connection, uint64_t watch,
                                      std::function<void()> departed) {
  auto over = [&] { return connection->watches_ended != watch; };
  const int fd = connection->socket.native_handle();
  while (!over()) {
    auto [ec] = co_await connection->socket.async_wait(tcp::socket::wait_read, nothrow);
    if (ec == asio::error::operation_aborted || over()) co_return;
    if (ec) break;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data waiting is a pipelined request, not a departure.
    if (n > 0) co_return;
    if (n == 0) {
      while (connection->socket.is_open() && !agent_gone(fd)) {
        connection->recheck.expires_after(kDepartureRecheck);
        auto [tec] = co_await connection->recheck.async_wait(nothrow);
        if (tec == asio::error::operation_aborted || over()) co_return;
      }
      break;
    }
    // Readiness without data is stale: the reactor may report the arrival
    // of the request itself after the request was read. Only end of stream
    // or a socket error means the agent may have left.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  departed();
}

asio::awaitable<bool> proxy_remote_request(std::shared_ptr<GatewayConnection> connection,
                                           std::shared_ptr<Gateway> gateway, const RemoteBinding& binding,
                                           bhttp::request<bhttp::string_body>& req,
                                           std::optional<std::string> query, bool keep) {
  tcp::socket& socket = connection->socket;
  ForwardRequest out;
  out.method = std::string(req.method_string());
  out.url = upstream_url(binding.url, query);
  for (std::string_view name : {"accept", "content-type", "mcp-protocol-version", "mcp-session-id", "last-event-id"}) {
    if (auto it = req.find(name); it != req.end()) out.headers.push_back({std::string(name), std::string(it->value())});
  }
  out.body = std::move(req.body());

  auto relay = std::make_shared<Relay>(connection->strand);
  framework::runtime().spawn_blocking([gateway, &binding, relay, out = std::move(out)]() mutable {
    // Every path of a forward ends with a complete answer or an end event;
    // one that fails on the way only leaves the connection to be closed.
    struct Unfinished {
      Relay& r;
      bool done = false;
      ~Unfinished() {
        if (!done) r.abandon();
      }
    } unfinished{*relay};
    forward(binding, std::move(out), *relay, gateway->revoked);
    unfinished.done = true;
  });
  asio::co_spawn(connection->strand,
                 watch_departure(connection, connection->watches_ended, [relay] { relay->abandon(); }),
                 loopback::task_ended);
  struct Finish {
    std::shared_ptr<GatewayConnection> c;
    std::shared_ptr<Relay> r;
    ~Finish() {
      r->abandon();
      c->stop_watching();
    }
  } finish{connection, relay};

  auto [ec, first] = co_await relay->channel.async_receive(nothrow);
  if (ec) co_return false;
  if (auto* full = std::get_if<FullResponse>(&first)) co_return co_await answer(socket, std::move(*full), keep);
  auto& head = std::get<RelayHead>(first);

  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(head.status);
  for (auto& [name, value] : head.headers) res.insert(name, value);
  res.keep_alive(keep);
  const bool body = has_body(head.status);
  if (body) res.chunked(true);
  res.body().data = nullptr;
  res.body().more = body;
  bhttp::response_serializer<bhttp::buffer_body> serializer(res);
  auto [hw, hwn] = co_await bhttp::async_write_header(socket, serializer, nothrow);
  if (hw) co_return false;
  while (true) {
    auto [rec, event] = co_await relay->channel.async_receive(nothrow);
    if (rec) co_return false;
    if (auto* chunk = std::get_if<RelayChunk>(&event)) {
      if (!body || chunk->bytes.empty()) continue;
      res.body().data = chunk->bytes.data();
      res.body().size = chunk->bytes.size();
      res.body().more = true;
      auto [cw, cwn] = co_await bhttp::async_write(socket, serializer, nothrow);
      if (cw == bhttp::error::need_buffer) cw = {};
      if (cw) co_return false;
      continue;
    }
    auto* end = std::get_if<RelayEnd>(&event);
    // An upstream failure after the head: the body ends abnormally.
    if (!end || !end->complete) co_return false;
    if (body) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      auto [fw, fwn] = co_await bhttp::async_write(socket, serializer, nothrow);
      if (fw) co_return false;
    }
    co_return keep;
  }
}

// The JSON-RPC error that answers a request beyond the binding's bound.
json::Value in_flight_error(const json::Value& request) {
  return json::obj({{"jsonrpc", "2.0"},
                    {"id", *request.find("id")},
                    {"error", json::obj({{"code", -32000}, {"message", std::string(kLocalInFlightRefusal)}})}});
}

asio::awaitable<bool> proxy_local_request(std::shared_ptr<GatewayConnection> connection,
                                          const DeviceLocalBinding& binding,
                                          const bhttp::request<bhttp::string_body>& req, bool keep) {
  tcp::socket& socket = connection->socket;
  // Numbers keep their text: the message reaches the server as it came.
  auto parsed = json::parse_keeping_number_text(req.body());
  if (!parsed || !parsed->is_object() || repeats_a_key(*parsed))
    co_return co_await answer(socket, plain_response(400, kInvalidJsonRpc), keep);
  auto process = binding.process;
  auto message = std::make_shared<json::Value>(std::move(*parsed));
  if (!message->contains("id")) {
    // Named first: g++ 12 destroys a temporary made inside a co_await
    // expression twice.
    std::function<void(SendDone)> notify = [process, message](SendDone done) {
      process->start_notify(*message, std::move(done));
    };
    Status sent = co_await local_outcome<Status>(std::move(notify));
    if (!sent) co_return co_await answer(socket, plain_response(502, sent.error()), keep);
    co_return co_await answer(socket, plain_response(202, "Accepted"), keep);
  }

  // The wait is dropped when the agent goes; the watch is started first and
  // runs on this strand once the call has been started.
  auto abandon = std::make_shared<AbandonCall>([] {});
  asio::co_spawn(connection->strand,
                 watch_departure(connection, connection->watches_ended, [abandon] { (*abandon)(); }),
                 loopback::task_ended);
  struct StopWatching {
    std::shared_ptr<GatewayConnection> c;
    ~StopWatching() { c->stop_watching(); }
  } stop_watching{connection};
  std::function<void(CallDone)> call = [process, message, abandon](CallDone done) {
    *abandon = process->start_call(*message, std::move(done));
  };
  Result<json::Value> answered = co_await local_outcome<Result<json::Value>>(std::move(call));
  if (!answered && answered.error() == kLocalInFlightRefusal)
    co_return co_await answer(socket, json_response(200, in_flight_error(*message)), keep);
  if (!answered) co_return co_await answer(socket, plain_response(502, answered.error()), keep);
  co_return co_await answer(socket, json_response(200, *answered), keep);
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

bool expects_continue(const bhttp::request<bhttp::empty_body>& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && text::equals_ignore_ascii_case(text::trim(it->value()), "100-continue");
}

// One request; answers whether the connection goes on.
asio::awaitable<bool> proxy_request(std::shared_ptr<GatewayConnection> connection, std::shared_ptr<Gateway> gateway,
                                    beast::flat_buffer& buffer, Head& head) {
  tcp::socket& socket = connection->socket;
  auto& req = head.get();
  bool keep = req.keep_alive();
  std::string_view target = req.target();
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::optional<std::string> query;
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  bool unread_body = head.chunked() || (head.content_length() && *head.content_length() > 0);

  auto id = broker_binding_id(path, gateway->capability);
  auto found = id ? gateway->bindings.find(std::string(*id)) : gateway->bindings.end();
  if (found == gateway->bindings.end())
    co_return co_await answer(socket, plain_response(404, kUnknownEndpoint), keep && !unread_body);
  const BrokerBinding& binding = found->second;
  const auto* remote = std::get_if<RemoteBinding>(&binding);
  bhttp::verb method = req.method();
  // Refused before the body is read, so the connection cannot go on.
  if (remote && method != bhttp::verb::get && method != bhttp::verb::post && method != bhttp::verb::delete_)
    co_return co_await answer(socket, plain_response(405, kUnsupportedMethod), false);
  if (!remote && method != bhttp::verb::post)
    co_return co_await answer(socket, plain_response(405, kLocalPostOnly), false);

  if (expects_continue(req)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), nothrow);
    if (cec) co_return false;
  }
  // The head was read without a body limit: an announced length is checked
  // here, a chunked body as it arrives.
  if (head.content_length() && *head.content_length() > kMaxGatewayBody)
    co_return co_await answer(socket, plain_response(400, kUnreadableRequest), false);
  bhttp::request_parser<bhttp::string_body> body(std::move(head));
  body.body_limit(kMaxGatewayBody);
  if (!body.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(socket, buffer, body, nothrow);
    if (bec) co_return co_await answer(socket, plain_response(400, kUnreadableRequest), false);
  }
  auto& full = body.get();
  if (remote) co_return co_await proxy_remote_request(connection, gateway, *remote, full, std::move(query), keep);
  co_return co_await proxy_local_request(connection, std::get<DeviceLocalBinding>(binding), full, keep);
}

// Ends a connection after its last answer without resetting it, so that the
// agent reads the answer even when it had sent more than was read: our side
// is shut, then what the agent still sends is read and dropped for a while.
asio::awaitable<void> close_gently(std::shared_ptr<GatewayConnection> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto timer = std::make_shared<asio::steady_timer>(c->strand, std::chrono::seconds(2));
  timer->async_wait([c](error_code e) {
    if (!e) {
      error_code ignored;
      c->socket.close(ignored);
    }
  });
  std::array<char, 16384> sink;
  size_t total = 0;
  while (total < (size_t{1} << 20)) {
    auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(sink), nothrow);
    if (rec) break;
    total += n;
  }
  timer->cancel();
}

asio::awaitable<void> serve_requests(std::shared_ptr<GatewayConnection> connection, std::shared_ptr<Gateway> gateway) {
  beast::flat_buffer buffer;
  while (!gateway->revoked.load()) {
    Head head;
    head.header_limit(loopback::kMaxHeadBytes);
    head.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(connection->socket, buffer, head, nothrow);
    if (ec) {
      // The agent's input ended between requests: nothing to answer.
      if (ec != bhttp::error::end_of_stream && is_parse_error(ec))
        co_await answer(connection->socket, plain_response(400, kUnreadableRequest), false);
      co_return;
    }
    if (!co_await proxy_request(connection, gateway, buffer, head)) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<GatewayConnection> connection, std::shared_ptr<Gateway> gateway) {
  co_await serve_requests(connection, gateway);
  if (!gateway->revoked.load()) co_await close_gently(connection);
}

}  // namespace

void serve_gateway_connection(asio::io_context& io, int fd, const std::shared_ptr<Gateway>& gateway) {
  auto connection = std::make_shared<GatewayConnection>(asio::make_strand(io));
  error_code ec;
  connection->socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (!gateway->enroll(connection)) {
    connection->socket.close(ec);
    return;
  }
  asio::co_spawn(connection->strand, serve(connection, gateway), loopback::task_ended);
}

}  // namespace mcp_broker
