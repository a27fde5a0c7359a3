// The per-task MCP gateway: configuration checks, path routing, receipts,
// forwarding to a TLS test gateway and revocation.
#include "brokers/mcp_gateway.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/mcp_endpoints.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace mcp_broker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

// Each call builds a separate in-memory store, so a test that must compare a signature with its
// key has to keep one store, as GatewayFixture does in `identity`.
device_identity::DeviceIdentityStore memory_identity() {
  return device_identity::DeviceIdentityStore(keychain::make_memory_store());
}

// Fills the remote side only; the device binding key stays unset, which is what makes the binding
// count as remote.
McpBrokerBindingInput remote_input(std::string id, std::string url, std::map<std::string, std::string> headers = {}) {
  McpBrokerBindingInput in;
  in.id = std::move(id);
  in.url = std::move(url);
  in.headers = std::move(headers);
  return in;
}

// --- Raw loopback client ------------------------------------------------------

int connect_to(uint16_t port) {
  // Close-on-exec keeps this socket out of the shells and curl that the tests start; a copy held
  // by a child would keep the connection open after the test closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Callers see any failure to connect as -1; roundtrip turns it into the text "connection
    // refused".
    return -1;
  }
  // Bounds each recv to 60 seconds, so a gateway that neither answers nor closes fails the test
  // rather than hanging it.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Repeats after partial sends. MSG_NOSIGNAL turns a write to a closed connection into an error
// instead of a SIGPIPE that would end the test process. The error is dropped on purpose: the
// gateway may refuse an oversized request before reading all of it, and the caller still wants to
// read that answer.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one answer with a Content-Length (or until the peer closes).
std::string read_answer(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    // The search starts over on the whole buffer after each recv, because the blank line that ends
    // the head can be split between two reads.
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Only the head is lowered, so a body that happens to contain the header's name is not taken
      // for it. Lowering ASCII keeps the length, so an offset found in the copy also holds in
      // `out`.
      auto lower = text::ascii_lower(out.substr(0, end));
      size_t at = lower.find("content-length:");
      if (at != std::string::npos) {
        // 15 is the length of "content-length:"; stoul skips the space after the colon and stops
        // at the carriage return.
        size_t length = std::stoul(out.substr(at + 15));
        // With the blank line at offset 40 and a length of 20, the answer is complete at 40 + 4 +
        // 20 = 64 bytes. Returning then, without waiting for a close, is what lets the keep-alive
        // tests read an answer and hold the connection open.
        if (out.size() >= end + 4 + length) return out;
      }
    }
    // Without a Content-Length the loop ends here, when the peer closes. An error or the receive
    // timeout ends it too, and the caller gets whatever had arrived.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the peer has closed the connection (within a generous bound).
bool closed_by_peer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Text without a line break comes back whole, so the "connection refused" of roundtrip shows up as
// such in a failed comparison.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Takes the bytes after the head as they came over the wire, with no transfer decoding. Tests of
// relayed answers therefore search the body for a text, while those of the gateway's own fixed
// answers compare it whole.
std::string body_of(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// `extra` goes in between the fixed headers and Content-Length, so it must be made of complete
// header lines, each with its own CRLF. A missing one would run into the next header.
std::string request_text(std::string_view method, std::string_view target, std::string_view body = {},
                         std::string_view extra = {}) {
  std::string out(method);
  // Streamed answers carry no length: the gateway closes after each answer.
  out.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n").append(extra);
  // A POST states its length even when the body is empty; the other methods do so only when they
  // carry a body.
  if (!body.empty() || method == "POST") out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  out.append("\r\n").append(body);
  return out;
}

// One request on a connection of its own. The text "connection refused" is returned in place of an
// answer, and tests compare against it to show that a gateway's listener is gone.
std::string roundtrip(uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "connection refused";
  send_all(fd, request);
  std::string out = read_answer(fd);
  ::close(fd);
  return out;
}

// The path part of an endpoint URL.
std::string path_of(const std::string& endpoint) { return endpoint.substr(endpoint.find("/mcp/")); }

// --- Checks without a peer ------------------------------------------------------

TEST(McpGatewayChecks, TaskAndBindingIds) {
  struct Case {
    std::string id;
    bool task_ok;
    bool binding_ok;
  };
  // The pairs sit on the limits: 80 characters is the longest binding id and 128 the longest task
  // id. Capitals are good in a task id but not in a binding id, so "Ab-0_z" passes one check and
  // fails the other.
  const Case cases[] = {
      {std::string(80, 'a'), true, true},  {std::string(81, 'a'), true, false},
      {std::string(128, 'a'), true, false}, {std::string(129, 'a'), false, false},
      {"Ab-0_z", true, false},              {"ab-0_z", true, true},
      {"a.b", false, false},                {"a b", false, false},
      {"", false, false},                   {"é", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_broker_task_id(c.id), c.task_ok) << c.id;
    EXPECT_EQ(is_valid_binding_id(c.id), c.binding_ok) << c.id;
  }
  // Stopping is an error only for a malformed id. A well-formed id that has no broker succeeds, so
  // callers can stop a task without knowing whether it ever had one.
  McpBrokerState state;
  EXPECT_EQ(stop_mcp_broker(state, "a.b").error(), "MCP broker task id is invalid");
  EXPECT_TRUE(stop_mcp_broker(state, "no-broker"));
}

TEST(McpGatewayChecks, ToolAllowlist) {
  // Builds `n` distinct names of exactly `length` characters: the index, then padding, as in
  // "11xxxxxxxx" for index 11 and length 10. The names must differ, since duplicates collapse into
  // one. `length` must be no smaller than the digits of the largest index, or the unsigned
  // subtraction wraps.
  auto names = [](size_t n, size_t length) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::to_string(i) + std::string(length - std::to_string(i).size(), 'x'));
    return out;
  };
  // The accepted side of both limits, 500 names and 240 characters; the list of bad inputs below
  // holds 501 and 241.
  EXPECT_TRUE(validate_allowed_tools(names(500, 10)));
  EXPECT_TRUE(validate_allowed_tools(names(1, 240)));
  EXPECT_EQ(validate_allowed_tools({}).value().size(), 0u);
  EXPECT_EQ(validate_allowed_tools({"a", "a", "b"}).value(), (std::set<std::string>{"a", "b"}));
  // The explicit length of 3 keeps the zero byte inside the name. Built from the bare literal, the
  // string would end at "a" and be a valid name.
  for (const auto& bad : {names(501, 10), names(1, 241), std::vector<std::string>{"a\nb"},
                          std::vector<std::string>{""}, std::vector<std::string>{std::string("a\0b", 3)}}) {
    EXPECT_EQ(validate_allowed_tools(bad).error(), "device-local MCP tool allowlist is invalid");
  }
}

