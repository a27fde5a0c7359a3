// The broker's HTTP/1.1 forward proxy on Beast. Each connection is one
// coroutine on its own strand; a CONNECT turns it into a tunnel of two copy
// loops, and every other request is re-issued upstream on a connection of its
// own whose answer is streamed back as it arrives.
#include "brokers/verification_env_broker/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "brokers/loopback_listener.hpp"
#include "brokers/tunnel_pump.ipp"
#include "core/text.hpp"
#include "framework/runtime.hpp"
#include "identity/secret_store.hpp"

namespace verification_env_broker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr size_t kRelayBuffer = 16384;

constexpr const char* kReadFailed = "Could not read the verification request";
constexpr const char* kOutsideProfile = "Host is outside the signed verification-env profile";
constexpr const char* kUpstreamUnavailable = "Verification upstream is unavailable";

using Head = http::request_parser<http::empty_body>;
using PlainResponse = http::response<http::string_body>;

// What the connection does after a request has been answered.
enum class After { Continue, Close, Tunnel };

PlainResponse plain_response(unsigned status, std::string_view text) {
  PlainResponse res;
  res.version(11);
  res.result(status);
  res.set("content-type", "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

// Writes one of the proxy's own answers. The connection stays open only when
// the client asked for it and no unread request body is left on it.
asio::awaitable<After> answer(tcp::socket& client, PlainResponse res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(client, res, nothrow);
  co_return ec || !keep_alive ? After::Close : After::Continue;
}

// A host that cannot be a host name is refused like any host outside the
// profile, but not recorded: the denied list holds names, not whatever a
// request carries.
bool is_overlong_host(std::string_view normalized_host) { return normalized_host.size() > kMaxHostBytes; }

bool has_unread_body(Head& head) {
  return head.chunked() || (head.content_length() && *head.content_length() > 0);
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ip_literal(std::string_view host) {
  error_code ec;
  asio::ip::make_address(strip_brackets(host), ec);
  return !ec;
}

// A decimal port: digits with an optional leading "+", at most 65535.
std::optional<uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// An authority as RFC 3986 writes it ([userinfo@]host[:port], the port at
// most 65535): its host and port (443 when absent or empty).
std::optional<ConnectTarget> parse_authority_text(std::string_view a) {
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view host, rest;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    rest = a.substr(close + 1);
  } else {
    auto colon = a.find(':');
    host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    if (!std::all_of(host.begin(), host.end(), is_reg_name_char)) return std::nullopt;
  }
  uint16_t port = 443;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty()) {
      auto p = parse_port(rest, false);
      if (!p) return std::nullopt;
      port = *p;
    }
  }
  return ConnectTarget{normalize_host(host), port};
}

// The text after "scheme://", up to the path, query or fragment; none when
// the text does not begin with a scheme.
std::optional<std::string_view> authority_after_scheme(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto scheme = uri.substr(0, sep);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = uri.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A target that is no authority: read leniently.
std::optional<ConnectTarget> parse_loose_target(std::string_view uri) {
  std::string_view t = text::trim(uri);
  while (t.starts_with("http://")) t.remove_prefix(7);
  while (t.starts_with("https://")) t.remove_prefix(8);
  std::string_view host;
  uint16_t port = 443;
  if (t.starts_with('[')) {
    auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    std::string_view after = t.substr(close + 1);
    if (after.starts_with(':'))
      if (auto p = parse_port(after.substr(1), true)) port = *p;
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) {
      host = t;
    } else {
      std::string_view digits = t.substr(colon + 1);
      if (digits.empty()) return std::nullopt;
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        host = t;
      } else {
        auto p = parse_port(digits, false);
        if (!p) return std::nullopt;
        host = t.substr(0, colon);
        port = *p;
      }
    }
  }
  std::string normalized = normalize_host(host);
  if (normalized.empty()) return std::nullopt;
  return ConnectTarget{std::move(normalized), port};
}

