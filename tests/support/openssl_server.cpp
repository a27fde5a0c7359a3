/*
 * Uses the openssl command to give tests a CA, server certificates signed by it and a live TLS
 * peer. The steps build on one another: the CA's files sign the certificate, and the certificate's
 * files start the server. The server writes standard output and error into one file, which the
 * constructor polls to learn its port and which tests search afterwards.
 */
#include "support/openssl_server.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Throws both when the run gives no result and when openssl exits unsuccessfully; only the second
// case has standard error to quote.
void openssl(std::vector<std::string> args) {
  proc::Command cmd("openssl", std::move(args));
  cmd.env = proc::inherit_env({"PATH", "HOME"});
  auto out = proc::run(cmd, std::chrono::seconds(60));
  if (!out || !out->status.success())
    throw std::runtime_error("openssl failed: " + (out ? out->err : std::string("did not run")));
}

}  // namespace

TestCa make_test_ca(const fs::path& dir, const std::string& stem) {
  fs::create_directories(dir);
  TestCa ca{dir / (stem + ".pem"), dir / (stem + ".key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           ca.key.string(), "-out", ca.cert.string(), "-days", "2", "-subj", "/CN=" + stem});
  return ca;
}

ServerCert issue_ip_cert(const TestCa& ca, const fs::path& dir, const std::string& stem, const std::string& ip) {
  ServerCert out{dir / (stem + ".pem"), dir / (stem + ".key")};
  fs::path csr = dir / (stem + ".csr");
  fs::path ext = dir / (stem + ".ext");
  // The address has to stand in subjectAltName, where TLS clients look for it, and signing takes
  // it from this extension file rather than from the request.
  write_text(ext, "subjectAltName=IP:" + ip + "\nbasicConstraints=CA:FALSE\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", out.key.string(),
           "-out", csr.string(), "-subj", "/CN=" + ip});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
           "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile", ext.string()});
  return out;
}

OpensslServer::OpensslServer(const std::string& address, const ServerCert& cert, std::vector<std::string> extra_args) {
  out_file_ = make_temp_dir("s_server") / "output.txt";
  // After "-c" and the script, sh takes the next argument as $0 and the rest as $@, so no path
  // needs quoting. The exec keeps the shell's pid for openssl, so child_ is the server itself.
  std::vector<std::string> args = {"-c", "exec openssl \"$@\" >\"$0\" 2>&1", out_file_.string(), "s_server",
                                   "-accept", address + ":0", "-cert", cert.cert.string(), "-key", cert.key.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  proc::Command cmd("/bin/sh", std::move(args));
  cmd.env = proc::inherit_env({"PATH", "HOME"});
  cmd.in = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) throw std::runtime_error("spawn openssl s_server: " + child.error());
  child_ = std::move(*child);
  const std::string marker = "ACCEPT " + address + ":";
  if (!wait_for_output(marker)) throw std::runtime_error("s_server did not start: " + output());
  std::string text = output();
  port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
}

OpensslServer::~OpensslServer() {
  (void)proc::signal_group_checked(child_.pid(), SIGKILL);
  (void)child_.wait();
}

std::string OpensslServer::output() const { return read_text(out_file_); }

bool OpensslServer::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so that text written during the final sleep still counts and a limit of zero
  // still checks once.
  return output().find(text) != std::string::npos;
}

void OpensslServer::send(std::string_view bytes) { (void)core::write_all(child_.stdin_pipe().get(), bytes.data(), bytes.size()); }

}  // namespace testing_support