TEST(McpGatewayChecks, RemoteBindings) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string error;  // empty: accepted
  };
  // The longest authorization value that is accepted; one more character is refused, with the same
  // message as a header of another name.
  const std::string v4096(4096, 'v');
  // An empty fragment ("mcp#") is refused just like a filled one, and a password without a user
  // name counts as a credential. Blanks around the URL are dropped, and the header name matches in
  // any case. Control characters in the value, here 0x01 and 0x7f, have an error of their own.
  const Case cases[] = {
      {"https://tools.example/mcp", {}, ""},
      {"  https://tools.example:8443/mcp?x=1 \n", {}, ""},
      {"http://tools.example/mcp", {}, "MCP binding b must use a credential-free HTTPS URL"},
      {"https://user@tools.example/mcp", {}, "MCP binding b must use a credential-free HTTPS URL"},
      {"https://:pw@tools.example/mcp", {}, "MCP binding b must use a credential-free HTTPS URL"},
      {"https://tools.example/mcp#", {}, "MCP binding b must use a credential-free HTTPS URL"},
      {"https://tools.example/mcp#f", {}, "MCP binding b must use a credential-free HTTPS URL"},
      {"not a url", {}, "MCP binding b has an invalid URL"},
      {"https://tools.example/", {{"AuThOrIzAtIoN", v4096}}, ""},
      {"https://tools.example/", {{"authorization", v4096 + "v"}}, "MCP binding b supplied an unsupported credential header"},
      {"https://tools.example/", {{"cookie", "a"}}, "MCP binding b supplied an unsupported credential header"},
      {"https://tools.example/", {{"authorization", "a\x01"}}, "MCP binding header value is invalid"},
      {"https://tools.example/", {{"authorization", "a\x7f"}}, "MCP binding header value is invalid"},
  };
  for (const auto& c : cases) {
    auto r = validate_remote_binding(remote_input("b", c.url, c.headers), memory_identity());
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.url;
  }
  // The map compares keys by case, so these are two entries for one HTTP header. Both survive
  // validation, and the name comes out in lower case. The blank before the URL is gone from href.
  auto two = validate_remote_binding(
      remote_input("b", " https://tools.example/mcp ", {{"Authorization", "one"}, {"authorization", "two"}}),
      memory_identity());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->url.href, "https://tools.example/mcp");
  EXPECT_EQ(two->headers.size(), 2u);
  EXPECT_EQ(two->headers[0].first, "authorization");
}

TEST(McpGatewayChecks, BindingPaths) {
  const std::string cap(64, 'a');
  struct Case {
    std::string path;
    std::optional<std::string> id;
  };
  // Only the exact capability followed by one last segment yields an id. The near misses are a
  // trailing slash, a further segment, the capability in capitals, and one of 63 or 65 characters.
  const Case cases[] = {
      {"/mcp/" + cap + "/docs", "docs"},
      {"/mcp/" + cap + "/docs/", std::nullopt},
      {"/mcp/" + cap + "/", std::nullopt},
      {"/mcp/" + cap + "/docs/more", std::nullopt},
      {"/mcp/" + std::string(64, 'A') + "/docs", std::nullopt},
      {"/mcp/" + cap, std::nullopt},
      {"/mcp/" + cap.substr(1) + "/docs", std::nullopt},
      {"/mcp/" + cap + "a/docs", std::nullopt},
      {"/mcp/", std::nullopt},
      {"/mcp", std::nullopt},
      {"/MCP/" + cap + "/docs", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = broker_binding_id(c.path, cap);
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.id) << c.path;
  }
}

