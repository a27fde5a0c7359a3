/*
 * Answers git's HTTP requests by running git http-backend as a CGI program, one connection at a
 * time on a single thread. serve() accepts a connection and handle() reads one request from it,
 * then answers with a forced 503, a 401 or the backend's output, after which the connection
 * closes. Each answered request is recorded under a mutex, so a test can read the list while the
 * thread runs. The constructor starts the thread only once the socket listens, and the destructor
 * joins it before closing that socket.
 */
#include "support/git_http_server.hpp"
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Three bytes become four characters: "a:b" gives "YTpi". A rest of one or two bytes is padded
// with =, so "a" gives "YQ==" and "a:" gives "YTo=". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a byte above 127 could be negative and spill its sign into the
    // other bits.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads until `buf` holds at least `want` bytes; false at end of stream.
bool fill(int fd, std::string& buf, size_t want) {
  char chunk[16384];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, an error and the receive timeout set in serve() all end here; what came
    // before stays in buf.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Takes the line at pos and moves pos past its CRLF without trimming buf, so bytes already read
// beyond it remain for the next line or the body. With "GET / HTTP/1.1\r\n" at 0 the line ends at
// 14 and pos becomes 16.
bool read_line(int fd, std::string& buf, size_t& pos, std::string& line) {
  while (true) {
    size_t eol = buf.find("\r\n", pos);
    if (eol != std::string::npos) {
      line = buf.substr(pos, eol - pos);
      pos = eol + 2;
      return true;
    }
    // Asking for one byte more than is held waits for any new data; the search then starts at pos
    // again, so a CRLF split over two reads is found.
    if (!fill(fd, buf, buf.size() + 1)) return false;
  }
}

struct CgiResult {
  // This default is what the client gets when git can't be started or its output has no end of
  // headers.
  int status = 500;
  std::vector<std::string> headers;
  std::string body;
};

// Runs `git http-backend` for one request: the body on its standard input,
// the CGI answer from its standard output.
CgiResult run_backend(const std::vector<std::string>& env_entries, const std::string& body) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends; only the duplicates on 0 and
  // 1 survive. A child holding the write end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // envp needs writable strings that outlive the spawn call, hence the copy. The child sees these
  // entries alone, not the test's own environment.
  std::vector<std::string> env = env_entries;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "git", arg1[] = "http-backend";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  // The body is written on a second thread while this one reads the output. Done in turn, a large
  // body and a large answer could fill both pipes and leave each side waiting for the other.
  // Closing the pipe afterwards tells the child that its input is complete.
  std::thread writer([fd = in[1], &body] {
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::write(fd, body.data() + off, body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string raw;
  char chunk[16384];
  while (true) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // body is captured by reference, so the writer must be done before this function returns.
  writer.join();
  int st = 0;
  ::waitpid(pid, &st, 0);

  CgiResult r;
  r.status = 200;
  // CGI headers may end in CRLF or bare LF, so both kinds of blank line are tried.
  size_t end = raw.find("\r\n\r\n");
  size_t sep = 4;
  if (end == std::string::npos) {
    end = raw.find("\n\n");
    sep = 2;
  }
  if (end == std::string::npos) return CgiResult{};
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + sep);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t eol = head.find('\n', pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      // "Status: 404 Not Found" is read from offset 7, and atoi skips the space and stops after
      // 404. This line sets the HTTP status and is not passed on as a header; without it the
      // status stays 200.
      if (lower(line).starts_with("status:")) r.status = std::atoi(line.c_str() + 7);
      else r.headers.push_back(line);
    }
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return r;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

GitHttpServer::GitHttpServer(std::filesystem::path project_root, std::string user, std::string password)
    : root_(std::move(project_root)), expected_auth_("Basic " + base64(user + ":" + password)) {
  for (int tries = 0; tries < 64 && listen_fd_ < 0; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one and getsockname reports which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("bind");
    }
    const std::string digits = std::to_string(ntohs(addr.sin_port));
    // Port 50312 would be dropped for its "503" and 42950 for its "429"; the next try asks for
    // another.
    if (digits.find("503") != std::string::npos || digits.find("502") != std::string::npos ||
        digits.find("429") != std::string::npos) {
      ::close(fd);
      continue;
    }
    if (::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error("listen");
    }
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
  }
  if (listen_fd_ < 0) throw std::runtime_error("no usable port");
  thread_ = std::thread([this] { serve(); });
}

GitHttpServer::~GitHttpServer() {
  // serve() looks at this flag at least every 100 ms while idle; a request in progress is finished
  // first.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string GitHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<GitHttpRequest> GitHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void GitHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that goes silent holds up this only thread for at most 30 seconds per read.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void GitHttpServer::handle(int fd) {
  std::string buf;
  size_t pos = 0;
  std::string request_line;
  if (!read_line(fd, buf, pos, request_line)) return;
  std::map<std::string, std::string> headers;
  // Names are stored in lower case for lookup, and a repeated header keeps its last value.
  for (std::string line; read_line(fd, buf, pos, line) && !line.empty();) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    headers[lower(line.substr(0, colon))] = value;
  }
  GitHttpRequest req;
  {
    size_t a = request_line.find(' '), b = request_line.rfind(' ');
    req.method = request_line.substr(0, a);
    req.target = request_line.substr(a + 1, b - a - 1);
  }
  req.authorization = headers.count("authorization") ? headers["authorization"] : "";

  // Such a client may hold its body back until it sees this interim answer.
  if (headers["expect"] == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body;
  if (lower(headers["transfer-encoding"]) == "chunked") {
    // For "5\r\nhello\r\n0\r\n\r\n" the first round takes 5 bytes and moves on 7, past the CRLF;
    // the size 0 round consumes the closing CRLF and stops.
    for (std::string size_line; read_line(fd, buf, pos, size_line);) {
      size_t n = std::stoul(size_line, nullptr, 16);
      if (!fill(fd, buf, pos + n + 2)) return;
      body.append(buf, pos, n);
      pos += n + 2;
      if (n == 0) break;
    }
  } else if (headers.count("content-length")) {
    size_t n = std::stoul(headers["content-length"]);
    if (!fill(fd, buf, pos + n)) return;
    body = buf.substr(pos, n);
  }

  // The request is recorded before anything is sent, so a client that has its answer will find the
  // request in requests().
  auto answer = [&](int status, const std::vector<std::string>& extra, std::string_view content) {
    req.status = status;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& h : extra) head += h + "\r\n";
    head += "Content-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, head) && send_all(fd, content);
  };

  // The body has been read by now, so the client is not cut off while still sending.
  if (pending_503_ > 0) {
    --pending_503_;
    answer(503, {"Content-Type: text/plain"}, "busy\n");
    return;
  }
  if (req.authorization != expected_auth_) {
    answer(401, {"WWW-Authenticate: Basic realm=\"git\"", "Content-Type: text/plain"}, "who are you?\n");
    return;
  }

  std::string path = req.target, query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // CONTENT_LENGTH is the size after any chunking is undone. By default git http-backend accepts
  // pushes only with REMOTE_USER set, and GIT_HTTP_EXPORT_ALL spares each repository its export
  // marker file.
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root_.string(),
      "GIT_HTTP_EXPORT_ALL=1",
      "REQUEST_METHOD=" + req.method,
      "PATH_INFO=" + path,
      "QUERY_STRING=" + query,
      "CONTENT_TYPE=" + headers["content-type"],
      "CONTENT_LENGTH=" + std::to_string(body.size()),
      "REMOTE_USER=tester",
      "REMOTE_ADDR=127.0.0.1",
      "HOME=" + root_.string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  // git may compress a request body, and the backend needs this entry to know that it must inflate
  // it.
  if (headers.count("content-encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + headers["content-encoding"]);
  if (headers.count("git-protocol")) env.push_back("GIT_PROTOCOL=" + headers["git-protocol"]);
  CgiResult cgi = run_backend(env, body);
  answer(cgi.status, cgi.headers, cgi.body);
}

}  // namespace testing_support
