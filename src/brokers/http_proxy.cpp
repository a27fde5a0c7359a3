/*
 * Relays one HTTP request to an allowed host and returns the final answer with its body decoded to
 * text. A call is checked first (URL, host, scheme, timeout, method, body encoding), then sent in
 * a loop that handles redirects itself, because each new target has to pass check_target before
 * anything is sent to it. Method, headers and body are local copies that a redirect may change for
 * the hops after it. The HTTP client is shared between calls behind a mutex, while the deadline
 * belongs to a single call.
 */
#include "brokers/http_proxy.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include "brokers/http_text.hpp"
#include "brokers/service_domains.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "core/url.hpp"

namespace http_proxy {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultTimeoutMs = 120000;
constexpr uint64_t kMinTimeoutMs = 1000;
constexpr uint64_t kMaxTimeoutMs = 330000;
constexpr int kMaxRedirects = 10;

constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};

// True for a real subdomain, not for the domain itself. With domain "example.com" (11 bytes),
// "a.example.com" (13 bytes) passes because host[1] is a dot; "badexample.com" ends the same way
// but has a "d" in that place.
bool has_dotted_suffix(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// Steps 1 to 3 of a call, for the URL given and for every redirect target.
Status check_target(const url::Url& u) {
  if (!host_allowed(u.host)) return fail("desktop_http_request: host not allowed (" + u.host + ")");
  if (!(u.scheme == "https" || (u.scheme == "http" && is_local_host(u.host))))
    return fail("desktop_http_request: only https (or local http) allowed");
  return {};
}

// Content-Type as text when every byte is visible ASCII or a tab.
std::optional<std::string> visible_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return std::string(*value);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(std::vector<http::Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const http::Header& h) {
    for (auto n : names)
      if (text::equals_ignore_ascii_case(h.name, n)) return true;
    return false;
  });
}

std::string upstream_error(const std::string& message) { return "desktop_http_request upstream: " + message; }

// Why standard base64 text does not decode.
std::string base64_error(std::string_view s) {
  // Meant for text that has already failed to decode; it looks for the first cause that fits.
  // "ab*d" gives "Invalid byte 42, offset 2.". Since "=" counts as part of the alphabet here, a
  // misplaced one is reported by length or as a padding error.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!alphabet) return "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
  }
  if (s.size() % 4 != 0) return "Invalid input length.";
  return "Invalid padding.";
}

}  // namespace

json::Value to_json(const DesktopHttpResponse& r) {
  return json::obj(
      {{"status", json::Value(r.status)}, {"body", json::Value(r.body)}, {"contentType", json::Value(r.content_type)}});
}

bool host_allowed(std::string_view host) {
  if (is_local_host(host)) return true;
  if (has_dotted_suffix(host, service_domains::kServiceDomain)) return true;
  for (auto domain : service_domains::kHostingPlatformDomains)
    if (has_dotted_suffix(host, domain)) return true;
  return has_dotted_suffix(host, service_domains::kDatabaseDomain);
}

Result<uint64_t> request_timeout_ms(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultTimeoutMs;
  if (*timeout_ms < kMinTimeoutMs || *timeout_ms > kMaxTimeoutMs)
    return fail("desktop_http_request: timeout out of range (" + std::to_string(*timeout_ms) + "ms)");
  return *timeout_ms;
}

Result<http::Client> shared_client() {
  static std::mutex mutex;
  static std::optional<http::Client> client;
  // The lock is held while the client is built, so concurrent first calls cannot create two pools.
  // Redirects are turned off in the client because desktop_http_request has to check every target.
  std::lock_guard lock(mutex);
  if (client) return *client;
  auto pool = http::ConnectionPool::create();
  if (!pool) return fail("http client: " + pool.error());
  auto made = http::Client::create({.timeout = std::chrono::milliseconds(kDefaultTimeoutMs),
                                    .follow_redirects = false,
                                    .tcp_keepalive = 60s,
                                    .pool = std::move(*pool)});
  if (!made) return fail("http client: " + made.error());
  client = std::move(*made);
  return *client;
}

