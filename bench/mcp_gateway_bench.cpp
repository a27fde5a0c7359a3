/*
 * Times an MCP tools/call posted over HTTP to a gateway on the loopback address against the same
 * call handed straight to an echo server process. One in-memory store holds a launch record for
 * each of two keys: one key is bound into the gateway, the other is spawned directly. The records
 * are written before either side is set up. Each round sends one request and reads its whole
 * answer before the next, and bytes received but not yet used stay in a buffer shared by the
 * rounds.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "brokers/device_local_config.hpp"
#include "brokers/device_local_process.hpp"
#include "brokers/mcp_gateway.hpp"
#include "identity/secret_store.hpp"
#include "median.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Reads one answer whose head carries a Content-Length.
bool read_answer(int fd, std::string& pending) {
  char buf[16384];
  while (true) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = pending.find("content-length: ");
      // Tries the header name in its other spelling when the first is absent or lies past the
      // head, where it would be body text.
      if (at == std::string::npos || at > end) at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        // Both spellings are 16 characters long with the colon and space; stoul stops at the
        // carriage return after the digits.
        size_t length = std::stoul(pending.substr(at + 16));
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 80 and a length of 40, the
        // answer is complete at 124 bytes; those are erased and later bytes stay for the next
        // call.
        if (pending.size() >= end + 4 + length) {
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
    }
    // Reached while the head or body is still incomplete; the search then starts again on the
    // longer buffer. A closed connection or an error answers false.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// A tools/call through the gateway on one kept-alive connection, beside the
// same call made directly on a second copy of the echo server; both medians
// from one run, interleaved.
void BM_GatewayLocalCallBesideDirect(benchmark::State& state) {
  constexpr int kRounds = 2000;
  auto store = keychain::make_memory_store();
  auto put = [&](const std::string& key) {
    (void)store->write(mcp_broker::kLocalMcpService, mcp_broker::local_mcp_account(key),
                       mcp_broker::render_launch_record(TESSIVAR_BENCH_ECHO_MCP, {}, {}));
  };
  // Separate keys give each side its own launch record.
  const std::string gateway_key = "0badc0de-0000-4000-8000-000000000002";
  const std::string direct_key = "0badc0de-0000-4000-8000-000000000003";
  put(gateway_key);
  put(direct_key);
  mcp_broker::DeviceLocalOptions local;
  local.store = store;
  auto direct = mcp_broker::spawn_device_local_process(direct_key, std::nullopt, local);
  mcp_broker::McpBrokerState brokers;
  mcp_broker::McpBrokerBindingInput binding;
  binding.id = "echo";
  binding.device_binding_key = gateway_key;
  // Names the same tool that the calls below ask for.
  binding.allowed_tools = {"echo"};
  mcp_broker::ConfigureOptions options;
  options.local = local;
  auto broker = mcp_broker::configure_mcp_broker(brokers, device_identity::DeviceIdentityStore(store),
                                                 {"bench", {binding}}, options);
  if (!direct || !broker) {
    state.SkipWithError(direct ? broker.error().c_str() : direct.error().c_str());
    return;
  }
  std::string url = broker->servers.at(0).url;
  std::string path = url.substr(url.find("/mcp/"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(broker->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Turns off Nagle's algorithm, so a small request is not held back waiting for an
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect to the gateway failed");
    return;
  }
  std::vector<double> gateway_us, direct_us;
  std::string pending;
  int id = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ++id;
      json::Value call = json::obj({{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "tools/call"},
                                    {"params", json::obj({{"name", "echo"}, {"arguments", json::Value::object()}})}});
      std::string body = call.dump();
      // HTTP/1.1 keeps the connection open by default, which lets all rounds use one socket.
      // Content-Length counts the bytes of the dumped body.
      std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto t0 = clock_type::now();
      // A short send counts as a failure, and MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE that would end the process.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
          !read_answer(fd, pending)) {
        state.SkipWithError("gateway call failed");
        return;
      }
      // Ends the gateway's span and starts the direct one, so nothing may be put between this and
      // the direct call.
      auto t1 = clock_type::now();
      auto answer = (*direct)->call(call);
      auto t2 = clock_type::now();
      if (!answer) {
        state.SkipWithError(answer.error().c_str());
        return;
      }
      gateway_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      direct_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  ::close(fd);
  double through = bench_support::median(std::move(gateway_us));
  double plain = bench_support::median(std::move(direct_us));
  state.counters["p50_gateway_us"] = through;
  state.counters["p50_direct_us"] = plain;
  state.counters["gateway_over_direct"] = through / plain;
  // The id is the one given to configure_mcp_broker above.
  brokers.stop("bench");
  (*direct)->stop();
}
BENCHMARK(BM_GatewayLocalCallBesideDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