TEST(McpGatewayChecks, UpstreamAndReceiptUrls) {
  auto u = url::parse("https://tools.example:8443/a/mcp?binding=1").value();
  // With no query from the agent the binding's own query stays. A query from the agent replaces it
  // entirely, and an empty one still counts as given: "?" alone drops binding=1 and leaves a bare
  // question mark.
  EXPECT_EQ(upstream_url(u, std::nullopt), "https://tools.example:8443/a/mcp?binding=1");
  EXPECT_EQ(upstream_url(u, "cursor=2"), "https://tools.example:8443/a/mcp?cursor=2");
  EXPECT_EQ(upstream_url(u, ""), "https://tools.example:8443/a/mcp?");
  // Only scheme, host and port come from the binding; its path and query are left out. An IPv6
  // host keeps its brackets.
  EXPECT_EQ(receipt_url(u), "https://tools.example:8443/tessivar-tools/device-receipts");
  EXPECT_EQ(receipt_url(url::parse("https://[::1]/x").value()), "https://[::1]/tessivar-tools/device-receipts");
}

TEST(McpGatewayChecks, RepeatedKeysAtAnyDepth) {
  // The same key in different objects is no repetition: "a" appears at the top and again inside
  // "b". The next two checks repeat a key within one object, the second of them inside an array.
  EXPECT_FALSE(repeats_a_key(json::parse(R"({"a":1,"b":{"a":2},"c":[{"d":1}]})").value()));
  EXPECT_TRUE(repeats_a_key(json::parse(R"({"a":1,"a":2})").value()));
  EXPECT_TRUE(repeats_a_key(json::parse(R"({"p":[{"n":1,"n":1}]})").value()));
}

// Joins the three parts of a challenge token: the version, the encoded JSON and a third part. The
// tests put arbitrary text in that third part, even none, and the token is still accepted.
std::string token_for(std::string_view challenge_json, std::string third = "sig") {
  return "v1." + text::base64url_encode(challenge_json) + "." + third;
}

TEST(McpGatewayReceipts, ChallengeTokens) {
  // 12 bytes encode to 12 / 3 * 4 = 16 characters, the shortest signing payload accepted; the case
  // with 15 characters below fails on its size.
  std::string payload12 = text::base64url_encode("twelve bytes");  // 16 characters
  ASSERT_EQ(payload12.size(), 16u);
  struct Case {
    std::string token;
    std::string error;  // empty: accepted
  };
  // The cases follow the order of the checks: size, shape, encoding, JSON, then the signing
  // payload. A token of 3 + 12285 = 12288 bytes passes the size check and fails only for its
  // missing second dot, while one byte more fails on size. In the last two cases the length is
  // enough, but 17 characters cannot be a base64 text, and padding is refused.
  const Case cases[] = {
      {token_for(R"({"receiptPayload":")" + payload12 + "\"}"), ""},
      {token_for(R"({"receiptPayload":")" + payload12 + "\"}", ""), ""},
      {std::string(23, 'x'), "device receipt challenge size is invalid"},
      {"v1." + std::string(12285, 'A'), "device receipt challenge shape is invalid"},
      {"v1." + std::string(12286, 'A'), "device receipt challenge size is invalid"},
      {"v2.eyJ9.abcdefghijklmnopqrstu", "device receipt challenge shape is invalid"},
      {"V1.eyJ9.abcdefghijklmnopqrstu", "device receipt challenge shape is invalid"},
      {"v1.eyJ9abcdefghijklmnopqrstuvw", "device receipt challenge shape is invalid"},
      {"v1.eyJ9.abcdefghij.klmnopqrstu", "device receipt challenge shape is invalid"},
      {token_for(R"({"receiptPayload":"AAAAAAAAAAAAAAAA"})") + ".", "device receipt challenge shape is invalid"},
      {"v1.eyJ9==.abcdefghijklmnopqrst", "device receipt challenge payload is invalid"},
      {"v1.e+J9.abcdefghijklmnopqrstuv", "device receipt challenge payload is invalid"},
      {"v1..abcdefghijklmnopqrstuvwxyz", "device receipt challenge payload is too large"},
      {token_for("not json at all"), "device receipt challenge payload is not JSON"},
      {token_for("[1,2,3,4,5,6,7,8,9]"), "device receipt challenge has no signing payload"},
      {token_for(R"({"receiptPayload":12345678})"), "device receipt challenge has no signing payload"},
      {token_for(R"({"receiptPayload":"AAAAAAAAAAAAAAA"})"), "device receipt signing payload size is invalid"},
      {token_for(R"({"receiptPayload":"AAAAAAAAAAAAAAAAA"})"), "device receipt signing payload is invalid"},
      {token_for(R"({"receiptPayload":"AAAAAAAAAAAAAAA="})"), "device receipt signing payload is invalid"},
  };
  for (const auto& c : cases) {
    auto r = device_receipt_payload(c.token);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.token.substr(0, 60);
  }
  // Other members of the challenge are ignored, and the payload is returned decoded, not as the
  // base64 text.
  EXPECT_EQ(device_receipt_payload(token_for(R"({"x":1,"receiptPayload":")" + payload12 + "\"}")).value(),
            "twelve bytes");
  // The largest payload a token of 12,288 bytes can carry.
  std::string large = text::base64url_encode(std::string(6800, 'y'));
  // The payload is encoded twice. 6,800 bytes become 9,067 characters, 9,088 with the JSON around
  // them, and 12,118 after the second encoding; "v1.", the dot and "sig" bring the token to 12,125
  // bytes.
  auto large_token = token_for(R"({"receiptPayload":")" + large + "\"}");
  ASSERT_LE(large_token.size(), 12288u);
  EXPECT_EQ(device_receipt_payload(large_token).value().size(), 6800u);
}

