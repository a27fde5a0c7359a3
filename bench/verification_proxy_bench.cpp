// The verification broker and the egress proxy against direct loopback
// peers, in one run: a request on a fresh connection (forwarded, or sent
// through a CONNECT tunnel of the egress proxy, vs direct) and bulk copy
// through a CONNECT tunnel (tunnelled vs direct).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brokers/opencode_egress.hpp"
#include "brokers/verification_env_broker/broker.hpp"
#include "core/text.hpp"

namespace {

using namespace verification_env_broker;

// Leaves `sin_port` zero so that the kernel picks a free port at bind, then reads the chosen one
// back into `port` in host byte order. The caller owns the returned socket.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 128);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Gives a blocking socket that the caller must close, or -1 with the socket already closed.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because one send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone
// into an error return, where SIGPIPE would end the whole process. An error ends the sending
// silently, so callers are not told of a short send.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns when the other side closes or shuts down its sending half, and likewise on an error; a
// peer that keeps the connection open and silent blocks it.
size_t read_to_eof(int fd) {
  char buf[65536];
  size_t total = 0;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// A loopback server that runs `serve` on each connection in its own thread.
class Peer {
 public:
  // The listener is open before the thread starts, so once the constructor returns `port()` is
  // valid and early connections wait in the backlog.
  template <class F>
  explicit Peer(F serve) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this, serve] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at `stop_` again when no client comes; a plain
        // blocking accept could keep the destructor's join waiting forever.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Captures the socket and a copy of `serve` but not `this`, because a detached thread may
        // still be running after the Peer is gone.
        std::thread([c, serve] {
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Peer() {
    // The order matters: the accept loop uses `fd_` until it ends, so the thread is joined before
    // the listener is closed. Connection threads are not waited for.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers one request and closes.
void answer_once(int fd) {
  std::string head;
  char buf[4096];
  // Searches everything gathered so far, so a blank line split between two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Returns once the client has shut down its sending side; the Peer then closes the connection, and
// that close is what the client waits for in `copy_through`.
void sink(int fd) { read_to_eof(fd); }

// Signs its own profile with a fixed seed and starts the broker with the matching public key.
// `port` stays 0 if the start fails, which the benchmarks test before their loops.
struct Broker {
  VerificationEnvBrokerState state;
  uint16_t port = 0;
  Broker() {
    crypto::Ed25519Seed seed{};
    seed.fill(3);
    VerificationEnvProfileInput profile;
    profile.version = "bench";
    profile.repo_full_name = "bench/bench";
    profile.egress.mode = "deny_by_default";
    // The mode is deny by default, so the loopback address that the peers listen on is listed
    // here.
    profile.egress.allow_hosts = {"127.0.0.1"};
    // The payload is taken while the signature is still unset, and the signature over it is stored
    // afterwards.
    auto payload = canonical_profile_payload(profile);
    auto sig = crypto::ed25519_sign(seed, *payload);
    profile.signature = text::base64_encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
    auto started = start_broker(state, *crypto::ed25519_public_key(seed), "bench", profile, std::nullopt);
    if (started) port = started->port;
  }
};

// Started by the first caller and shared by the later ones. It is never deleted, so no destructor
// runs for it at exit.
Broker& broker() {
  static Broker* shared = new Broker;
  return *shared;
}

void BM_RequestDirect(benchmark::State& state) {
  Peer upstream(answer_once);
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    int fd = connect_loopback(upstream.port());
    send_all(fd, request);
    benchmark::DoNotOptimize(read_to_eof(fd));
    ::close(fd);
  }
}
// Real time is used because the peer works in other threads, whose CPU time the benchmark thread's
// own clock would miss.
BENCHMARK(BM_RequestDirect)->UseRealTime();

void BM_RequestForwarded(benchmark::State& state) {
  Peer upstream(answer_once);
  if (!broker().port) return state.SkipWithError("the broker did not start");
  // The request line holds the absolute URL, the form in which a proxy learns where to forward a
  // plain HTTP request.
  const std::string request = "GET http://127.0.0.1:" + std::to_string(upstream.port()) +
                              "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    int fd = connect_loopback(broker().port);
    send_all(fd, request);
    benchmark::DoNotOptimize(read_to_eof(fd));
    ::close(fd);
  }
}
BENCHMARK(BM_RequestForwarded)->UseRealTime();

constexpr size_t kCopyBytes = 64 * 1024 * 1024;

// Shuts down only the sending half, then waits for the peer to close, so the time covers the peer
// draining the bytes and not merely their entry into socket buffers. The 64 MiB go out as 64
// blocks of 1 MiB.
void copy_through(int fd) {
  static const std::string block(1 << 20, 'x');
  for (size_t sent = 0; sent < kCopyBytes; sent += block.size()) send_all(fd, block);
  ::shutdown(fd, SHUT_WR);
  read_to_eof(fd);
}

void BM_CopyDirect(benchmark::State& state) {
  Peer target(sink);
  for (auto _ : state) {
    int fd = connect_loopback(target.port());
    copy_through(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyTunnelled(benchmark::State& state) {
  Peer target(sink);
  if (!broker().port) return state.SkipWithError("the broker did not start");
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n";
  for (auto _ : state) {
    int fd = connect_loopback(broker().port);
    // The bulk must wait for the answer to this request, so one read takes the reply before the
    // copy starts.
    send_all(fd, connect);
    char buf[64];
    (void)::recv(fd, buf, sizeof buf, 0);  // "HTTP/1.1 200 OK\r\n\r\n"
    copy_through(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyTunnelled)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bulk through many tunnels of the broker at once, more than hold
// a pipe at a time: each tunnel carries its share of kCopyBytes.
void BM_CopyTunnelledAtOnce(benchmark::State& state) {
  Peer target(sink);
  if (!broker().port) return state.SkipWithError("the broker did not start");
  const auto tunnels = static_cast<size_t>(state.range(0));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n";
  const std::string block(1 << 16, 'x');
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (size_t t = 0; t < tunnels; ++t) {
      clients.emplace_back([&] {
        int fd = connect_loopback(broker().port);
        send_all(fd, connect);
        char buf[64];
        (void)::recv(fd, buf, sizeof buf, 0);  // "HTTP/1.1 200 OK\r\n\r\n"
        // With 64 tunnels each share is 1 MiB, or 16 blocks of 64 KiB, and the total is exactly
        // `kCopyBytes`, as the byte count below assumes. A share that is not a multiple of the
        // block rounds up: 48 tunnels would send 22 blocks each.
        for (size_t sent = 0; sent < kCopyBytes / tunnels; sent += block.size()) send_all(fd, block);
        ::shutdown(fd, SHUT_WR);
        read_to_eof(fd);
        ::close(fd);
      });
    }
    // The clients capture locals by reference, so they must end before the iteration does; the
    // join also makes the slowest tunnel set the time.
    for (auto& c : clients) c.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyTunnelledAtOnce)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The egress proxy admits exactly the targets of its allowlist: the bench's
// one proxy admits every loopback port, so that any peer can be reached.
uint16_t egress_port() {
  // The initializer runs once, so a failed start is remembered as 0 and not tried again.
  static uint16_t port = [] {
    opencode_egress::EgressAllowlist all;
    // The counter is wider than a port because a 16-bit one would wrap from 65535 to 0 and never
    // leave the loop.
    for (uint32_t p = 1; p <= 65535; ++p) all.insert({"127.0.0.1", static_cast<uint16_t>(p)});
    auto started = opencode_egress::start_opencode_egress_proxy(std::move(all));
    if (!started) return uint16_t{0};
    // Kept for the whole run.
    new std::shared_ptr<opencode_egress::ProxyInner>(*started);
    return (*started)->port;
  }();
  return port;
}

// A connection to `port` through the egress proxy, past its 200 answer; or
// -1 with why in `error`.
int connect_through_egress(uint16_t port, std::string& error) {
  if (!egress_port()) {
    error = "the egress proxy did not start";
    return -1;
  }
  int fd = connect_loopback(egress_port());
  if (fd < 0) {
    error = "cannot reach the egress proxy";
    return -1;
  }
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Read as a client reads it, a buffer at a time: the peers here send
  // nothing before the request, so nothing of the tunnel follows the reply.
  std::string reply;
  char buf[4096];
  // Ends at the blank line, at 4096 bytes or more without one, or when the proxy closes; the test
  // after the loop tells these apart.
  while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  // Requiring the blank line at the very end proves that no tunnel bytes were read along with the
  // reply, since they would be lost to the caller.
  if (reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\n")) return fd;
  ::close(fd);
  error = "the egress proxy refused: " + reply;
  return -1;
}

void BM_RequestThroughEgress(benchmark::State& state) {
  Peer upstream(answer_once);
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    std::string error;
    // Opening the tunnel is inside the timed loop, so each iteration pays for the connection, the
    // CONNECT exchange and the request.
    int fd = connect_through_egress(upstream.port(), error);
    if (fd < 0) return state.SkipWithError(error.c_str());
    send_all(fd, request);
    benchmark::DoNotOptimize(read_to_eof(fd));
    ::close(fd);
  }
}
BENCHMARK(BM_RequestThroughEgress)->UseRealTime();

void BM_CopyThroughEgress(benchmark::State& state) {
  Peer target(sink);
  for (auto _ : state) {
    std::string error;
    int fd = connect_through_egress(target.port(), error);
    if (fd < 0) return state.SkipWithError(error.c_str());
    // Sends the same bulk as `BM_CopyDirect`, so the two throughput figures can be compared; the
    // tunnel's setup is timed as well.
    copy_through(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyThroughEgress)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
