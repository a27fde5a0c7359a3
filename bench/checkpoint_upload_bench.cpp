// The whole checkpoint upload of a 128 MiB bundle (TESSIVAR_BENCH_UPLOAD_MB)
// to a loopback HTTPS server: read, digest check, encryption and PUT, as the
// command does them. Beside it, taken in turns: python3 reading the same
// bundle and hashing it with SHA-256, plus curl's PUT of a file of the
// artifact's size to the same server. Each peer's own figure is taken (its
// time.perf_counter around the read and the hash; curl's %{time_total}), so
// neither program's start counts. "ratio" is ours over the two added
// (target: at most 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "brokers/loopback_listener.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "hand_comparison.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"

namespace checkpoint_upload_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An HTTPS server on 127.0.0.1 that takes one request per connection, reads
// its body and drops it, and answers 200.
class TlsSink {
 public:
  TlsSink(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    auto listener = loopback::Listener::bind(loopback::proxy_loop(), "bench upload server");
    if (!listener) return;
    listener_ = std::move(*listener);
    // Served on the listener's loop, one connection at a time: the bench
    // sends one request at a time.
    listener_->start([this](int fd) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) take_request(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsSink() {
    if (listener_) listener_->close();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ready() const { return listener_ != nullptr; }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(listener_->port()) + "/o/checkpoint?sig=bench";
  }
  // The body length of the last request.
  uint64_t last_body() const { return last_body_; }

 private:
  void take_request(SSL* ssl) {
    std::string buffer(256 << 10, '\0');
    std::string head;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return;
      head.append(buffer.data(), static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    uint64_t length = 0;
    bool expect_continue = false;
    for (std::string_view line : text::split(std::string_view(head).substr(0, end), '\n')) {
      const std::string lower = text::ascii_lower(line);
      if (lower.starts_with("content-length:")) length = std::strtoull(lower.c_str() + 15, nullptr, 10);
      if (lower.starts_with("expect:") && lower.find("100-continue") != std::string::npos) expect_continue = true;
    }
    if (expect_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SSL_write(ssl, kContinue.data(), static_cast<int>(kContinue.size()));
    }
    uint64_t got = head.size() - (end + 4);
    while (got < length) {
      int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    last_body_ = got;
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
  }

  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<loopback::Listener> listener_;
  std::atomic<uint64_t> last_body_{0};
};

// The environment variable set while it lives, then as it was.
class SetEnv {
 public:
  SetEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~SetEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A figure a peer printed as its last line, in seconds; negative on failure.
double peer_seconds(proc::Command cmd) {
  auto out = proc::run(std::move(cmd), std::chrono::minutes(5));
  if (!out || !out->status.success()) return -1;
  std::string_view text = text::trim(out->out);
  text = text.substr(text.rfind('\n') + 1);
  return std::strtod(std::string(text).c_str(), nullptr);
}

void BM_CheckpointUploadBesideReadHashAndCurl(benchmark::State& state) {
  const char* mb_env = std::getenv("TESSIVAR_BENCH_UPLOAD_MB");
  const size_t bytes = size_t(mb_env ? std::atoll(mb_env) : 128) << 20;
  auto base = files::private_temp_base();
  if (!base) return state.SkipWithError(base.error().c_str());
  const fs::path dir = *base / ("bench-upload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { (void)files::remove_tree(dir); }
  } cleanup{dir};

  proc::Command make_cert(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (auto made = proc::run(make_cert, std::chrono::minutes(1)); !made || !made->status.success())
    return state.SkipWithError("openssl could not make a certificate");
  TlsSink server(dir / "cert.pem", dir / "key.pem");
  if (!server.ready()) return state.SkipWithError("the loopback HTTPS server did not start");
  SetEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  SetEnv trust("SSL_CERT_FILE", (dir / "cert.pem").string());

  // The staged bundle, as a checkpoint build leaves it, and a file of its
  // artifact's size for curl.
  std::string bundle = crypto::random_bytes(1 << 16);
  while (bundle.size() < bytes) bundle += bundle.substr(0, std::min(bundle.size(), bytes - bundle.size()));
  const std::string digest = crypto::sha256_hex(bundle);
  auto staging = local_harness::checkpoint_staging_dir("bench", "create staging");
  if (!staging) return state.SkipWithError(staging.error().c_str());
  const fs::path staged = *staging / (digest + ".bundle");
  std::ofstream(staged, std::ios::binary) << bundle;
  std::ofstream(dir / "equal.bin", std::ios::binary)
      << bundle << std::string(local_harness::kCheckpointFramingBytes, 'x');
  const size_t artifact_bytes = bundle.size() + local_harness::kCheckpointFramingBytes;
  std::string().swap(bundle);

  local_harness::LocalHarnessState harness;
  local_harness::PersistedTask saved;
  saved.task_id = "bench";
  saved.repo_full_name = "o/r";
  saved.repo_root = dir;
  saved.worktree_path = dir;
  saved.branch = "main";
  if (auto inserted = harness.insert_task(std::make_unique<local_harness::LocalTask>(saved)); !inserted)
    return state.SkipWithError(inserted.error().c_str());
  {
    auto task = harness.get_task("bench");
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    (**pending)[digest] = local_harness::PendingCheckpointArtifact{};
  }
  local_harness::UploadWorkspaceCheckpointInput input;
  input.task_id = "bench";
  input.artifact_digest = digest;
  input.data_key = text::base64_encode(std::string(32, 'k'));
  input.signed_url = server.url();
  input.content_type = "application/octet-stream";

  proc::Command python("python3", {"-c",
                                   "import hashlib, sys, time\n"
                                   "t = time.perf_counter()\n"
                                   "with open(sys.argv[1], 'rb') as f: data = f.read()\n"
                                   "hashlib.sha256(data).hexdigest()\n"
                                   "print(time.perf_counter() - t)\n",
                                   staged.string()});
  proc::Command curl(
      "curl", {"-sS", "-o", "/dev/null", "-w", "%{time_total}\n", "--cacert", (dir / "cert.pem").string(), "-T",
               (dir / "equal.bin").string(), "-H", "Content-Type: application/octet-stream", "-H", "x-upsert: false",
               "-H", "Expect:", server.url()});
  if (peer_seconds(python) < 0) return state.SkipWithError("python3 failed");  // and warms the page cache

  bench_support::HandComparison comparison(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto uploaded = local_harness::upload_workspace_checkpoint(harness, input);
    const double ours = bench_support::seconds_since(start);
    if (!uploaded) return state.SkipWithError(uploaded.error().c_str());
    if (uploaded->uploaded_size_bytes != artifact_bytes || server.last_body() != artifact_bytes)
      return state.SkipWithError("the server did not receive the whole artifact");
    const double read_and_hash = peer_seconds(python);
    const double put = peer_seconds(curl);
    if (read_and_hash < 0 || put < 0) return state.SkipWithError("a peer failed");
    if (server.last_body() != artifact_bytes) return state.SkipWithError("curl did not send the whole file");
    comparison.add(ours, read_and_hash + put);
  }
  comparison.report();
}
BENCHMARK(BM_CheckpointUploadBesideReadHashAndCurl)
    ->Name("CheckpointUpload/128MiB")
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace checkpoint_upload_bench