// --- Configuration and lifecycle ----------------------------------------------

struct GatewayFixture : ::testing::Test {
  // One state is shared by all the configure calls of a test, which is how a second call for the
  // same task finds and replaces the first broker.
  McpBrokerState state;
  // Kept for the whole test, so that the key read from it later is the one the gateway signed
  // receipts with.
  device_identity::DeviceIdentityStore identity = memory_identity();

  // Hands back the result unchecked, so that tests can look at the error as well as the output.
  Result<ConfigureMcpBrokerOutput> configure(std::string task, std::vector<McpBrokerBindingInput> bindings) {
    return configure_mcp_broker(state, identity, ConfigureMcpBrokerInput{std::move(task), std::move(bindings)});
  }
};

TEST_F(GatewayFixture, ConfigurationErrorsInOrder) {
  auto first = configure("task", {remote_input("docs", "https://tools.example/mcp")});
  ASSERT_TRUE(first) << first.error();
  // 33 bindings are one over the limit. The count is checked before the running broker is touched,
  // so this refusal leaves the first one in place.
  std::vector<McpBrokerBindingInput> many;
  for (int i = 0; i < 33; ++i) many.push_back(remote_input("b" + std::to_string(i), "https://tools.example/"));
  EXPECT_EQ(configure("task", many).error(), "Too many MCP bindings for one attempt");
  // The earlier broker keeps serving.
  EXPECT_EQ(status_line(roundtrip(first->port, request_text("GET", "/nope"))), "HTTP/1.1 404 Not Found");
  // 32 bindings are accepted. The new broker takes the place of the first, whose port no longer
  // answers.
  many.pop_back();
  auto thirty_two = configure("task", many);
  ASSERT_TRUE(thirty_two) << thirty_two.error();
  EXPECT_EQ(thirty_two->servers.size(), 32u);
  EXPECT_EQ(roundtrip(first->port, request_text("GET", "/nope")), "connection refused");

  // Both sides are given here, each as an empty string. An empty string counts as given, so the
  // binding is refused for being both rather than for a bad URL.
  McpBrokerBindingInput both = remote_input("x", "");
  both.device_binding_key = "";
  McpBrokerBindingInput neither;
  neither.id = "x";
  McpBrokerBindingInput local_with_headers;
  local_with_headers.id = "x";
  local_with_headers.device_binding_key = "k";
  local_with_headers.headers = {{"authorization", "a"}};
  McpBrokerBindingInput bad_tools;
  bad_tools.id = "x";
  bad_tools.device_binding_key = "k";
  bad_tools.allowed_tools = {""};
  struct Case {
    std::vector<McpBrokerBindingInput> bindings;
    std::string error;
  };
  const Case cases[] = {
      {{remote_input("Docs", "https://a.example/")}, "MCP binding id is invalid"},
      {{remote_input("d", "https://a.example/"), remote_input("d", "https://b.example/")}, "Duplicate MCP binding: d"},
      {{both}, "MCP binding must be exactly remote or device-local"},
      {{neither}, "MCP binding must be exactly remote or device-local"},
      {{local_with_headers}, "device-local MCP binding cannot contain headers"},
      {{bad_tools}, "device-local MCP tool allowlist is invalid"},
      {{remote_input("d", "http://a.example/")}, "MCP binding d must use a credential-free HTTPS URL"},
  };
  // All the cases use the task that is being served by the broker with 32 bindings. Unlike the
  // count check, these failures come after that broker has been taken down.
  for (const auto& c : cases) EXPECT_EQ(configure("task", c.bindings).error(), c.error);
  // A configuration that fails after its checks of the count leaves no broker.
  EXPECT_EQ(roundtrip(thirty_two->port, request_text("GET", "/nope")), "connection refused");
  EXPECT_EQ(configure("bad.task", {}).error(), "MCP broker task id is invalid");
}

