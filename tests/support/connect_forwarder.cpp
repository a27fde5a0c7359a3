/*
 * Accepts loopback connections on one thread and gives each its own tunnel thread, which reads the
 * CONNECT head, records its target, connects to the fixed port and then copies bytes both ways.
 * The atomic stop flag is polled by the accept loop and the copying loops, and the mutex guards
 * the recorded targets, which tests may read while tunnels run.
 */
#include "support/connect_forwarder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/http_test_server.hpp"

namespace testing_support {

ConnectForwarder::ConnectForwarder(uint16_t target_port) : target_port_(target_port) {
  // Listening comes before the accept thread, which uses the descriptor at once.
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectForwarder::~ConnectForwarder() {
  stop_ = true;
  // The accept thread is joined first because it is the one that adds to `threads_`; after that
  // the list can be walked without a lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::string ConnectForwarder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectForwarder::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectForwarder::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at `stop_` again when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    threads_.emplace_back([this, fd] { tunnel(fd); });
  }
}

void ConnectForwarder::tunnel(int client) {
  // The request head, read byte by byte so nothing after it is taken.
  std::string head;
  char c;
  while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
    ssize_t n = ::recv(client, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(client);
      return;
    }
    head += c;
  }
  // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, so the target is the 15
  // characters from 8. A head cut off at 16384 bytes comes here too and is judged by its first
  // line.
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos || head.substr(0, sp1) != "CONNECT") {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  {
    // Recorded before the connection is tried, so a target answered with 502 is listed as well.
    std::lock_guard lock(mutex_);
    targets_.push_back(head.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  int upstream = connect_loopback(target_port_);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  while (!stop_) {
    int rc = ::poll(fds, 2, 100);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // A hang-up is also handled by reading, so bytes that arrived before it are still passed on.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // `1 - i` is the opposite end. An end of data or an error on either side ends the tunnel in
      // both directions.
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace testing_support