// The keychain may wait on the session bus, or on the user to unlock it: it
// is read on the blocking pool, so that the other connections of the proxy's
// loop go on meanwhile, and the connection resumes on its own executor.
asio::awaitable<Result<crypto::SecretBytes>> read_binding_secret(std::string account) {
  using Signature = void(Result<crypto::SecretBytes>);
  auto initiate = [account = std::move(account)](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    framework::runtime().spawn_blocking([account, shared] {
      auto secret = std::make_shared<Result<crypto::SecretBytes>>(load_binding_secret(account));
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, secret] {
        auto& resume = *shared;
        std::move(resume)(std::move(*secret));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiate),
                                                                                    asio::use_awaitable);
}

// --- Upstream ----------------------------------------------------------------

ssl::context& client_tls_context() {
  // Created once; the trust comes from OpenSSL's default paths, which honour
  // SSL_CERT_FILE and SSL_CERT_DIR.
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    error_code ignored;
    c->set_default_verify_paths(ignored);
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

// Resolves and connects within the connect limit.
asio::awaitable<std::optional<beast::tcp_stream>> connect_upstream(std::string host, std::string service) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  // An address needs no resolver (and none of its threads).
  error_code literal;
  auto address = asio::ip::make_address(strip_brackets(host), literal);
  if (!literal) {
    uint16_t port = 0;
    for (char c : service) port = static_cast<uint16_t>(port * 10 + (c - '0'));
    tcp::endpoint endpoint(address, port);
    error_code opened;
    stream.socket().open(endpoint.protocol(), opened);
    if (opened) co_return std::nullopt;
    if (address.is_loopback()) loopback::send_unpaced(stream.socket().native_handle());
    auto [cec] = co_await stream.async_connect(endpoint, nothrow);
    if (cec) co_return std::nullopt;
    stream.expires_never();
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::optional<beast::tcp_stream>(std::move(stream));
  }
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](error_code ec) {
    if (ec) return;
    if (auto r = weak.lock()) r->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(strip_brackets(host), service, nothrow);
  timer.cancel();
  resolver.reset();
  if (ec || results.empty()) co_return std::nullopt;
  auto [cec, endpoint] = co_await stream.async_connect(results, nothrow);
  if (cec) co_return std::nullopt;
  stream.expires_never();
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::optional<beast::tcp_stream>(std::move(stream));
}

// A header value that can be sent: no control character but the tab.
bool is_sendable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b != 0x7f) || b == '\t';
  });
}

bool response_has_body(unsigned status, bool head_request) {
  return !head_request && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Sends the request upstream and streams the answer to the client. Before
// the upstream's head has arrived every failure is answered 502; after it, a
// failure ends the client's connection.
template <class Stream>
asio::awaitable<After> relay(Stream& upstream, tcp::socket& client, http::request<http::string_body>& request,
                             bool keep_alive) {
  auto [wec, written] = co_await http::async_write(upstream, request, nothrow);
  if (wec) co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep_alive);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(loopback::kMaxHeadBytes);
  parser.body_limit(boost::none);
  const bool head_request = request.method() == http::verb::head;
  parser.skip(head_request);
  auto [hec, hn] = co_await http::async_read_header(upstream, buffer, parser, nothrow);
  if (hec) co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep_alive);

  auto& in = parser.get();
  http::response<http::buffer_body> out;
  out.version(11);
  out.result(in.result_int());
  if (out.result() == http::status::unknown) out.reason(in.reason());
  for (std::string_view name : {"content-type", "cache-control", "retry-after", "content-encoding"}) {
    if (auto it = in.find(name); it != in.end()) out.set(name, it->value());
  }
  out.keep_alive(keep_alive);
  const bool body = response_has_body(in.result_int(), head_request);
  if (body) out.chunked(true);
  out.body().data = nullptr;
  out.body().more = body;

  http::response_serializer<http::buffer_body> serializer(out);
  auto [hw, hwn] = co_await http::async_write_header(client, serializer, nothrow);
  if (hw) co_return After::Close;

  std::array<char, kRelayBuffer> chunk;
  while (body && !parser.is_done()) {
    in.body().data = chunk.data();
    in.body().size = chunk.size();
    auto [rec, rn] = co_await http::async_read(upstream, buffer, parser, nothrow);
    if (rec == http::error::need_buffer) rec = {};
    if (rec) co_return After::Close;
    out.body().data = chunk.data();
    out.body().size = chunk.size() - in.body().size;
    out.body().more = !parser.is_done();
    auto [cw, cwn] = co_await http::async_write(client, serializer, nothrow);
    if (cw == http::error::need_buffer) cw = {};
    if (cw) co_return After::Close;
  }
  if (body && !serializer.is_done()) {
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = false;
    auto [fw, fwn] = co_await http::async_write(client, serializer, nothrow);
    if (fw) co_return After::Close;
  }
  co_return keep_alive ? After::Continue : After::Close;
}

// --- The two roads -----------------------------------------------------------

// The two connections of a CONNECT tunnel, shared by its two directions.
struct Tunnel {
  tcp::socket client;
  tcp::socket upstream;
  void close() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

// One direction of a tunnel; a failure ends the whole tunnel.
asio::awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, bool to_upstream) {
  tcp::socket& from = to_upstream ? tunnel->client : tunnel->upstream;
  tcp::socket& to = to_upstream ? tunnel->upstream : tunnel->client;
  // Awaited on a line of its own: g++ 12 miscompiles a co_await inside a
  // condition here.
  const bool ended = co_await splice_relay::pump(from, to);
  if (!ended) tunnel->close();
}