TEST_F(GatewayFixture, InputReadsObjectsAndArrays) {
  // The second binding uses the array form, where position stands for the name: id, url, headers,
  // device binding key, allowed tools. A null url is read as not given.
  auto from_object = json::read_as<ConfigureMcpBrokerInput>(json::parse(R"({"task_id":"t","bindings":[
      {"id":"a","url":"https://x.example/","headers":{"Authorization":"k"},"allowedTools":["n"]},
      ["b",null,{},"key",[]]]})")
                                                                 .value());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->bindings[1].device_binding_key, "key");
  EXPECT_EQ(from_object->bindings[0].headers.at("Authorization"), "k");
  auto positional = json::read_as<ConfigureMcpBrokerInput>(json::parse(R"(["t",[]])").value());
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->task_id, "t");
  // `bindings` must be present, even if empty, and `headers` may be left out but not be null, in
  // contrast to `url`.
  EXPECT_FALSE(json::read_as<ConfigureMcpBrokerInput>(json::parse(R"({"task_id":"t"})").value()));
  EXPECT_FALSE(json::read_as<ConfigureMcpBrokerInput>(
      json::parse(R"({"task_id":"t","bindings":[{"id":"a","headers":null}]})").value()));
}

TEST_F(GatewayFixture, ZeroBindingsServeOnlyUnknownEndpoints) {
  auto out = configure("task", {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->port, 0);
  EXPECT_EQ(to_json(*out).dump(), R"({"port":)" + std::to_string(out->port) + R"(,"servers":[]})");
  // The listener runs even without bindings. The capability is made up, and the answer is the same
  // 404 that an unknown path gets.
  std::string answer = roundtrip(out->port, request_text("POST", "/mcp/" + std::string(64, '0') + "/x", "{}"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(answer), "Unknown MCP endpoint");
}

// What the gateway answers is what a spawn accepts: one loopback port and
// capability, the binding ids; endpoints of two gateways never pass together.
TEST_F(GatewayFixture, AnsweredEndpointsPassTheSpawnCheck) {
  std::vector<McpBrokerBindingInput> bindings;
  // The ids use both "_" and "-", so the spawn's check has to accept the punctuation that the
  // gateway allows.
  for (int i = 0; i < 32; ++i) bindings.push_back(remote_input("b_" + std::to_string(i) + "-x", "https://tools.example/"));
  auto out = configure("task", bindings);
  ASSERT_TRUE(out) << out.error();
  std::vector<local_harness::LocalMcpEndpoint> endpoints;
  for (const auto& server : out->servers) endpoints.push_back({server.id, server.url});
  auto checked = local_harness::validate_local_mcp_endpoints(endpoints);
  ASSERT_TRUE(checked) << checked.error();
  // The check returns the endpoints ordered by id, as text and not by number: "b_10-x" comes
  // before "b_2-x". The configured order is therefore not the expected one, and the copy has to be
  // sorted.
  auto sorted = endpoints;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(*checked, sorted);

  // A different task id gives a second broker beside the first; the same id would have replaced
  // it.
  auto other = configure("other", {remote_input("z", "https://tools.example/")});
  ASSERT_TRUE(other) << other.error();
  endpoints.push_back({other->servers[0].id, other->servers[0].url});
  // Taking one endpoint out keeps the list at 32, the size that has just passed, so what sets it
  // apart is the mix of two gateways.
  endpoints.erase(endpoints.begin());
  EXPECT_EQ(local_harness::validate_local_mcp_endpoints(endpoints).error(),
            "harness MCP endpoints must target the attempt loopback broker");
  state.stop("other");
}

// Has no "Connection: close", so under HTTP/1.1 the connection stays open after the answer. Only
// then does a later close show a revocation.
const std::string kKeepAliveRequest = "GET /unknown HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(GatewayFixture, ReconfigureAndStopRevokeOpenConnections) {
  auto first = configure("task", {remote_input("docs", "https://tools.example/mcp")});
  ASSERT_TRUE(first);
  int kept = connect_to(first->port);
  ASSERT_GE(kept, 0);
  send_all(kept, kKeepAliveRequest);
  // Reading the answer first proves that the gateway has accepted and served this connection, so
  // the close seen later happens to a live one.
  EXPECT_EQ(status_line(read_answer(kept)), "HTTP/1.1 404 Not Found");

  auto second = configure("task", {remote_input("docs", "https://tools.example/mcp")});
  ASSERT_TRUE(second);
  EXPECT_NE(second->port, first->port);
  // The binding id is the same in both paths, so the difference lies in the capability: a path
  // from before the change is of no use on the new broker.
  EXPECT_NE(path_of(second->servers[0].url), path_of(first->servers[0].url));
  EXPECT_TRUE(closed_by_peer(kept));
  ::close(kept);
  EXPECT_EQ(roundtrip(first->port, request_text("GET", "/unknown")), "connection refused");

  int open = connect_to(second->port);
  send_all(open, kKeepAliveRequest);
  EXPECT_EQ(status_line(read_answer(open)), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(stop_mcp_broker(state, "task"));
  EXPECT_TRUE(closed_by_peer(open));
  ::close(open);
  EXPECT_EQ(roundtrip(second->port, request_text("GET", "/unknown")), "connection refused");
  // Asks the system for listening TCP sockets on the port. -H leaves out the heading, so empty
  // output means that there is none.
  auto ss = testing_support::sh("ss -ltnH 'sport = :" + std::to_string(second->port) + "'");
  EXPECT_EQ(text::trim(ss.out), "");
}

// A task whose provider process was lost gives up its gateway the same way:
// the revocation reaches the real stop.
TEST_F(GatewayFixture, StrandedRevocationStopsTheGateway) {
  auto out = configure("t1", {remote_input("docs", "https://tools.example/mcp")});
  ASSERT_TRUE(out) << out.error();
  int kept = connect_to(out->port);
  ASSERT_GE(kept, 0);
  send_all(kept, kKeepAliveRequest);
  EXPECT_EQ(status_line(read_answer(kept)), "HTTP/1.1 404 Not Found");

  // The task id must be the one configured above, since the revocation hands it to the callback
  // that stops the broker.
  local_harness::PersistedTask saved;
  saved.task_id = "t1";
  saved.worktree_path = testing_support::make_temp_dir("wts") / "t1";
  saved.execution_mode = local_harness::LocalExecutionMode::Artifact;
  local_harness::LocalTask task(std::move(saved));
  // The callback is the real stop, so the test can judge by the effect on the open connection and
  // on the port, not by whether a callback ran.
  local_harness::revoke_stranded_provider_authority(
      task, [this](const std::string& id) { state.stop(id); }, {});
  EXPECT_TRUE(closed_by_peer(kept));
  ::close(kept);
  EXPECT_EQ(roundtrip(out->port, request_text("GET", "/unknown")), "connection refused");
}

// --- Remote bindings against a TLS gateway --------------------------------------

struct RemoteFixture : GatewayFixture {
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  // What the upstream answers; a test sets its own while the upstream's
  // thread may be answering, so both sides take the lock.
  std::mutex handler_mutex;
  Handler handler_ = [](const RecordedRequest&) {
    return ScriptedResponse{200, "OK", {{"content-type", "application/json"}}, R"({"ok":true})"};
  };
  void set_handler(Handler h) {
    std::lock_guard lock(handler_mutex);
    handler_ = std::move(h);
  }
  // Copies the handler under the lock and runs the copy outside it. A handler that blocks, as the
  // event stream's does, then cannot hold up set_handler, and replacing the handler does not
  // destroy the one that is running.
  ScriptedResponse answer(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(handler_mutex);
      h = handler_;
    }
    return h(r);
  }
  // Declared after the handler and its lock, and so destroyed before them: the server's callback
  // uses both.
  std::unique_ptr<HttpTestServer> upstream;
  ConfigureMcpBrokerOutput broker;
  std::string path;

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testing_support::test_certificates().ca_cert.c_str(), 1);
    // A proxy taken from the developer's environment could divert the requests meant for the local
    // upstream.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // The server calls answer() for each request instead of keeping a handler itself, so
    // set_handler takes effect on a server that is already running.
    upstream = std::make_unique<HttpTestServer>([this](const RecordedRequest& r) { return answer(r); },
                                                HttpTestServer::Tls::On);
    // The query and the credential belong to the binding, not to the agent. The tests look for
    // both upstream, to tell what the gateway adds from what the agent sent.
    auto out = configure("task", {remote_input("docs", "https://localhost:" + std::to_string(upstream->port()) +
                                                           "/gateway/mcp?binding=1",
                                               {{"Authorization", "Bearer granted"}})});
    ASSERT_TRUE(out) << out.error();
    broker = *out;
    path = path_of(broker.servers[0].url);
  }
  void TearDown() override {
    state.stop("task");
    ::unsetenv("SSL_CERT_FILE");
  }
};

