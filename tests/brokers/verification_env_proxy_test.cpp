// The verification broker through the real program: profiles saved and
// brokers configured over the headless bridge, requests made with curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>

#include "brokers/verification_env_broker/profile.hpp"
#include "brokers/verification_env_broker/proxy.hpp"
#include "core/process.hpp"
#include "support/headless_session.hpp"
#include "support/openssl_server.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"
#include "verification_env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace verification_env_broker;
using testing_support::connect_loopback;
using testing_support::HeadlessSession;
using testing_support::make_temp_dir;
using testing_support::OpensslServer;
using testing_support::HttpTestServer;
using testing_support::ScriptedResponse;
using testing_support::write_text;

// The full body of the broker's 403 for a host outside the profile. It is compared whole and also
// serves as the marker that ends a raw socket read, so if the broker's wording changes, that read
// runs on until the connection closes or times out.
constexpr const char* kOutside = "Host is outside the signed verification-env profile";

// What one curl run left behind. An exit_code of -1 means that no exit code was obtained, which is
// distinct from curl's own codes.
struct CurlResult {
  int exit_code = -1;
  std::string body;
  std::string headers;
  std::string err;
  int status() const {
    // The last status line: a proxy's CONNECT answer comes first.
    auto at = headers.rfind("HTTP/1.1 ");
    // The marker is nine characters long, so for "HTTP/1.1 403 Forbidden" the three characters
    // from at + 9 are "403". Only HTTP/1.1 lines are matched. Without one the result is 0, which
    // equals no status a test expects.
    return at == std::string::npos ? 0 : std::stoi(headers.substr(at + 9, 3));
  }
};

// Runs curl with headers and body sent to separate files, so that a test can check each apart from
// curl's error text. -sS hides the progress meter but keeps error messages, which end up in err.
CurlResult curl(std::vector<std::string> args) {
  auto dir = make_temp_dir("curl");
  std::vector<std::string> full = {"-sS", "-D", (dir / "headers").string(), "-o", (dir / "body").string()};
  full.insert(full.end(), args.begin(), args.end());
  proc::Command cmd("curl", full);
  // Passing on just PATH and HOME keeps proxy variables of the calling shell away from curl. An
  // inherited no_proxy, for example, could make it go around the broker despite -x.
  cmd.env = proc::inherit_env({"PATH", "HOME"});
  CurlResult r;
  auto out = proc::run(cmd, std::chrono::seconds(120));
  // With no result from the run, the defaults stay: exit_code -1, empty texts and a status() of 0.
  if (!out) return r;
  r.exit_code = out->status.code().value_or(-1);
  r.err = out->err;
  r.body = testing_support::read_text(dir / "body");
  r.headers = testing_support::read_text(dir / "headers");
  return r;
}

