// The sealed agents' egress proxy, driven over raw sockets, curl and the
// program's own HTTP client.
#include "brokers/opencode_egress.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/http_client.hpp"
#include "core/process.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"
#include "tunnel_echo.hpp"

namespace {

using namespace std::chrono_literals;
using opencode_egress::EgressAllowlist;
using opencode_egress::EgressTarget;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

// The tests compare these strings as whole replies. The refusals carry Content-Length: 0, while
// the 200 has no length, because whatever follows its blank line already belongs to the tunnel.
constexpr std::string_view k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// The returned shared_ptr keeps the proxy running. A caller must hold it for as long as it uses
// the port, since dropping the last copy closes the listener and its tunnels.
std::shared_ptr<opencode_egress::ProxyInner> start(EgressAllowlist allow) {
  auto proxy = opencode_egress::start_opencode_egress_proxy(std::move(allow));
  EXPECT_TRUE(proxy) << proxy.error();
  return *proxy;
}

// Sends `bytes` on a fresh connection and reads until the proxy closes it.
testing_support::ReadResult talk(uint16_t port, std::string_view bytes, std::chrono::milliseconds limit = 20s) {
  int fd = testing_support::connect_loopback(port);
  EXPECT_GE(fd, 0);
  testing_support::send_all(fd, bytes);
  auto r = testing_support::read_until_closed(fd, limit);
  ::close(fd);
  return r;
}

// Binds a server only to learn a port number. Leaving the inner scope destroys the server, so a
// later connection to that port finds no listener.
uint16_t unused_port() {
  uint16_t port;
  {
    HttpTestServer s(nullptr);
    port = s.port();
  }
  return port;
}

TEST(OpencodeEgress, ConnectAuthorityParsing) {
  struct Case {
    std::string head;
    std::optional<EgressTarget> want;
  };
  // The method matches in any letter case and the host comes back in lower case. Brackets around a
  // name are stripped, but an IPv6 address inside them is rejected. The port may have a plus sign
  // and runs from 0 to 65535, so 65536 fails instead of wrapping to 0. The version is optional,
  // extra words are ignored, and a blank line before the method is not skipped.
  std::vector<Case> cases = {
      {"CONNECT api.example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n", EgressTarget{"api.example.com", 443}},
      {"connect Api.EXAMPLE.com:443\r\n\r\n", EgressTarget{"api.example.com", 443}},
      {"CoNnEcT a_b-c.d:+443 extra words\r\n\r\n", EgressTarget{"a_b-c.d", 443}},
      {"CONNECT [api.example.com]:0\r\n\r\n", EgressTarget{"api.example.com", 0}},
      {"CONNECT\t host:65535  HTTP/1.1\r\n\r\n", EgressTarget{"host", 65535}},
      {"GET http://x/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECTS host:443\r\n\r\n", std::nullopt},
      {"CONNECT\r\n\r\n", std::nullopt},
      {"CONNECT host\r\n\r\n", std::nullopt},
      {"CONNECT [::1]:443\r\n\r\n", std::nullopt},
      {"CONNECT host:443x\r\n\r\n", std::nullopt},
      {"CONNECT host:65536\r\n\r\n", std::nullopt},
      {"CONNECT host:-1\r\n\r\n", std::nullopt},
      {"CONNECT :443\r\n\r\n", std::nullopt},
      {"CONNECT h\xc3\xa9st:443\r\n\r\n", std::nullopt},
      {"CONNECT h*st:443\r\n\r\n", std::nullopt},
      {"\r\nCONNECT host:443\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_egress::parse_connect_authority(c.head), c.want) << c.head;
}

TEST(OpencodeEgress, AllowlistsAndEnvironment) {
  auto allow = opencode_egress::opencode_egress_allowlist("anthropic");
  ASSERT_TRUE(allow);
  // The exact size means that adding a host to the list also fails here, not just removing one.
  EXPECT_EQ(allow->size(), 2u);
  EXPECT_TRUE(allow->contains(EgressTarget{"api.anthropic.com", 443}));
  EXPECT_EQ(opencode_egress::devin_egress_allowlist().size(), 4u);
  for (const auto& e : opencode_egress::devin_egress_allowlist()) EXPECT_EQ(e.port, 443);
  // The provider name is matched exactly: another letter case or a blank at either end finds
  // nothing, and the error quotes the name as it was given.
  for (std::string provider : {"Anthropic", " anthropic", "anthropic ", "openai", ""}) {
    auto r = opencode_egress::opencode_egress_allowlist(provider);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sealed OpenCode provider '" + provider + "' has no certified API egress host");
  }
  // Both spellings are set because programs differ in which they read; curl, for one, takes
  // http_proxy only in lower case.
  proc::Env want = {{"HTTP_PROXY", "http://127.0.0.1:8123/"}, {"HTTPS_PROXY", "http://127.0.0.1:8123/"},
                    {"http_proxy", "http://127.0.0.1:8123/"}, {"https_proxy", "http://127.0.0.1:8123/"},
                    {"ALL_PROXY", "http://127.0.0.1:8123/"},  {"all_proxy", "http://127.0.0.1:8123/"},
                    {"NO_PROXY", ""},                         {"no_proxy", ""}};
  EXPECT_EQ(opencode_egress::opencode_egress_proxy_env(8123), want);
}

TEST(OpencodeEgress, RawRepliesByteForByte) {
  // Echoing the target into the body shows later that the request crossed the tunnel intact.
  HttpTestServer upstream([](const RecordedRequest& r) { return ScriptedResponse{.body = "upstream saw " + r.target}; });
  uint16_t t = upstream.port();
  uint16_t dead = unused_port();
  // The dead port is on the list on purpose: the proxy must get past the allowlist check and fail
  // at connecting, which gives 502 and not 403.
  auto proxy = start({{"127.0.0.1", t}, {"localhost", t}, {"127.0.0.1", dead}});
  std::string ts = std::to_string(t);
  struct Case {
    std::string request;
    std::string_view reply;
  };
  std::vector<Case> cases = {
      {"GET http://x/ HTTP/1.1\r\n\r\n", k405},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", k405},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", k405},
      {"CONNECT 127.0.0.1:" + ts + "x HTTP/1.1\r\n\r\n", k405},
      {"CONNECT 127.0.0.1:65536 HTTP/1.1\r\n\r\n", k405},
      {"CONNECT 127.0.0.1:" + std::to_string(t == 443 ? 444 : 443) + " HTTP/1.1\r\n\r\n", k403},
      {"CONNECT 127.0.0.2:" + ts + " HTTP/1.1\r\n\r\n", k403},
      {"CONNECT 127.0.0.1:" + std::to_string(dead) + " HTTP/1.1\r\n\r\n", k502},
  };
  for (const auto& c : cases) {
    auto r = talk(proxy->port, c.request);
    EXPECT_TRUE(r.ended) << c.request;
    EXPECT_EQ(r.bytes, c.reply) << c.request;
  }

  // A tunnel: the request sent behind the head in the same packet reaches the
  // upstream first and unchanged; no version, lower case, a plus sign and
  // capitals in the host are all accepted.
  for (std::string head : {"connect 127.0.0.1:" + ts + "\r\n\r\n", "CONNECT LocalHost:+" + ts + " HTTP/1.1\r\n\r\n"}) {
    // Connection: close makes the upstream end after its reply. The proxy passes that end on, and
    // without it talk would wait for its full limit.
    auto r = talk(proxy->port, head + "GET /through HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.ended);
    ASSERT_TRUE(r.bytes.starts_with(k200)) << r.bytes;
    EXPECT_TRUE(r.bytes.substr(k200.size()).starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with("upstream saw /through")) << r.bytes;
  }
  // One request for each of the two tunnels; none of the refused cases above reached the upstream.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST(OpencodeEgress, HeadsThatNeverEndAreClosedWithoutAReply) {
  // An empty allowlist is enough here, since the 405 is decided before the list matters.
  auto proxy = start({});
  // The terminator must end within the first 8,193 bytes.
  std::string fits = "GET /" + std::string(8193 - 9, 'a') + "\r\n\r\n";
  // 5 bytes of "GET /", 8,184 of filler and 4 of terminator make 8,193, the longest head that
  // still gets an answer.
  ASSERT_EQ(fits.size(), 8193u);
  EXPECT_EQ(talk(proxy->port, fits).bytes, k405);
  // 5 + 8,189 = 8,194 bytes with no terminator, so the proxy has to give up on length alone.
  auto too_long = talk(proxy->port, "GET /" + std::string(8194 - 5, 'a'));
  EXPECT_TRUE(too_long.ended);
  EXPECT_EQ(too_long.bytes, "");
  // 5 + 8,185 + 4 = 8,194: the terminator is there, but its last byte lies one past the limit.
  auto late = talk(proxy->port, "GET /" + std::string(8194 - 9, 'a') + "\r\n\r\n");
  EXPECT_TRUE(late.ended);
  EXPECT_EQ(late.bytes, "");

  // A client that sends nothing is closed when the head's 10 s run out.
  int fd = testing_support::connect_loopback(proxy->port);
  auto silent = testing_support::read_until_closed(fd, 60s);
  ::close(fd);
  EXPECT_TRUE(silent.ended);
  EXPECT_EQ(silent.bytes, "");
}

TEST(OpencodeEgress, SixtyFifthConnectionIsClosedAtOnce) {
  auto proxy = start({});
  std::vector<int> held;
  // These connections send nothing, so each holds a slot while the proxy waits for its head. The
  // check below has to come before their 10 s run out, or slots would free themselves.
  for (int i = 0; i < 64; ++i) {
    held.push_back(testing_support::connect_loopback(proxy->port));
    ASSERT_GE(held.back(), 0);
  }
  // The 65th gets nothing and is closed.
  auto refused = talk(proxy->port, "GET / HTTP/1.1\r\n\r\n", 5s);
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.bytes, "");
  // Once one ends, a new connection is served.
  testing_support::send_all(held.back(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing_support::read_until_closed(held.back(), 20s).bytes, k405);
  ::close(held.back());
  held.pop_back();
  testing_support::ReadResult served;
  // The client can see its connection close before the proxy has freed the slot, so an empty reply
  // means trying again, up to 200 times with 20 ms between.
  for (int attempt = 0; attempt < 200 && served.bytes.empty(); ++attempt) {
    served = talk(proxy->port, "GET / HTTP/1.1\r\n\r\n", 5s);
    if (served.bytes.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(served.bytes, k405);
  for (int fd : held) ::close(fd);
}

TEST(OpencodeEgress, DroppingTheLastHandleClosesThePortAndItsTunnels) {
  HttpTestServer upstream([](const RecordedRequest&) { return ScriptedResponse{.body = "x"}; });
  auto proxy = start({{"127.0.0.1", upstream.port()}});
  uint16_t port = proxy->port;
  int tunnel = testing_support::connect_loopback(port);
  testing_support::send_all(tunnel, "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + "\r\n\r\n");
  std::string got;
  // recv may hand over the reply in pieces, so this reads on until 39 bytes, the length of k200,
  // are in.
  while (got.size() < k200.size()) {
    char buf[64];
    ssize_t n = ::recv(tunnel, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got, k200);
  // This connection has sent no head yet, so the shutdown is tested in both states: waiting for a
  // head and tunnelling.
  int idle = testing_support::connect_loopback(port);

  auto copy = proxy;
  proxy.reset();
  EXPECT_EQ(talk(port, "GET / HTTP/1.1\r\n\r\n").bytes, k405) << "served while a holder remains";
  copy.reset();

  EXPECT_LT(testing_support::connect_loopback(port), 0);
  // Again 5 s is less than the head's 10 s, so the idle connection must have been closed by the
  // shutdown.
  for (int fd : {tunnel, idle}) {
    auto r = testing_support::read_until_closed(fd, 5s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "");
    ::close(fd);
  }
}

// A tunnel carries bulk bytes both ways unchanged, the bytes sent right
// behind the CONNECT head first, and passes on the end of each side.
TEST(OpencodeEgress, TunnelCarriesBulkBytesBothWaysAndEachEnd) {
  tunnel_echo::Upstream upstream;
  auto proxy = start({{"127.0.0.1", upstream.port()}});
  EXPECT_EQ(tunnel_echo::bulk_round_trip(proxy->port, upstream, k200), "");
}

// The threads of this process now.
size_t thread_count() {
  // Linux lists one entry per thread in this folder. The error_code overloads end the loop on a
  // failure instead of throwing.
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Opens a tunnel to `authority`, served by `upstream` (a listening socket),
// and answers the proxy's reply to it; both ends are closed at once.
std::string tunnel_reply(uint16_t port, const std::string& authority, int upstream) {
  int fd = testing_support::connect_loopback(port);
  if (fd < 0) return "no connection";
  testing_support::send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\n\r\n");
  std::string got;
  while (got.size() < k200.size()) {
    char buf[64];
    // Reads no more than what is missing from k200. A longer refusal is cut at 39 bytes and still
    // differs from it, and a shorter one ends with the close.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, k200.size() - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The proxy connected before it answered 200: the upstream end waits.
  if (got == k200) ::close(::accept(upstream, nullptr, nullptr));
  return got;
}

// A numeric host is used as it is, with no thread per CONNECT; names go to
// one resolver thread that the proxy starts at its first name.
TEST(OpencodeEgress, NumericHostsNeedNoResolverThread) {
  // A bare listening socket is used because a test server could bring threads of its own into the
  // count.
  uint16_t upstream_port = 0;
  int upstream = testing_support::listen_loopback(upstream_port);
  auto proxy = start({{"127.0.0.1", upstream_port}, {"localhost", upstream_port}});
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  // Samples without a pause to catch threads that live only briefly. Only this thread writes
  // `most`, so the separate load and store lose no update.
  std::thread sampler([&] {
    while (sampling) most = std::max(most.load(), thread_count());
  });
  // Taken after the sampler has started, so that thread is part of the baseline too.
  const size_t before = thread_count();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(tunnel_reply(proxy->port, "127.0.0.1:" + std::to_string(upstream_port), upstream), k200);
  // Must come before the join, since the sampler loops until it sees this.
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), before);

  // Names still resolve, on one more thread however many there are.
  const size_t without_sampler = thread_count();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(tunnel_reply(proxy->port, "localhost:" + std::to_string(upstream_port), upstream), k200);
  EXPECT_LE(thread_count(), without_sampler + 1);
  ::close(upstream);
}

TEST(OpencodeEgress, CurlAndOurClientReachATlsUpstreamThroughTheTunnel) {
  const auto& certs = testing_support::test_certificates();
  HttpTestServer upstream([](const RecordedRequest&) { return ScriptedResponse{.body = "tls through"}; },
                          HttpTestServer::Tls::On);
  auto proxy = start({{"127.0.0.1", upstream.port()}});
  // curl opens a CONNECT tunnel for an https address, so TLS runs between curl and the upstream,
  // and --cacert lets curl accept the test certificate.
  auto run = proc::run(proc::Command("curl", {"-sS", "--noproxy", "", "-x",
                                              "http://127.0.0.1:" + std::to_string(proxy->port), "--cacert",
                                              certs.ca_cert.string(), upstream.origin() + "/"}),
                       60s);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->out, "tls through");

  // The program's own client, given the proxy's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  auto env = opencode_egress::opencode_egress_proxy_env(proxy->port);
  env.emplace_back("SSL_CERT_FILE", certs.ca_cert.string());
  // An empty optional marks a variable that was not set, so that it is later removed and not left
  // behind with a value.
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  auto client = http::Client::create({.timeout = 60s});
  auto r = client->send({.url = upstream.origin() + "/"});
  // The environment is restored before the result is asserted: a failing ASSERT returns at once
  // and would leave the proxy settings to later tests in this process.
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "tls through");
  // Anything outside the list is refused by the proxy.
  auto other = proc::run(proc::Command("curl", {"-sS", "-o", "/dev/null", "-w", "%{http_connect}", "-x",
                                                "http://127.0.0.1:" + std::to_string(proxy->port),
                                                "https://127.0.0.1:1/"}),
                         60s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->out, "403");
}

}  // namespace
