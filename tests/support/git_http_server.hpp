#pragma once
// A loopback smart-HTTP git server for tests: `git http-backend` behind
// Basic authentication, on 127.0.0.1 only, with answers that can be made to
// fail on demand. It serves the bare repositories below a project root and
// records every request it sees.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct GitHttpRequest {
  std::string method;
  std::string target;         // path and query as requested
  std::string authorization;  // the Authorization header, empty when none
  int status = 0;             // what the server answered
};

class GitHttpServer {
 public:
  // Listens on a fresh loopback port whose decimal form holds none of the
  // texts git's callers may take for an HTTP status (503, 502, 429).
  GitHttpServer(std::filesystem::path project_root, std::string user, std::string password);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string base_url() const;

  // The next `n` requests are answered "503 Service Unavailable" before
  // anything else is looked at.
  void fail_next_with_503(int n) { pending_503_ = n; }

  std::vector<GitHttpRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  std::filesystem::path root_;
  std::string expected_auth_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> pending_503_{0};
  mutable std::mutex mutex_;
  std::vector<GitHttpRequest> requests_;
  std::thread thread_;
};

}  // namespace testing_support
