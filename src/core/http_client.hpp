#pragma once
// The one HTTP client of the program (libcurl underneath, kept out of this
// header). TLS peers and host names are always verified; trust comes from
// SSL_CERT_FILE / SSL_CERT_DIR when either is set, else from the system
// store. The environment's proxy variables apply. Redirects are followed only
// when the client is built to follow them. Nothing is logged: header values,
// Authorization above all, never leave the request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace http {

struct Header {
  std::string name{};
  std::string value{};
};

// "302 Found", "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(int status);

// Connections, DNS answers and TLS sessions shared by every client built
// with the same pool, so that calls in a row reuse a kept-alive connection.
// Safe for concurrent use.
class ConnectionPool {
 public:
  static Result<std::shared_ptr<ConnectionPool>> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Impl;

 private:
  friend class Client;
  explicit ConnectionPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  // Time allowed to establish a connection; none: the library's default.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Time allowed for the whole request, body included; none: no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // Follows up to `max_redirects` hops (http and https only); a further hop
  // fails with ErrorKind::TooManyRedirects. Credentials are not carried to
  // another host.
  bool follow_redirects = false;
  int max_redirects = 10;
  // TCP keep-alive probes after this much idle time; none: off.
  std::optional<std::chrono::seconds> tcp_keepalive{};
  // Shared connections; none: every request has its own.
  std::shared_ptr<ConnectionPool> pool{};
};

struct Request {
  std::string method = "GET";  // sent as given; HEAD expects no body back
  std::string url{};
  // Sent in order. Names must be HTTP tokens and values hold no CR, LF or
  // NUL, else the request fails before anything is sent.
  std::vector<Header> headers{};
  // Sent with a Content-Length; none: no body.
  std::optional<std::string> body{};
  // Replaces the client's whole-request time limit for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // The most body bytes accepted: a larger announced Content-Length fails
  // before the body is read, and every received chunk is checked.
  uint64_t max_body = UINT64_MAX;
  // Asked while the transfer runs (often while data flows, about once a
  // second while it waits): true abandons it as ErrorKind::Stopped.
  std::function<bool()> cancelled{};
};

// The status and headers of the final response.
struct Head {
  int status = 0;
  std::vector<Header> headers;  // in the order received
  std::string url;              // where the response came from (after redirects)

  // The first value of the header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced Content-Length, when valid.
  std::optional<uint64_t> content_length() const;
  bool success() const { return status >= 200 && status <= 299; }
  std::string status_text() const { return http::status_text(status); }
};

struct Response : Head {
  std::string body;
};

enum class ErrorKind : uint8_t {
  InvalidRequest,    // bad URL, header or method; nothing was sent
  Transport,         // name resolution, connection, TLS, protocol
  Timeout,           // a time limit ran out
  TooLarge,          // the body is larger than max_body
  TooManyRedirects,  // more hops than allowed
  Stopped,           // a callback refused to go on; `message` holds its text
};

struct Error {
  ErrorKind kind;
  std::string message;          // the client's description (or the callback's text)
  bool head_received = false;   // the final response's head had arrived
};

template <class T>
using Outcome = std::expected<T, Error>;

class Client {
 public:
  // Fails with the library's description when it cannot be set up.
  static Result<Client> create(ClientOptions options = {});

  // Sends the request and reads the whole body into memory.
  Outcome<Response> send(const Request& request) const;

  // Sends the request and hands over the final response's head as soon as it
  // is complete (when redirects are followed: with the first body bytes or at
  // the end), then each body chunk as it arrives. A callback's error stops
  // the transfer and is answered as ErrorKind::Stopped with its text. The
  // head is answered whatever the status.
  using HeadSink = std::function<Status(const Head&)>;
  using ChunkSink = std::function<Status(std::string_view)>;
  Outcome<Head> stream(const Request& request, const HeadSink& on_head, const ChunkSink& on_chunk) const;

  // Streams the body into `dest` when the final status is 2xx: the file is
  // created (or truncated) 0600 without following a link, each chunk is
  // offered to `on_chunk` (checksums, size caps) and then written. Any other
  // status answers its head and creates no file. On failure the file is
  // removed; a write failure is ErrorKind::Stopped with the system's text.
  Outcome<Head> download(const Request& request, const std::filesystem::path& dest,
                         const ChunkSink& on_chunk = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace http
