#pragma once
// The desktop HTTP relay: the web interface has the native side send one
// HTTP request to the service's own hosts (or to this machine) and gets the
// status, the body as text and the content type back. Nothing is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace http_proxy {

struct DesktopHttpResponse {
  uint16_t status = 0;
  std::string body;
  std::optional<std::string> content_type;
};
json::Value to_json(const DesktopHttpResponse& response);

// "localhost", "127.0.0.1", and the dotted subdomains of the service's, the
// hosting platforms' and the database service's domains.
bool host_allowed(std::string_view host);

// Absent: 120000; else 1000 to 330000, or "desktop_http_request: timeout out
// of range ({}ms)".
Result<uint64_t> request_timeout_ms(std::optional<uint64_t> timeout_ms);

// The one client of the relay, made on the first successful call: pooled
// keep-alive connections, 120 s per request, TCP keep-alive 60 s. Fails with
// "http client: {}"; a failure is not remembered.
Result<http::Client> shared_client();

using HeaderMap = std::map<std::string, std::string>;

struct DesktopHttpRequest {
  std::string url;
  std::string method;
  HeaderMap headers;
  std::optional<std::string> body;
  std::optional<std::string> body_base64;
  std::optional<uint64_t> timeout_ms;
};

// Serves one call. Redirects are followed here, hop by hop (at most 10), each
// target passing the same URL, host and scheme checks as the first URL.
Result<DesktopHttpResponse> desktop_http_request(const DesktopHttpRequest& request);

// The command's serving function, its arguments as the dispatcher decodes them.
Result<DesktopHttpResponse> desktop_http_request_cmd(const std::string& url, const std::string& method,
                                                     const HeaderMap& headers, const std::optional<std::string>& body,
                                                     const std::optional<std::string>& body_base64,
                                                     const std::optional<uint64_t>& timeout_ms);

}  // namespace http_proxy