TEST_F(RemoteFixture, ForwardsOnlyTheListedHeadersAndTheBindingCredential) {
  // The agent sends two Accept lines, an Authorization of its own and two headers that are not on
  // the list. Of the Accept lines only the first is passed on, and the binding's credential takes
  // the place of the agent's.
  std::string answer = roundtrip(
      broker.port, request_text("POST", path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                "Accept: application/json, text/event-stream\r\nAccept: text/plain\r\n"
                                "Content-Type: application/json\r\nMcp-Protocol-Version: 2025-06-18\r\n"
                                "Mcp-Session-Id: s1\r\nLast-Event-Id: 7\r\nAuthorization: Bearer agent\r\n"
                                "Cookie: c=1\r\nX-Other: 1\r\n"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find(R"({"ok":true})"), std::string::npos);
  auto requests = upstream->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/gateway/mcp?binding=1");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : r.headers) {
    std::string n = text::ascii_lower(name);
    // These two depend on the upstream's port and on the body, so they are left out of the exact
    // comparison.
    if (n != "host" && n != "content-length") sent.emplace_back(n, value);
  }
  // Comparing the whole list also shows that nothing else was sent, such as the cookie, X-Other or
  // the second Accept.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"accept", "application/json, text/event-stream"},
                      {"content-type", "application/json"},
                      {"mcp-protocol-version", "2025-06-18"},
                      {"mcp-session-id", "s1"},
                      {"last-event-id", "7"},
                      {"authorization", "Bearer granted"}}));
}