Result<DesktopHttpResponse> desktop_http_request(const DesktopHttpRequest& call) {
  auto target = url::parse(call.url);
  if (!target) return fail("invalid url: " + target.error());
  TRY_STATUS(check_target(*target));
  auto timeout_ms = request_timeout_ms(call.timeout_ms);
  if (!timeout_ms) return fail(timeout_ms.error());
  auto client = shared_client();
  if (!client) return fail(client.error());

  // Upper-casing comes first so that "get" is accepted, and the comparisons with "GET" and "HEAD"
  // further down rely on it.
  std::string method = text::unicode_upper(call.method);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    return fail("desktop_http_request: method not allowed (" + method + ")");

  std::vector<http::Header> headers;
  for (const auto& [name, value] : call.headers) {
    std::string lower = text::ascii_lower(name);
    // These describe one particular connection and body. A caller's value would no longer fit once
    // a redirect changes the host or drops the body.
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    headers.push_back({name, value});
  }

  std::optional<std::string> body;
  // For GET and HEAD a supplied body is ignored without being decoded, so bad base64 causes no
  // error there. Otherwise body_base64 wins when both forms are given.
  if (method != "GET" && method != "HEAD") {
    if (call.body_base64) {
      auto decoded = text::base64_decode(*call.body_base64);
      if (!decoded) return fail("desktop_http_request: bodyBase64: " + base64_error(*call.body_base64));
      body = std::move(*decoded);
    } else if (call.body) {
      body = *call.body;
    }
  }

  // One deadline for every hop.
  const auto limit = std::chrono::milliseconds(*timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  url::Url current = std::move(*target);
  for (int hop = 0;; ++hop) {
    // Each hop gets what is left of the total: with a 5000 ms timeout and 3000 ms used by the
    // first hop, the second gets 2000. The cast truncates, so less than one millisecond left
    // counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(upstream_error("Operation timed out after " + std::to_string(*timeout_ms) + " milliseconds"));

    http::Request request{.method = method, .url = current.href, .headers = headers, .body = body, .timeout = left};
    bool following = false;
    std::string received;
    auto head = client->stream(
        request,
        [&](const http::Head& h) -> Status {
          // Decided when the head arrives, before the body callback needs it. A redirect status
          // without a Location header is handed to the caller as an ordinary response.
          following = is_redirect(h.status) && h.header("location").has_value();
          return {};
        },
        [&](std::string_view chunk) -> Status {
          if (!following) received.append(chunk);
          return {};
        });
    if (!head) {
      const auto& e = head.error();
      // A failure after the head of a final response is a body error; one before the head, or
      // during a redirect, is reported as an upstream error.
      if (e.head_received && !following) return fail("desktop_http_request body: " + e.message);
      return fail(upstream_error(e.message));
    }
    if (!following) {
      auto content_type = visible_header(head->header("content-type"));
      DesktopHttpResponse out;
      out.status = static_cast<uint16_t>(head->status);
      out.body = decode_body_text(received, content_type ? std::optional<std::string_view>(*content_type)
                                                         : std::nullopt);
      out.content_type = std::move(content_type);
      return out;
    }

    // hop starts at 0, so ten redirects are followed and the eleventh fails, after eleven
    // requests.
    if (hop >= kMaxRedirects) return fail(upstream_error("too many redirects"));
    // Location may be relative, so it is resolved against the URL of this hop, not the first one.
    auto next = url::resolve(current, *head->header("location"));
    if (!next) return fail("invalid url: " + next.error());
    TRY_STATUS(check_target(*next));
    int status = head->status;
    // A 303 turns everything but HEAD into GET; 301 and 302 do so for methods such as POST. The
    // body goes, and with it the headers that describe it. 307 and 308 repeat method and body
    // unchanged.
    if (status == 303 || ((status == 301 || status == 302) && method != "GET" && method != "HEAD")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      drop_headers(headers, {"content-type", "content-encoding"});
    }
    // Credentials must not follow to another host or port. Default ports are filled in first, so
    // https with no port equals https with 443, while going from http to https on one host counts
    // as a change (80 to 443). Removed headers stay removed for later hops, even if one leads
    // back.
    if (next->host != current.host || next->port.value_or(url::default_port(next->scheme).value_or(0)) !=
                                          current.port.value_or(url::default_port(current.scheme).value_or(0)))
      drop_headers(headers, {"authorization", "cookie", "proxy-authorization"});
    current = std::move(*next);
  }
}

}  // namespace http_proxy

namespace http_proxy {

Result<DesktopHttpResponse> desktop_http_request_cmd(const std::string& url, const std::string& method,
                                                     const HeaderMap& headers, const std::optional<std::string>& body,
                                                     const std::optional<std::string>& body_base64,
                                                     const std::optional<uint64_t>& timeout_ms) {
  // Positional initialization: the order must match the fields of DesktopHttpRequest. Swapping url
  // with method, or body with body_base64, would still compile.
  return desktop_http_request({url, method, headers, body, body_base64, timeout_ms});
}

}  // namespace http_proxy
