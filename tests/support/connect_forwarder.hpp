#pragma once
// A loopback HTTP proxy for tests that only tunnels: every CONNECT, whatever
// host it names, is joined to one loopback port (a test server), so that a
// client pointed at it through `https_proxy` reaches the test server under
// the real host name (the TLS name check included). It records the targets
// it was asked for; anything but CONNECT is answered 405.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ConnectForwarder {
 public:
  explicit ConnectForwarder(uint16_t target_port);
  ~ConnectForwarder();
  ConnectForwarder(const ConnectForwarder&) = delete;
  ConnectForwarder& operator=(const ConnectForwarder&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The "host:port" of every CONNECT, in order.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void tunnel(int client);

  uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
