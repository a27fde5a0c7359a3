// The speech-model download of a 200 MB archive (TESSIVAR_BENCH_DOWNLOAD_MB)
// from a loopback server, beside `curl -o` fetching the same file from the
// same server. "rate_ratio" is curl's time over ours (1 means as fast as curl;
// the download also hashes every byte); "rss_growth_mib" is the peak resident
// growth of this process during our download.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "meetings/local_asr.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves one file to every GET, one connection at a time, until stopped.
class FileServer {
 public:
  // Any failed step returns early with port_ still 0 and no thread started, which is what ready()
  // reports.
  explicit FileServer(fs::path file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so bind lets the kernel choose a free one; getsockname then writes
    // the chosen port back into addr.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ straight away from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    // The order matters: the flag stops the loop from accepting again, and the shutdown wakes a
    // thread blocked in accept4. The descriptor is closed only after the join, so its number can't
    // be reused while serve() still holds it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.tar.bz2"; }
  bool ready() const { return port_ != 0; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. The request is not examined
      // further, so any path gets the same file.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      int in = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      if (in >= 0 && ::fstat(in, &st) == 0) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
        if (::write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
          off_t offset = 0;
          // sendfile may send less than asked and advances offset by what it sent, so the loop
          // carries on from there and ends at full size, on an error or when nothing more is sent.
          // The body never passes through a buffer of this process, which matters because the
          // server shares the process whose memory is measured.
          while (offset < st.st_size && ::sendfile(c, in, &offset, static_cast<size_t>(st.st_size - offset)) > 0) {
          }
        }
      }
      if (in >= 0) ::close(in);
      ::close(c);
    }
  }

  fs::path file_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process's resident size and its peak since the last reset, in KiB.
long status_kib(const char* key) {
  // The key must include its colon. For a line such as "VmRSS:   2048 kB", atol skips the blanks
  // after the key and stops before the unit, giving 2048. A key that isn't found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
// Writing 5 makes the kernel lower the recorded peak, VmHWM, to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SpeechModelDownloadBesideCurl(benchmark::State& state) {
  const char* mb_env = ::getenv("TESSIVAR_BENCH_DOWNLOAD_MB");
  // The shift turns MiB into bytes: 200 becomes 209,715,200. The total is thus a whole number of
  // the 1 MiB blocks written below.
  const uint64_t total = uint64_t(mb_env ? std::atoll(mb_env) : 200) << 20;
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return state.SkipWithError("no temporary folder");
  const fs::path dir = made;
  const fs::path source = dir / "source.bin";
  crypto::Sha256 sha;
  {
    // The stream lives in this inner scope so that it is flushed and closed before the server
    // opens the file.
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t written = 0, n = 0; written < total; written += block.size(), ++n) {
      // Changes one byte in every 64, offset by the block number, so neighbouring blocks differ:
      // byte 64 is 1 in block 0 and 2 in block 1. The hash takes the same blocks as the file, so
      // the digest needs no second read.
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(n + i / 64);
      sha.update(block);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto digest = sha.finish();
  const std::string pin = text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  FileServer server(source);
  if (!server.ready()) return state.SkipWithError("no loopback server");

  double ours_s = 0, curl_s = 0, growth_mib = 0;
  for (auto _ : state) {
    const fs::path dest = dir / "ours" / "model.tar.bz2";
    // Clears the previous iteration's result so that each pass starts without a finished file. On
    // the first pass there is nothing to remove, which is not an error.
    fs::remove(dest);
    // Read before the reset, so the later peak minus this value is the growth during the download
    // alone. The largest growth over the iterations is kept.
    const long before = status_kib("VmRSS:");
    reset_peak_rss();
    auto t0 = Clock::now();
    auto done = local_asr::download_file(server.url(), dest, pin);
    auto t1 = Clock::now();
    growth_mib = std::max(growth_mib, double(status_kib("VmHWM:") - before) / 1024);
    if (!done) return state.SkipWithError(done.error().c_str());
    // Keeps curl out of the benchmark's own time; the counters use the separate clock readings t0
    // to t3.
    state.PauseTiming();
    auto t2 = Clock::now();
    auto curl = proc::run(proc::Command("curl", {"-s", "-o", (dir / "curl.bin").string(), server.url()}),
                          std::chrono::minutes(10));
    auto t3 = Clock::now();
    if (!curl || !curl->status.success()) return state.SkipWithError("curl failed");
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    curl_s += std::chrono::duration<double>(t3 - t2).count();
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  // The times are sums over all iterations, so the size is multiplied by n: 200 MiB three times in
  // 1.5 s gives 400.
  state.counters["ours_MBps"] = benchmark::Counter(ours_s > 0 ? double(total >> 20) * n / ours_s : 0);
  state.counters["curl_MBps"] = benchmark::Counter(curl_s > 0 ? double(total >> 20) * n / curl_s : 0);
  state.counters["rate_ratio"] = benchmark::Counter(ours_s > 0 ? curl_s / ours_s : 0);
  state.counters["rss_growth_mib"] = benchmark::Counter(growth_mib);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SpeechModelDownloadBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
