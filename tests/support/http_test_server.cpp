/*
 * Runs a scripted HTTP/1.1 server on loopback, with or without TLS, and supplies the socket
 * helpers and test certificates around it. One thread accepts connections and gives each its own
 * thread, which reads a request, records it, asks the handler for a response and writes that,
 * looping while the connection stays open. The mutex covers the recorded requests and the list of
 * connections, but the handler runs outside it. Connections stay in that list until the destructor
 * wakes, joins and frees them.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/test_support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Folds case byte by byte; the unsigned char casts matter because tolower is undefined for
// negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

TestCertificates make_certificates() {
  fs::path final_dir = fs::path(TESSIVAR_BINARY_DIR) / "tests" / "test-ca-2";
  TestCertificates certs{final_dir / "ca.pem", final_dir / "server.pem", final_dir / "server.key"};
  // The key stands for the whole set, since the folder appears under its final name only when
  // complete.
  if (fs::exists(certs.server_key)) return certs;
  // Made in a private folder and renamed into place, so that test processes
  // running at once never see half a set.
  fs::create_directories(final_dir.parent_path());
  // mkdtemp writes the unique name into pattern. The folder shares its parent with the final one,
  // so the rename stays within one file system.
  std::string pattern = (final_dir.parent_path() / "test-ca-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  fs::path dir = pattern;
  write_text(dir / "server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:api.github.com\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  std::string d = "'" + dir.string() + "'";
  std::string script =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 3650 -subj '/CN=Tessivar Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=localhost"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 3650 -extfile server.ext";
  // Error output is merged into r.out so that the exception can show what openssl said.
  auto r = sh("(" + script + ") 2>&1");
  if (r.code != 0) throw std::runtime_error("openssl: " + r.out);
  std::error_code ec;
  fs::rename(dir, final_dir, ec);
  if (ec) fs::remove_all(dir, ec);  // another process was first
  return certs;
}

}  // namespace

const TestCertificates& test_certificates() {
  // Made at the first call and shared by the whole process; if making them throws, the next call
  // tries again.
  static const TestCertificates certs = make_certificates();
  return certs;
}

// The first match wins when a header is repeated; header_names() still lists each one, as the
// client spelled it.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// --- Sockets ------------------------------------------------------------------

int listen_loopback(uint16_t& port, int backlog) {
  // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
  // reports through port. The caller owns the returned descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test server listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns a connected socket that the caller must close, or -1 on failure.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that could end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ReadResult read_until_closed(int fd, std::chrono::milliseconds limit) {
  ReadResult r;
  // One deadline covers the whole read, so a peer that keeps sending small pieces can't extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as ended just like an orderly close. On a timeout ended is left as it was,
    // and the bytes so far are returned either way.
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// --- Server -------------------------------------------------------------------

struct HttpTestServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::string buffer;

  ~Connection() {
    // SSL_set_fd leaves the descriptor to its owner, so it is closed separately, after the SSL
    // object that uses it.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  ssize_t read_some(char* out, size_t size) {
    if (ssl) {
      int n = SSL_read(ssl, out, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    while (true) {
      ssize_t n = ::recv(fd, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? n : -1;
    }
  }
  bool write(std::string_view bytes) {
    if (!ssl) return send_all(fd, bytes);
    // An empty string never reaches SSL_write, whose behaviour for zero bytes is undefined.
    while (!bytes.empty()) {
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the buffer holds `want` bytes.
  bool fill(size_t want) {
    char chunk[16384];
    while (buffer.size() < want) {
      ssize_t n = read_some(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  bool read_line(std::string& line) {
    while (true) {
      size_t eol = buffer.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer.substr(0, eol);
        buffer.erase(0, eol + 2);
        return true;
      }
      // A line with no CRLF after more than 65536 buffered bytes is given up, which bounds the
      // buffer.
      if (buffer.size() > 65536 || !fill(buffer.size() + 1)) return false;
    }
  }
  // Appends to out, so the chunks of one body can be gathered by repeated calls; on failure out is
  // left untouched.
  bool take(size_t n, std::string& out) {
    if (!fill(n)) return false;
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }
};

HttpTestServer::HttpTestServer(RequestHandler handler, Tls tls) : handler_(std::move(handler)), tls_(tls == Tls::On) {
  if (tls_) {
    const auto& certs = test_certificates();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test TLS context");
    ssl_ctx_ = ctx;
  }
  // The socket listens before the constructor returns, so a client may connect at once.
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stop_ = true;
  // With the acceptor gone, live_ can no longer grow during the steps below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes threads blocked in a read. A handler or delay already
    // running is not cut short.
    for (auto& c : live_) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without the mutex, because serve() needs it to record a request and would otherwise
  // block for ever.
  for (auto& c : live_)
    if (c->thread.joinable()) c->thread.join();
  live_.clear();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpTestServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    // The pointer outlasts the move: only ownership passes to live_, the Connection itself stays
    // put.
    Connection* raw = c.get();
    std::lock_guard lock(mutex_);
    live_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

void HttpTestServer::serve(Connection* c) {
  // Requests sharing this number came over the same connection, which shows a test whether a
  // client reused it. The thread takes the number itself, so connections accepted close together
  // may be numbered in either order.
  int serial = ++accepted_;
  if (tls_) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) return;
  }
  while (!stop_) {
    RecordedRequest req;
    req.connection = serial;
    std::string line;
    if (!c->read_line(line)) return;
    size_t a = line.find(' '), b = line.rfind(' ');
    // A request line needs two separate spaces; with fewer the connection is dropped unanswered.
    if (a == std::string::npos || b == a) return;
    req.method = line.substr(0, a);
    req.target = line.substr(a + 1, b - a - 1);
    while (c->read_line(line) && !line.empty()) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) return;
      req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
      while (true) {
        if (!c->read_line(line)) return;
        // The size is hexadecimal: "1a" announces 26 bytes. The read_line after the data consumes
        // its CRLF, and after size 0 any trailers are read and discarded up to the blank line.
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          while (c->read_line(line) && !line.empty()) {}
          break;
        }
        if (!c->take(size, req.body) || !c->read_line(line)) return;
      }
    } else if (auto cl = req.header("content-length")) {
      if (!c->take(std::stoul(*cl), req.body)) return;
    }
    {
      // Recorded before the handler runs and unlocked again, so the handler may itself call
      // requests() and find this one there.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    ScriptedResponse resp = handler_ ? handler_(req) : ScriptedResponse{};
    if (auto connection = req.header("connection"); connection && iequals(*connection, "close")) resp.close = true;
    if (resp.delay.count() > 0) std::this_thread::sleep_for(resp.delay);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    // A Content-Length given by the script is sent as it stands, so a test can announce a length
    // that differs from the body.
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      if (iequals(k, "content-length")) has_length = true;
      out += k + ": " + v + "\r\n";
    }
    if (resp.chunked) out += "Transfer-Encoding: chunked\r\n";
    else if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (resp.close) out += "Connection: close\r\n";
    out += "\r\n";
    // "hello" becomes "5\r\nhello\r\n". Empty bytes give nothing at all, since a chunk of size 0
    // would end the body early.
    auto chunk = [](const std::string& bytes) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return bytes.empty() ? std::string() : size + bytes + "\r\n";
    };
    bool written = true;
    // A HEAD answer keeps its headers, length included, but has no body.
    if (req.method != "HEAD") {
      if (resp.chunked) {
        out += chunk(resp.body);
        // Each round sends what is pending, calls the hook, then prepares chunk i, so the hook for
        // i runs when everything before that chunk has been written. The last chunk goes out with
        // the end marker in the final write.
        for (size_t i = 0; i < resp.later_chunks.size() && written; ++i) {
          written = c->write(out);
          if (resp.before_later_chunk) resp.before_later_chunk(i);
          out = chunk(resp.later_chunks[i]);
        }
        out += "0\r\n\r\n";
      } else {
        out += resp.body;
      }
    }
    if (!written || !c->write(out) || resp.close) {
      // The TLS closing notice has to go out before the socket is shut down. The descriptor itself
      // stays open until the Connection is destroyed, so the shutdown is what shows the client the
      // end now.
      if (c->ssl) SSL_shutdown(c->ssl);
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace testing_support