// The tunnel of an allowed CONNECT: the 200 answer goes out first, then the
// target is reached; a target that cannot be reached closes the connection.
asio::awaitable<void> handle_connect(tcp::socket client, beast::flat_buffer& early, ConnectTarget target) {
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(client, asio::buffer(kEstablished), nothrow);
  if (wec) co_return;
  auto upstream = co_await connect_upstream(target.host, std::to_string(target.port));
  if (!upstream) co_return;
  auto tunnel = std::make_shared<Tunnel>(Tunnel{std::move(client), upstream->release_socket()});
  // Bytes the client sent right behind its CONNECT head belong to the tunnel.
  if (early.size() > 0) {
    auto [eec, en] = co_await asio::async_write(tunnel->upstream, early.data(), nothrow);
    if (eec) {
      tunnel->close();
      co_return;
    }
    early.consume(early.size());
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(tunnel, false), loopback::task_ended);
  co_await pump(tunnel, true);
}

asio::awaitable<After> tunnel_road(tcp::socket& client, Head& head, const AdmittedProfile& profile,
                                   DeniedHostSet& denied, std::optional<ConnectTarget>& allowed) {
  const auto& req = head.get();
  const bool keep = req.keep_alive() && !has_unread_body(head);
  auto target = parse_connect_authority(std::string_view(req.target().data(), req.target().size()));
  if (!target) co_return co_await answer(client, plain_response(400, "CONNECT requires a host:port authority"), keep);
  if (is_overlong_host(target->host)) co_return co_await answer(client, plain_response(403, kOutsideProfile), keep);
  if (!profile.allows(target->host)) {
    record_denied(denied, target->host);
    co_return co_await answer(client, plain_response(403, kOutsideProfile), keep);
  }
  allowed = std::move(target);
  co_return After::Tunnel;
}

asio::awaitable<After> forward_road(tcp::socket& client, beast::flat_buffer& buffer, Head& head,
                                    const AdmittedProfile& profile, DeniedHostSet& denied) {
  const auto& req = head.get();
  const bool keep = req.keep_alive();
  // Answers made before the body is read leave it unread: the connection
  // cannot be reused then.
  const bool early_keep = keep && !has_unread_body(head);

  std::string_view target(req.target().data(), req.target().size());
  auto uri = boost::urls::parse_uri(target);
  if (!uri || !uri->has_authority())
    co_return co_await answer(client,
                              plain_response(400,
                                             "Set HTTP_PROXY (and HTTPS_PROXY) to the Tessivar verification broker; "
                                             "absolute request URIs are required"),
                              early_keep);
  std::string_view raw_host(uri->encoded_host().data(), uri->encoded_host().size());
  const std::string host = normalize_host(raw_host);
  if (is_overlong_host(host)) co_return co_await answer(client, plain_response(403, kOutsideProfile), early_keep);
  if (!profile.allows(host)) {
    record_denied(denied, host);
    co_return co_await answer(client, plain_response(403, kOutsideProfile), early_keep);
  }

  std::optional<std::string> binding_name;
  if (auto it = req.find(kBindingHeader); it != req.end()) {
    std::string_view value(it->value().data(), it->value().size());
    bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b >= 0x20 && b <= 0x7e) || b == '\t';
    });
    if (visible) binding_name = std::string(value);
  }

  const bool local = is_local_host(host);
  std::string port_text;
  if (uri->has_port())
    if (auto p = parse_port(std::string_view(uri->port().data(), uri->port().size()), false))
      port_text = std::to_string(*p);
  std::string path(uri->encoded_path().data(), uri->encoded_path().size());
  if (path.empty()) path = "/";
  if (uri->has_query()) path += "?" + std::string(uri->encoded_query().data(), uri->encoded_query().size());

  // The whole body, at most 10 MiB, before anything goes upstream.
  if (head.content_length() && *head.content_length() > kMaxRequestBody)
    co_return co_await answer(client, plain_response(400, kReadFailed), false);
  if (auto expect = req.find(http::field::expect);
      expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await asio::async_write(client, asio::buffer(kContinue), nothrow);
    if (cec) co_return After::Close;
  }
  http::request_parser<http::string_body> body_parser(std::move(head));
  body_parser.body_limit(kMaxRequestBody);
  if (!body_parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(client, buffer, body_parser, nothrow);
    if (bec) co_return co_await answer(client, plain_response(400, kReadFailed), false);
  }
  auto& full = body_parser.get();

  http::request<http::string_body> upstream_request;
  upstream_request.version(11);
  upstream_request.method_string(full.method_string());
  upstream_request.target(path);
  upstream_request.set("host", port_text.empty() ? host : host + ":" + port_text);
  for (std::string_view name : {"accept", "accept-encoding", "content-type", "user-agent"}) {
    if (auto it = full.find(name); it != full.end()) upstream_request.set(name, it->value());
  }

  if (binding_name) {
    auto found = profile.bindings.find(std::string(text::trim(*binding_name)));
    if (found == profile.bindings.end())
      co_return co_await answer(client, plain_response(403, "Unknown verification-env credential binding"), keep);
    // A credential never travels in the clear, whatever the host.
    if (local)
      co_return co_await answer(client, plain_response(403, "verification-env credentials are only sent over HTTPS"),
                                keep);
    std::string account = found->second.keychain_account;
    auto secret = co_await read_binding_secret(std::move(account));
    if (!secret) co_return co_await answer(client, plain_response(502, secret.error()), keep);
    if (!is_sendable_header_value(secret->view()))
      co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep);
    std::string value = "Bearer ";
    value += secret->view();
    secret->wipe();
    upstream_request.set("authorization", value);
    crypto::secure_zero(value);
  }
  upstream_request.body() = std::move(full.body());
  upstream_request.prepare_payload();

  // Named first: a conditional's temporary inside a co_await expression is
  // destroyed twice by g++ 12.
  std::string service = port_text;
  if (service.empty()) service = local ? "80" : "443";
  auto connected = co_await connect_upstream(host, service);
  if (!connected) co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep);
  if (local) {
    After after = co_await relay(*connected, client, upstream_request, keep);
    co_return after;
  }
  ssl::stream<beast::tcp_stream> tls(std::move(*connected), client_tls_context());
  const std::string name = strip_brackets(host);
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()))
    co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep);
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(name));
  beast::get_lowest_layer(tls).expires_after(kConnectTimeout);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (hec) co_return co_await answer(client, plain_response(502, kUpstreamUnavailable), keep);
  beast::get_lowest_layer(tls).expires_never();
  After after = co_await relay(tls, client, upstream_request, keep);
  co_return after;
}