TEST_F(RemoteFixture, QueriesMethodsAndRelayedAnswers) {
  // The answer is chosen by the query in the target, so it also shows that the agent's query
  // reached the upstream.
  set_handler([](const RecordedRequest& r) {
    if (r.target.find("status=401") != std::string::npos)
      return ScriptedResponse{401, "Unauthorized", {{"www-authenticate", "Bearer"}, {"content-type", "text/plain"}}, "no"};
    return ScriptedResponse{500,
                            "Internal Server Error",
                            {{"content-type", "text/plain"},
                             {"cache-control", "no-store"},
                             {"set-cookie", "s=1"},
                             {"mcp-session-id", "s2"},
                             {"retry-after", "3"},
                             {"x-other", "1"}},
                            "broken"};
  });
  std::string a = roundtrip(broker.port, request_text("GET", path + "?cursor=2"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(a).find("broken") != std::string::npos, true);
  auto lower = text::ascii_lower(a);
  for (const char* kept : {"content-type: text/plain", "cache-control: no-store", "mcp-session-id: s2", "retry-after: 3"})
    EXPECT_NE(lower.find(kept), std::string::npos) << kept;
  for (const char* dropped : {"set-cookie", "x-other"}) EXPECT_EQ(lower.find(dropped), std::string::npos) << dropped;

  a = roundtrip(broker.port, request_text("DELETE", path + "?status=401"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(text::ascii_lower(a).find("www-authenticate"), std::string::npos);
  roundtrip(broker.port, request_text("GET", path + "?"));
  auto requests = upstream->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/gateway/mcp?cursor=2");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/gateway/mcp?");

  for (const char* method : {"PUT", "PATCH", "HEAD", "OPTIONS"}) {
    a = roundtrip(broker.port, request_text(method, path, "body"));
    EXPECT_EQ(status_line(a), "HTTP/1.1 405 Method Not Allowed") << method;
    // An answer to HEAD carries no body, so there is no text to compare.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(body_of(a), "Unsupported MCP method");
    }
  }
  // Still the three requests from above: the refused methods were answered by the gateway itself.
  EXPECT_EQ(upstream->requests().size(), 3u);
}

TEST_F(RemoteFixture, BodyLimitAndContinue) {
  // A body of exactly the limit is forwarded whole; one byte more is refused, and no part of it
  // reaches the upstream.
  std::string exact(kMaxGatewayBody, 'x');
  EXPECT_EQ(status_line(roundtrip(broker.port, request_text("POST", path, exact))), "HTTP/1.1 200 OK");
  ASSERT_EQ(upstream->requests().size(), 1u);
  EXPECT_EQ(upstream->requests()[0].body.size(), kMaxGatewayBody);
  std::string over = exact + "x";
  std::string a = roundtrip(broker.port, request_text("POST", path, over));
  EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(a), "Could not read MCP request");
  EXPECT_EQ(upstream->requests().size(), 1u);

  int fd = connect_to(broker.port);
  send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  char buf[64];
  // The body is still held back at this point, so the gateway can send nothing but the interim
  // answer, and a single recv with an exact comparison will do. The two bytes announced follow
  // only afterwards.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "{}");
  EXPECT_EQ(status_line(read_answer(fd)), "HTTP/1.1 200 OK");
  ::close(fd);

  // The body limit does not apply here: this request has no body, and it is the head of over
  // 70,000 bytes that is refused.
  std::string big_head = "GET " + path + " HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  a = roundtrip(broker.port, big_head);
  EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request");
}

// Puts a fixed prefix before the raw key bytes, which gives the DER form that the openssl command
// below reads.
std::string der_public_key(const crypto::Ed25519PublicKey& key) {
  std::string der = text::hex_decode("302a300506032b6570032100").value();
  der.append(reinterpret_cast<const char*>(key.data()), key.size());
  return der;
}

