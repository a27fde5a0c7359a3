#pragma once
// A scripted loopback HTTP/1.1 server for tests, plain or over TLS with a
// certificate from a test authority. It keeps connections alive, records
// every request (with the serial number of the TCP connection that carried
// it) and answers what the test's handler returns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A certificate authority and a server certificate for "localhost",
// 127.0.0.1 and "api.github.com" (reached through a proxy), made once with the openssl program and kept in the build
// folder. Point SSL_CERT_FILE (or curl's --cacert) at `ca_cert` to trust it.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
const TestCertificates& test_certificates();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as written on the request line
  HeaderList headers;  // in the order received
  std::string body;
  int connection = 0;  // 1 for the first TCP connection accepted, and so on

  // The first value of the header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // Every name, as sent.
  std::vector<std::string> header_names() const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers{};  // Content-Length is added unless given or chunked
  std::string body{};
  bool chunked = false;                 // the body in one chunk, then the last one
  std::chrono::milliseconds delay{0};   // waited before the head is written
  bool close = false;                   // the connection ends after this answer
  // Chunked answers: chunks written after the body, each once
  // `before_later_chunk` has returned for its index (a test holds the
  // answer open mid-body there); then the last chunk.
  std::vector<std::string> later_chunks{};
  std::function<void(size_t)> before_later_chunk{};
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpTestServer {
 public:
  enum class Tls { Off, On };
  explicit HttpTestServer(RequestHandler handler, Tls tls = Tls::Off);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a slash.
  std::string origin() const;

  std::vector<RecordedRequest> requests() const;
  int connections() const { return accepted_; }

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection* connection);

  RequestHandler handler_;
  bool tls_ = false;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::list<std::unique_ptr<Connection>> live_;
  std::thread acceptor_;
};

// A listening socket on 127.0.0.1 and a fresh port (close-on-exec), with
// the port; throws when it cannot listen.
int listen_loopback(uint16_t& port, int backlog = 128);
// Connects to 127.0.0.1:port; -1 on failure.
int connect_loopback(uint16_t port);
// Sends every byte; false when the peer is gone.
bool send_all(int fd, std::string_view bytes);
// Reads until end of stream or until `limit` passes; answers what arrived and
// whether the stream ended (as opposed to the limit running out).
struct ReadResult {
  std::string bytes;
  bool ended = false;
};
ReadResult read_until_closed(int fd, std::chrono::milliseconds limit);

}  // namespace testing_support