bool is_http_parse_error(const error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_target).category(); }

asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<const AdmittedProfile> profile,
                            std::shared_ptr<DeniedHostSet> denied) {
  beast::flat_buffer buffer;
  while (true) {
    Head head;
    head.header_limit(loopback::kMaxHeadBytes);
    // The body's limit is applied when the body is read, after the host
    // checks, so that an outside host is refused whatever the request carries.
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(client, buffer, head, nothrow);
    if (ec == http::error::end_of_stream) co_return;
    if (ec) {
      if (is_http_parse_error(ec)) co_await answer(client, plain_response(400, kReadFailed), false);
      co_return;
    }
    After after;
    if (head.get().method() == http::verb::connect) {
      std::optional<ConnectTarget> target;
      after = co_await tunnel_road(client, head, *profile, *denied, target);
      if (after == After::Tunnel) {
        co_await handle_connect(std::move(client), buffer, std::move(*target));
        co_return;
      }
    } else {
      after = co_await forward_road(client, buffer, head, *profile, *denied);
    }
    if (after != After::Continue) co_return;
  }
}

}  // namespace

void serve_connection(asio::io_context& io, int fd, std::shared_ptr<const AdmittedProfile> profile,
                      std::shared_ptr<DeniedHostSet> denied) {
  auto strand = asio::make_strand(io);
  error_code ec;
  tcp::socket socket(strand);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Answers go out in pieces (head, then body chunks as they arrive): none
  // may wait for the client's acknowledgement of the one before.
  socket.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(strand, serve(std::move(socket), std::move(profile), std::move(denied)), loopback::task_ended);
}

std::optional<ConnectTarget> parse_connect_authority(std::string_view uri) {
  if (auto authority = authority_after_scheme(uri)) {
    auto target = parse_authority_text(*authority);
    if (!target || target->host.empty()) return std::nullopt;
    return target;
  }
  if (!uri.empty() && uri.front() != '/' && uri != "*") {
    if (auto target = parse_authority_text(uri)) {
      if (target->host.empty()) return std::nullopt;
      return target;
    }
  }
  return parse_loose_target(uri);
}

bool is_local_host(std::string_view h) {
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]" || h == "0.0.0.0" || h.ends_with(".local");
}

Result<crypto::SecretBytes> load_binding_secret(std::string_view keychain_account) {
  auto secret = keychain::default_store()->read(kKeychainService, keychain_account);
  if (!secret) return fail("verification-env credential is missing from Keychain");
  return crypto::SecretBytes(std::move(*secret));
}

}  // namespace verification_env_broker