// curl run as the unprivileged user 65534; its exit code.
int curl_as_nobody(std::vector<std::string> args) {
  // setpriv changes user and group and drops the supplementary groups before it starts curl. The
  // body goes to /dev/null, so this user needs no writable directory.
  proc::Command cmd("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "-o", "/dev/null"});
  for (auto& a : args) cmd.arg(a);
  cmd.env = proc::inherit_env({"PATH"});
  auto out = proc::run(cmd, std::chrono::seconds(120));
  return out ? out->status.code().value_or(-1) : -1;
}

// Returns a reference into `answer`, so the answer has to outlive its use; a caller that passes a
// temporary must copy the value within the same expression. The static null gives a missing "ok"
// something valid to refer to.
const json::Value& ok_of(const json::Value& answer) {
  static const json::Value null;
  const json::Value* v = answer.find("ok");
  return v ? *v : null;
}
// The placeholder makes a comparison with an expected error fail with readable text when the call
// succeeded or its error is not a string.
std::string error_of(const json::Value& answer) {
  const json::Value* e = answer.find("error");
  return e && e->is_string() ? e->as_string() : "<no error>";
}

// An upstream that answers every request the same way.
HttpTestServer upstream_answering(ScriptedResponse response = {}) {
  // The response is captured by value because the parameter is gone once this function returns,
  // while the server goes on answering.
  return HttpTestServer([response](const testing_support::RecordedRequest&) { return response; });
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above ASCII.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The profile as this device signs it, from the save command.
json::Value saved_profile(HeadlessSession& s, std::vector<std::string> hosts,
                          std::vector<VerificationEnvSecretBindingInput> bindings = {}) {
  // Starts from the shared sample and replaces just the allowed hosts and the secret bindings.
  // Tests hand the program's answer to configure unchanged. The checks here are EXPECT, since
  // ASSERT cannot be used in a function that returns a value; after a failed save the result is
  // null.
  auto p = verification_env_test::sample_profile();
  p.egress.allow_hosts = std::move(hosts);
  p.secrets.bindings = std::move(bindings);
  auto saved = s.call("save_verification_env_profile", json::obj({{"profile", to_json(p)}}));
  EXPECT_TRUE(saved.find("ok")) << error_of(saved);
  return ok_of(saved);
}

// Starts a broker for the task and returns its port, or 0 when the answer has none. Calling it
// again with the same task id replaces the running broker, which the Lifecycle test depends on.
uint16_t configure(HeadlessSession& s, const std::string& task, const json::Value& profile,
                   std::optional<std::string> worktree = std::nullopt) {
  json::Value input = json::obj({{"taskId", task}, {"profile", profile}});
  // Without a worktree the key is left out altogether rather than sent as null.
  if (worktree) input.set("worktreePath", *worktree);
  auto answer = s.call("configure_verification_env_broker", json::obj({{"input", input}}));
  EXPECT_TRUE(answer.find("ok")) << error_of(answer);
  const json::Value* port = ok_of(answer).find("port");
  return port ? static_cast<uint16_t>(port->as_u64()) : 0;
}

// Has no trailing slash, unlike the proxyUrl the program reports, so a comparison with that value
// has to add one.
std::string proxy(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Returns a copy, so the temporary answer may go away. The value is null when the answer has no
// "ok" or its "ok" is null.
json::Value attestation(HeadlessSession& s, const std::string& task) {
  return ok_of(s.call("verification_env_broker_attestation", json::obj({{"taskId", task}})));
}

// One broker and one upstream serve the whole test. That lets the request count at the end prove
// that neither refused request was passed on.
TEST(VerificationBrokerProgram, ForwardsOnlyTheNamedHeadersBothWays) {
  // The first four headers have to reach the client and the last three must not. The 302 also
  // shows that the broker hands a redirect back instead of following it: the upstream sees a
  // single request.
  auto upstream = upstream_answering(ScriptedResponse{.status = 302,
                                                      .reason = "Found",
                                                      .headers = {{"Content-Type", "text/plain"},
                                                                  {"Cache-Control", "no-store"},
                                                                  {"Retry-After", "5"},
                                                                  {"Content-Encoding", "identity"},
                                                                  {"Location", "/elsewhere"},
                                                                  {"Set-Cookie", "s=1"},
                                                                  {"X-Upstream", "1"}},
                                                      .body = "moved"});
  HeadlessSession s;
  auto profile = saved_profile(s, {"127.0.0.1", "127.0.0.2"});
  auto answer = s.call("configure_verification_env_broker",
                       json::obj({{"input", json::obj({{"taskId", "task-1"}, {"profile", profile}})}}));
  ASSERT_TRUE(answer.find("ok")) << error_of(answer);
  const auto& out = ok_of(answer).as_object();
  // The members are then read by position, so this size check must stop the test first. The order
  // of the keys is part of what is checked.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].key, "port");
  EXPECT_EQ(out[1].key, "proxyUrl");
  EXPECT_EQ(out[2].key, "attestation");
  const uint16_t port = static_cast<uint16_t>(out[0].value.as_u64());
  EXPECT_EQ(out[1].value.as_string(), proxy(port) + "/");
  EXPECT_EQ(out[2].value.find("attestedAllowHosts")->dump(), R"(["127.0.0.1","127.0.0.2"])");
  // Without a worktree the secrets count as readable.
  EXPECT_EQ(out[2].value.find("secretsReadableFromWorktree")->as_bool(), true);

  // Cookie, Authorization and X-Other are absent from the allowed set below, so any of them
  // arriving upstream fails the loop over header names.
  auto r = curl({"-x", proxy(port), "-H", "Cookie: c=1", "-H", "Authorization: Basic eA==", "-H", "X-Other: 1",
                 "http://127.0.0.1:" + std::to_string(upstream.port()) + "/a?b=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=1");
  // This is an upper bound, not a list of what must arrive. Accept and User-Agent, which curl
  // sends by itself, are required separately. Names are lowered first because HTTP header names
  // ignore case.
  const std::set<std::string> allowed = {"host", "accept", "accept-encoding", "content-type", "user-agent",
                                         "content-length"};
  for (const auto& name : seen[0].header_names()) EXPECT_TRUE(allowed.contains(lower(name))) << name;
  EXPECT_TRUE(seen[0].header("accept"));
  EXPECT_TRUE(seen[0].header("user-agent"));

  EXPECT_EQ(r.status(), 302);
  EXPECT_EQ(r.body, "moved");
  const std::string headers = lower(r.headers);
  for (const char* kept : {"content-type: text/plain", "cache-control: no-store", "retry-after: 5",
                           "content-encoding: identity"})
    EXPECT_NE(headers.find(kept), std::string::npos) << kept;
  for (const char* dropped : {"location", "set-cookie", "x-upstream"})
    EXPECT_EQ(headers.find(dropped), std::string::npos) << dropped;

  // Outside the profile, and a request that is not absolute.
  auto outside = curl({"-x", proxy(port), "http://127.0.0.3:" + std::to_string(upstream.port()) + "/"});
  EXPECT_EQ(outside.status(), 403);
  EXPECT_EQ(outside.body, kOutside);
  EXPECT_NE(lower(outside.headers).find("content-type: text/plain; charset=utf-8"), std::string::npos);
  // Without -x curl treats the broker as an ordinary server and sends "GET /a" instead of an
  // absolute URI.
  auto origin = curl({proxy(port) + "/a"});
  EXPECT_EQ(origin.status(), 400);
  EXPECT_EQ(origin.body,
            "Set HTTP_PROXY (and HTTPS_PROXY) to the Tessivar verification broker; absolute request URIs are required");
  EXPECT_EQ(upstream.requests().size(), 1u);
  // The 400 adds nothing to this list, and the host is recorded without its port.
  EXPECT_EQ(attestation(s, "task-1").find("deniedHosts")->dump(), R"(["127.0.0.3"])");
}

// The limit is inclusive: a body of exactly kMaxRequestBody bytes passes and one byte more gets a
// 400.
TEST(VerificationBrokerProgram, RequestBodiesUpTo10MiB) {
  auto upstream = upstream_answering();
  HeadlessSession s;
  const uint16_t port = configure(s, "bodies", saved_profile(s, {"127.0.0.1"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/upload";
  auto dir = make_temp_dir("bodies");
  write_text(dir / "exact", std::string(kMaxRequestBody, 'x'));
  write_text(dir / "over", std::string(kMaxRequestBody + 1, 'x'));

  // --data-binary makes the request a POST and sends the file's bytes unchanged, so the size on
  // the wire is the size written above.
  auto exact = curl({"-x", proxy(port), "--data-binary", "@" + (dir / "exact").string(), url});
  ASSERT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_EQ(exact.status(), 200);
  auto over = curl({"-x", proxy(port), "--data-binary", "@" + (dir / "over").string(), url});
  EXPECT_EQ(over.status(), 400);
  EXPECT_EQ(over.body, "Could not read the verification request");
  // A chunked body announces no length up front, so this covers the case where the broker cannot
  // take the size from a header. The explicit type replaces curl's default form type.
  auto chunked = curl({"-x", proxy(port), "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/csv",
                       "--data-binary", "a,b", url});
  EXPECT_EQ(chunked.status(), 200) << chunked.err;

  auto seen = upstream.requests();
  // Three requests were made and two arrived: the oversized one was never forwarded. Index 0 is
  // therefore the exact body and index 1 the chunked one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), kMaxRequestBody);
  EXPECT_EQ(seen[1].body, "a,b");
  EXPECT_EQ(*seen[1].header("content-type"), "text/csv");
}

TEST(VerificationBrokerProgram, CredentialsOnlyOverVerifiedTls) {
  auto dir = make_temp_dir("tls");
  auto ca = testing_support::make_test_ca(dir, "ca");
  auto cert = testing_support::issue_ip_cert(ca, dir, "server", "127.0.0.2");
  // The second CA issues a certificate for the same address, so the issuer is what sets the
  // impostor apart from the real server.
  auto stranger_ca = testing_support::make_test_ca(dir, "stranger-ca");
  auto stranger = testing_support::issue_ip_cert(stranger_ca, dir, "stranger", "127.0.0.2");
  auto plain = upstream_answering();
  const std::string secret = "s3cr3t-t0ken-value";

  // SSL_CERT_FILE makes the first test CA trusted by the program. The stranger CA is deliberately
  // left out.
  HeadlessSession s({"SSL_CERT_FILE=" + ca.cert.string()});
  auto stored = s.call("keychain_store", json::obj({{"account", "gh-token"},
                                                    {"secret", secret},
                                                    {"service", "com.tessivar.desktop.verification-env"}}));
  ASSERT_TRUE(stored.find("ok")) << error_of(stored);
  // In the binding, "gh" is the name a client puts in the request header and "gh-token" is the
  // keychain account stored above.
  const uint16_t port = configure(s, "tls", saved_profile(s, {"127.0.0.1", "127.0.0.2"}, {{"gh", "gh-token", {}}}));

  OpensslServer server("127.0.0.2", cert);
  // curl blocks until the test itself writes the reply, so it has to run on another thread. A
  // deferred launch would not start before get(), and the wait below would see no request. The
  // spaces around "gh" check that the name is trimmed.
  auto call = std::async(std::launch::async, [&] {
    return curl({"-x", proxy(port), "-H", "x-tessivar-verification-binding:  gh ",
                 "http://127.0.0.2:" + std::to_string(server.port()) + "/p"});
  });
  // The blank line marks the end of the request head, so the reply is not written before the whole
  // head has come in.
  ASSERT_TRUE(server.wait_for_output("\r\n\r\n")) << server.output();
  server.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto through = call.get();
  const std::string seen = server.output();
  EXPECT_NE(seen.find("GET /p HTTP/1.1"), std::string::npos) << seen;
  // The broker adds the secret as a bearer token, while its own binding header must not travel on
  // to the upstream.
  EXPECT_NE(seen.find("authorization: Bearer " + secret), std::string::npos) << seen;
  EXPECT_EQ(lower(seen).find("x-tessivar-verification-binding"), std::string::npos);
  EXPECT_EQ(through.status(), 200) << through.err;
  EXPECT_EQ(through.body, "ok");

  // The same binding towards a plain-HTTP host: refused before the keychain.
  auto cleartext = curl({"-x", proxy(port), "-H", "x-tessivar-verification-binding: gh",
                         "http://127.0.0.1:" + std::to_string(plain.port()) + "/"});
  EXPECT_EQ(cleartext.status(), 403);
  EXPECT_EQ(cleartext.body, "verification-env credentials are only sent over HTTPS");
  // Counts connections, not requests: the refusal has to come before the broker even opens a
  // socket to the upstream.
  EXPECT_EQ(plain.connections(), 0);

  // A binding name with a byte above ASCII counts as no binding at all.
  auto unnamed = curl({"-x", proxy(port), "-H", "x-tessivar-verification-binding: gh\xc3\xa9",
                       "http://127.0.0.1:" + std::to_string(plain.port()) + "/"});
  // The request is forwarded normally but without a credential. An ASCII name that is not in the
  // profile is refused instead, as the next request shows.
  EXPECT_EQ(unnamed.status(), 200) << unnamed.err;
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].header("authorization"));

  auto unknown = curl({"-x", proxy(port), "-H", "x-tessivar-verification-binding: nope",
                       "http://127.0.0.2:" + std::to_string(server.port()) + "/p"});
  EXPECT_EQ(unknown.status(), 403);
  EXPECT_EQ(unknown.body, "Unknown verification-env credential binding");

  // Same address and same binding as the successful call, but the certificate does not chain to
  // the trusted CA. The connection must fail before the request is written, so the secret never
  // shows up in the impostor's output.
  OpensslServer impostor("127.0.0.2", stranger);
  auto untrusted = curl({"-x", proxy(port), "-H", "x-tessivar-verification-binding: gh",
                         "http://127.0.0.2:" + std::to_string(impostor.port()) + "/p"});
  EXPECT_EQ(untrusted.status(), 502);
  EXPECT_EQ(untrusted.body, "Verification upstream is unavailable");
  EXPECT_EQ(impostor.output().find(secret), std::string::npos);

  // The program is ended first, so that its stderr and events are complete when they are searched
  // for the secret.
  s.finish();
  std::string events;
  for (const auto& e : s.events()) events += e.dump();
  for (const auto& text : {s.stderr_text(), events, through.headers, through.err, cleartext.body, unknown.body,
                           untrusted.body})
    EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(VerificationBrokerProgram, ConnectTunnelsToAllowedHostsOnly) {
  auto dir = make_temp_dir("tls");
  auto ca = testing_support::make_test_ca(dir, "ca");
  auto cert = testing_support::issue_ip_cert(ca, dir, "server", "127.0.0.2");
  // With -www the OpenSSL server answers requests with a status page by itself, so no scripted
  // reply or second thread is needed here.
  OpensslServer www("127.0.0.2", cert, {"-www"});
  HeadlessSession s;
  const uint16_t port = configure(s, "tunnel", saved_profile(s, {"127.0.0.1", "127.0.0.2"}));

  // For an https URL curl asks the proxy for a CONNECT tunnel and checks the certificate itself.
  // That is why the CA goes to curl and the session is started without it.
  auto tunnelled = curl({"-x", proxy(port), "--cacert", ca.cert.string(),
                         "https://127.0.0.2:" + std::to_string(www.port()) + "/"});
  ASSERT_EQ(tunnelled.exit_code, 0) << tunnelled.err;
  EXPECT_EQ(tunnelled.status(), 200);
  EXPECT_FALSE(tunnelled.body.empty());

  // Both are refused on the host alone, so nothing has to listen there. The second covers an IPv6
  // literal in brackets with a port.
  for (const char* target : {"https://evil.example/", "https://[::1]:8443/"}) {
    auto refused = curl({"-x", proxy(port), target});
    EXPECT_NE(refused.exit_code, 0);
    // The 403 answers the CONNECT, so it is looked for in the headers curl saved; no response from
    // the target exists.
    EXPECT_NE(refused.headers.find("HTTP/1.1 403"), std::string::npos) << target << refused.headers;
  }
  // The hosts are not listed in the order they were asked for: evil.example came first, but "["
  // sorts before "e". The brackets are kept and the port 8443 is dropped.
  EXPECT_EQ(attestation(s, "tunnel").find("deniedHosts")->dump(), R"(["[::1]","evil.example"])");
}

// Sends `request` and reads until `until` has arrived; what was read.
std::string exchange(int fd, const std::string& request, std::string_view until) {
  // The 30 second receive timeout turns a silent broker into a failed check instead of a hang.
  // MSG_NOSIGNAL makes sending on a closed connection return an error rather than kill the test
  // with SIGPIPE.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Searches everything read so far, so a marker split across two reads is still found. The result
  // may hold bytes beyond the marker.
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed, a negative value an error or the timeout. What has arrived until
    // then is still returned for the caller to judge.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(VerificationBrokerProgram, HostsLongerThanAHostNameAreRefusedUnrecorded) {
  HeadlessSession s;
  const uint16_t port = configure(s, "long", saved_profile(s, {"127.0.0.1"}));
  // 249 letters plus the four bytes of ".com" make 253. Putting one more "a" in front gives 254,
  // the smallest case that must go unrecorded.
  const std::string longest = std::string(249, 'a') + ".com";  // 253 bytes
  const std::string huge = std::string(60 * 1024, 'b') + ".example";
  // The heads are written by hand over a raw socket to control each byte. The huge host is tried
  // both as a CONNECT target and in an absolute URI.
  for (const std::string& head :
       {"CONNECT " + huge + ":443 HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT a" + longest + ":443 HTTP/1.1\r\n\r\n",
        "GET http://" + huge + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT " + longest + ":443 HTTP/1.1\r\n\r\n"}) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    auto got = exchange(fd, head, kOutside);
    ::close(fd);
    // Recorded or not, each host gets the same 403 and the same text, so the length makes no
    // difference the client can see.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got.substr(0, 80);
    EXPECT_NE(got.find(kOutside), std::string::npos);
  }
  // Only the host that can be a host name is recorded.
  auto denied = attestation(s, "long").find("deniedHosts")->as_array();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].as_string(), longest);
  // A zero exit code shows that the oversized heads did not bring the program down.
  EXPECT_EQ(s.finish(), 0);
}

// Follows one task through configure, replace and stop, then tries invalid ids on the same
// session, and last checks how the attestation reacts to a worktree.
TEST(VerificationBrokerProgram, Lifecycle) {
  auto upstream = upstream_answering(ScriptedResponse{.body = "pong"});
  HeadlessSession s;
  auto profile = saved_profile(s, {"127.0.0.1"});
  const uint16_t first = configure(s, "life", profile);

  // A tunnel opened on the first broker.
  int tunnel = connect_loopback(first);
  ASSERT_GE(tunnel, 0);
  const std::string up = "127.0.0.1:" + std::to_string(upstream.port());
  // Compared whole, so the broker's answer to CONNECT must carry no headers. Bytes after the blank
  // line belong to the tunnel.
  EXPECT_EQ(exchange(tunnel, "CONNECT " + up + " HTTP/1.1\r\nHost: " + up + "\r\n\r\n", "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_NE(exchange(tunnel, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n", "pong").find("pong"), std::string::npos);

  const uint16_t second = configure(s, "life", profile);
  // Configuring the same task again yields a new broker on another port, and the old port must
  // already refuse connections once the call has answered.
  EXPECT_NE(second, first);
  EXPECT_EQ(connect_loopback(first), -1);
  // The open tunnel outlives its broker.
  EXPECT_NE(exchange(tunnel, "GET /two HTTP/1.1\r\nHost: x\r\n\r\n", "pong").find("pong"), std::string::npos);
  ::close(tunnel);
  auto seen = upstream.requests();
  // Both requests went through the one tunnel, the second after its broker had been replaced.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/two");

  // The second round stops a task that has no broker any more, which must succeed with null just
  // like the first.
  for (int i = 0; i < 2; ++i) {
    auto stopped = s.call("stop_verification_env_broker", json::obj({{"taskId", "life"}}));
    // Has to come before the null check, because ok_of also gives null for an answer without "ok".
    ASSERT_TRUE(stopped.find("ok")) << error_of(stopped);
    EXPECT_TRUE(ok_of(stopped).is_null());
  }
  EXPECT_EQ(connect_loopback(second), -1);
  EXPECT_TRUE(attestation(s, "life").is_null());

  // The ids are empty, too long at 129 characters, and three with a character that is not
  // accepted: a dot, a space and a letter outside ASCII. The three commands must reject them with
  // the same text.
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"),
                         std::string("\xc3\xa9")}) {
    EXPECT_EQ(error_of(s.call("stop_verification_env_broker", json::obj({{"taskId", id}}))),
              "verification-env broker task id is invalid");
    EXPECT_EQ(error_of(s.call("verification_env_broker_attestation", json::obj({{"taskId", id}}))),
              "verification-env broker task id is invalid");
    // The profile passed here is the valid one, so the task id is the only thing that can be
    // refused.
    EXPECT_EQ(error_of(s.call("configure_verification_env_broker",
                              json::obj({{"input", json::obj({{"taskId", id}, {"profile", profile}})}}))),
              "verification-env broker task id is invalid");
  }

  fs::path wt = make_temp_dir("wt");
  write_text(wt / "src" / "app.js", "1");
  configure(s, "wt-task", profile, wt.string());
  auto clean = attestation(s, "wt-task");
  EXPECT_TRUE(clean.find("egressPolicyHeld")->as_bool()) << clean.dump();
  // The file is empty, so its presence alone has to flip the result. The broker is not configured
  // again in between, which means the attestation reflects the worktree as it is when asked.
  write_text(wt / ".env", "");
  auto dirty = attestation(s, "wt-task");
  EXPECT_FALSE(dirty.find("egressPolicyHeld")->as_bool());
  EXPECT_TRUE(dirty.find("secretsReadableFromWorktree")->as_bool());
  EXPECT_EQ(s.finish(), 0);
}

TEST(VerificationBrokerProgram, OtherUsersGetNoAnswer) {
  // Changing the user id takes root, so an ordinary run skips the test rather than failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  if (testing_support::sh("command -v setpriv >/dev/null").code != 0) GTEST_SKIP() << "setpriv is not installed";
  auto upstream = upstream_answering();
  HeadlessSession s;
  const uint16_t port = configure(s, "users", saved_profile(s, {"127.0.0.1"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  // The connection is accepted but closed without a single byte of answer, so the other user does
  // not even get an HTTP error.
  EXPECT_EQ(curl_as_nobody({"-x", proxy(port), url}), 52);  // empty reply from server
  EXPECT_EQ(upstream.connections(), 0);
  // The same request from the test's own user succeeds, which rules out a broken broker or
  // upstream as the reason for the empty reply.
  auto own = curl({"-x", proxy(port), url});
  EXPECT_EQ(own.status(), 200) << own.err;
}

}  // namespace
