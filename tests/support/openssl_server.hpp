#pragma once
// TLS peers for tests, made with the openssl command: a throwaway CA, server
// certificates it signs, and `openssl s_server` on a loopback address.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace testing_support {

struct TestCa {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;
};
// A CA made in `dir` under the given file stem. Throws when openssl fails.
TestCa make_test_ca(const std::filesystem::path& dir, const std::string& stem);

struct ServerCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// A server certificate for one IP address, signed by the CA.
ServerCert issue_ip_cert(const TestCa& ca, const std::filesystem::path& dir, const std::string& stem,
                         const std::string& ip);

// `openssl s_server` listening on `address` (port chosen by the system), its
// standard input held open by the test. Without "-www" it prints what the
// client sends and sends what the test writes with send().
class OpensslServer {
 public:
  OpensslServer(const std::string& address, const ServerCert& cert, std::vector<std::string> extra_args = {});
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  uint16_t port() const { return port_; }
  std::string output() const;
  // Waits until the output holds `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void send(std::string_view bytes);

 private:
  proc::Child child_;
  std::filesystem::path out_file_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