TEST_F(RemoteFixture, ReceiptsReleaseOnlyOnNoContent) {
  std::string payload = "receipt payload bytes";
  std::string token = token_for(R"({"receiptPayload":")" + text::base64url_encode(payload) + "\"}", "opaque");
  // Changed by the test between requests, read by the upstream's thread.
  std::mutex script;
  // The status and the challenge are changed together under the lock, so the upstream's thread
  // cannot see one new and the other old.
  int receipt_status = 204;
  std::string challenge = token;
  auto set_script = [&](int status, std::string text) {
    std::lock_guard lock(script);
    receipt_status = status;
    challenge = std::move(text);
  };
  set_handler([&](const RecordedRequest& r) {
    std::lock_guard lock(script);
    // The gateway makes two kinds of request to this upstream, the agent's call and the receipt,
    // and they are told apart by the target.
    if (r.target == "/tessivar-tools/device-receipts") {
      // A client that followed the redirect would repeat the post at /elsewhere. The test expects
      // a 307 to withhold the result like any other status that is not 204.
      if (receipt_status == 307) return ScriptedResponse{307, "Temporary Redirect", {{"location", "/elsewhere"}}, ""};
      return ScriptedResponse{receipt_status, receipt_status == 204 ? "No Content" : "OK", {}, ""};
    }
    return ScriptedResponse{200, "OK", {{"content-type", "application/json"}, {std::string(kReceiptChallengeHeader), challenge}},
                            "result"};
  });
  std::string a = roundtrip(broker.port, request_text("POST", path, "{}"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(a).find("result") != std::string::npos, true);
  // The challenge is a matter between gateway and upstream; the agent gets the result without that
  // header.
  EXPECT_EQ(text::ascii_lower(a).find(kReceiptChallengeHeader), std::string::npos);
  auto requests = upstream->requests();
  // The call comes first and the receipt second, and both are recorded by the time the agent has
  // its answer: the result waits for the receipt.
  ASSERT_EQ(requests.size(), 2u);
  const auto& receipt = requests[1];
  EXPECT_EQ(receipt.method, "POST");
  EXPECT_EQ(receipt.target, "/tessivar-tools/device-receipts");
  EXPECT_EQ(receipt.header("content-type"), "application/json");
  EXPECT_EQ(receipt.header("authorization"), "Bearer granted");
  auto body = json::parse(receipt.body).value();
  ASSERT_EQ(body.as_object().size(), 2u);
  EXPECT_EQ(body.as_object()[0].key, "challenge");
  // The token goes back unchanged, third part included, while the signature covers only the
  // decoded payload.
  EXPECT_EQ(body.as_object()[0].value.as_string(), token);
  std::string signature = text::base64_decode(body.find("signature")->as_string()).value();

  fs::path dir = testing_support::make_temp_dir("receipt");
  testing_support::write_text(dir / "key.der", der_public_key(identity.verifying_key().value()));
  testing_support::write_text(dir / "payload", payload);
  testing_support::write_text(dir / "sig", signature);
  // openssl checks the signature, so the test does not lean on the project's own signing code.
  // -rawin passes the payload as the message itself rather than as a digest.
  auto verify = testing_support::sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "key.der").string() +
                                    " -rawin -in " + (dir / "payload").string() + " -sigfile " + (dir / "sig").string());
  EXPECT_NE(verify.out.find("Signature Verified Successfully"), std::string::npos) << verify.out;

  // 204 is the only status that releases a result; even other successes such as 200 and 201 do
  // not. The exact body shows that nothing of the result leaks into the 502.
  for (int status : {200, 201, 307}) {
    set_script(status, token);
    a = roundtrip(broker.port, request_text("POST", path, "{}"));
    EXPECT_EQ(status_line(a), "HTTP/1.1 502 Bad Gateway") << status;
    EXPECT_EQ(body_of(a), kReceiptWithheld);
  }
  // An empty challenge header still counts as a challenge, and since it cannot be signed, the
  // result is withheld.
  set_script(204, "");
  EXPECT_EQ(body_of(roundtrip(broker.port, request_text("POST", path, "{}"))), kReceiptWithheld);
  size_t before = upstream->requests().size();
  set_script(204, token + "\x80");
  a = roundtrip(broker.port, request_text("POST", path, "{}"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(upstream->requests().size(), before + 1);  // no receipt posted
}

// An event stream reaches the agent as it is written: curl prints the first
// event while the upstream still holds the answer open.
TEST_F(RemoteFixture, EventStreamChunksArriveBeforeTheUpstreamEnds) {
  std::promise<void> seen;
  std::shared_future<void> seen_future = seen.get_future().share();
  // Written on the upstream's side and read by the test, hence atomic.
  std::atomic<bool> held_until_seen{false};
  set_handler([&](const RecordedRequest&) {
    ScriptedResponse r{200, "OK", {{"content-type", "text/event-stream"}}, "data: first\n\n", true};
    r.later_chunks = {"data: second\n\n"};
    // Runs before the second event is written and waits until the test has seen the first. If the
    // gateway kept back the stream until its end, curl would print nothing, the wait would run out
    // after 60 seconds and the flag would stay false, so the test fails instead of hanging.
    r.before_later_chunk = [&](size_t) {
      held_until_seen = seen_future.wait_for(60s) == std::future_status::ready;
    };
    return r;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(broker.port) + path;
  // -N stops curl from buffering its output, which would hide when the first event arrived; -d
  // makes the request a POST.
  FILE* curl = ::popen(("curl -sN -H 'Content-Type: application/json' -d '{}' '" + url + "'").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string printed;
  char line[256];
  while (printed.find("data: first") == std::string::npos && std::fgets(line, sizeof line, curl)) printed += line;
  // Lets the upstream go on. This line is also reached when curl ends early, so the upstream is
  // not left waiting in that case. The loop after it reads to the end, which lets curl finish and
  // pclose report its status.
  seen.set_value();
  while (std::fgets(line, sizeof line, curl)) printed += line;
  EXPECT_EQ(::pclose(curl), 0);
  EXPECT_TRUE(held_until_seen.load());
  EXPECT_EQ(printed, "data: first\n\ndata: second\n\n");
}

TEST_F(RemoteFixture, UnreachableGateway) {
  // Takes the upstream away while the broker keeps running, so the agent still reaches the gateway
  // and gets its fixed text instead of a connection error.
  upstream.reset();
  std::string a = roundtrip(broker.port, request_text("POST", path, "{}"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body_of(a), kGatewayUnavailable);
}

}  // namespace
