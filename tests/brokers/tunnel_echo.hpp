#pragma once
// A bulk check of a proxy's tunnel: an upstream that echoes one connection,
// and a client that streams bytes through the tunnel while reading them back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/http_test_server.hpp"

namespace tunnel_echo {

// Bytes no shorter pattern repeats in, so that a lost, doubled or reordered
// block shows.
inline std::string pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Accepts one connection (within 30 s) and sends back what it reads; once
// the client has ended its side, it ends its own.
class Upstream {
 public:
  Upstream() : fd_(testing_support::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval limit{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
        if (!testing_support::send_all(c, std::string_view(buf, static_cast<size_t>(n)))) break;
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
  }
  ~Upstream() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// Sends `bytes` through the open tunnel `fd` while reading, then ends its
// side; what came back before the far end ended (or 30 s passed).
inline testing_support::ReadResult echo_through(int fd, const std::string& bytes) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::thread writer([fd, &bytes] {
    testing_support::send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  });
  auto got = testing_support::read_until_closed(fd, std::chrono::seconds(30));
  writer.join();
  return got;
}

// Opens a tunnel through the proxy at `proxy_port` to `upstream`, with the
// first bytes right behind the CONNECT head, and streams 8 MiB more through
// it while reading them back. What went wrong; empty when the proxy's
// `established` answer came back, then every byte in order, then the end.
inline std::string bulk_round_trip(uint16_t proxy_port, const Upstream& upstream, std::string_view established) {
  int fd = testing_support::connect_loopback(proxy_port);
  if (fd < 0) return "cannot reach the proxy";
  const std::string bytes = pattern(8 << 20);
  testing_support::send_all(
      fd, "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n" + bytes.substr(0, 1000));
  auto got = echo_through(fd, bytes.substr(1000));
  ::close(fd);
  if (!got.bytes.starts_with(established)) return "answered: " + got.bytes.substr(0, 64);
  if (got.bytes.size() != established.size() + bytes.size())
    return "came back: " + std::to_string(got.bytes.size() - established.size()) + " of " +
           std::to_string(bytes.size()) + " bytes";
  if (got.bytes.compare(established.size(), std::string::npos, bytes) != 0) return "the bytes came back changed";
  if (!got.ended) return "the tunnel did not end";
  return "";
}

}  // namespace tunnel_echo
