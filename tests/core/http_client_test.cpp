// The HTTP client against real loopback servers, plain and over TLS.
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // The old value is copied at once, since the pointer from `getenv` may no longer hold it after
  // `setenv`.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable is removed again rather than left empty, because the two can mean different
  // things to the code that reads it.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive this object, which the string literals used here
  // do.
  const char* name_;
  // Empty when the variable did not exist, which is distinct from a variable set to "".
  std::optional<std::string> old_;
};

// The 60 second limit applies where the options name none, so an exchange that hangs ends as an
// error instead of stalling the run. A request can still carry a shorter limit of its own.
http::Client client(http::ClientOptions options = {}) {
  if (!options.timeout) options.timeout = 60s;
  auto c = http::Client::create(std::move(options));
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClient, StatusTextsUseTheStandardReasonPhrase) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(302), "302 Found");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  // A code without a known phrase keeps its number and gets a fixed placeholder, so the text is
  // never just a bare number.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(0), "0 <unknown status code>");
}

TEST(HttpClient, GetAndPutCarryHeadersAndBodiesExactly) {
  HttpTestServer server([](const RecordedRequest& r) {
    ScriptedResponse resp;
    resp.status = r.method == "PUT" ? 201 : 200;
    // A phrase no standard knows: `status_text()` below still gives "200 OK", which shows it is
    // derived from the code and not taken from the wire.
    resp.reason = "Whatever";
    // Sending the request's own header back lets one look at the response prove that it travelled
    // both ways.
    resp.headers = {{"Content-Type", "text/plain"}, {"X-Echo", r.header("authorization").value_or("")}};
    resp.body = "answer to " + r.method;
    return resp;
  });
  auto c = client();
  auto get = c.send({.method = "GET",
                     .url = server.origin() + "/a?b=1",
                     .headers = {{"Authorization", "Bearer secret"}, {"X-Empty", ""}}});
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->status_text(), "200 OK");
  EXPECT_EQ(get->body, "answer to GET");
  EXPECT_EQ(get->header("content-type"), "text/plain");
  EXPECT_EQ(get->header("x-echo"), "Bearer secret");
  // "answer to " is 10 bytes and "GET" is 3, hence 13.
  EXPECT_EQ(get->content_length(), 13u);

  // At 200000 bytes a truncated body shows up twice, in the recorded bytes and in the content
  // length the server was given.
  std::string big(200000, 'x');
  auto put = c.send({.method = "PUT",
                     .url = server.origin() + "/upload",
                     .headers = {{"Content-Type", "application/octet-stream"}, {"X-Sig", "abc"}},
                     .body = big});
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->status, 201);

  auto post = c.send({.method = "POST", .url = server.origin() + "/p", .body = "x=1"});
  ASSERT_TRUE(post) << post.error().message;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a?b=1");
  // An empty value must still go out as a header: a dropped one would be an empty optional, which
  // does not equal "".
  EXPECT_EQ(reqs[0].header("x-empty"), "");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, big);
  EXPECT_EQ(reqs[1].header("content-length"), "200000");
  EXPECT_EQ(reqs[1].header("x-sig"), "abc");
  EXPECT_FALSE(reqs[1].header("expect")) << "no 100-continue round trip";
  // A body without a content type gets none added behind the caller's back.
  EXPECT_EQ(reqs[2].body, "x=1");
  EXPECT_FALSE(reqs[2].header("content-type"));
}

TEST(HttpClient, HeadersThatCouldSmuggleAreRefusedBeforeSending) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedResponse{}; });
  auto c = client();
  // In order: a line break that would begin a second header, a space in a name, an empty name, and
  // a NUL byte. The last needs its explicit length of 3, or the string would end after "a".
  for (auto headers : std::vector<std::vector<http::Header>>{{{"X-A", "1\r\nX-B: 2"}},
                                                              {{"Bad Name", "1"}},
                                                              {{"", "1"}},
                                                              {{"X-A", std::string("a\0b", 3)}}}) {
    auto r = c.send({.url = server.origin() + "/", .headers = headers});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::InvalidRequest);
  }
  auto r = c.send({.method = "GE T", .url = server.origin() + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid HTTP method");
  // Four header lists and one method were refused, and the server saw none of them, so the check
  // comes before any request is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreAnsweredUnlessFollowingWasAsked) {
  HttpTestServer server([](const RecordedRequest& r) {
    ScriptedResponse resp;
    // `/from` points to `/to`, which lands in the last branch and answers in chunks, so following
    // the redirect also covers a body of unannounced length.
    if (r.target == "/from") {
      resp.status = 302;
      resp.reason = "Found";
      resp.headers = {{"Location", "/to"}};
      resp.body = "moved";
    } else if (r.target == "/missing") {
      resp.status = 404;
      resp.reason = "Not Found";
      resp.body = "nope";
    } else {
      resp.body = "final body";
      resp.chunked = true;
    }
    return resp;
  });
  // With default options a 302 is an ordinary answer: its location and body reach the caller, and
  // `/to` is not fetched.
  auto plain = client().send({.url = server.origin() + "/from"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status_text(), "302 Found");
  EXPECT_EQ(plain->header("location"), "/to");
  EXPECT_EQ(plain->body, "moved");

  auto following = client({.follow_redirects = true});
  auto dest = testing_support::make_temp_dir("dl") / "file.part";
  std::string seen;
  // Each chunk goes to this callback as well as to the file. An empty status means carry on; an
  // error ends the transfer.
  auto head = following.download({.url = server.origin() + "/from"}, dest, [&](std::string_view chunk) -> Status {
    seen += chunk;
    return {};
  });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  // The head reports the address that finally answered, not the one asked for. The redirect's own
  // body, "moved", reaches neither the callback nor the file.
  EXPECT_EQ(head->url, server.origin() + "/to");
  EXPECT_EQ(seen, "final body");
  EXPECT_EQ(testing_support::read_text(dest), "final body");
  // Readable and writable by the owner alone.
  EXPECT_EQ(testing_support::file_mode(dest), 0600u);

  // Another status answers its head and leaves no file.
  auto missing = testing_support::make_temp_dir("dl") / "missing.part";
  auto refused = following.download({.url = server.origin() + "/missing"}, missing);
  // A 404 is still a completed exchange, so the result holds a head; callers have to look at the
  // status themselves.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_text(), "404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A chunk refused by the caller stops the download and removes the file.
  auto stopped = following.download({.url = server.origin() + "/to"}, dest,
                                    [](std::string_view) -> Status { return fail("digest mismatch"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::Stopped);
  EXPECT_EQ(stopped.error().message, "digest mismatch");
  // `dest` still held the file from the first download, so a stopped transfer does not leave that
  // older content behind either.
  EXPECT_FALSE(std::filesystem::exists(dest));

  // Too many hops.
  HttpTestServer loop([](const RecordedRequest&) {
    return ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/again"}}};
  });
  auto looping = client({.follow_redirects = true, .max_redirects = 3}).send({.url = loop.origin() + "/"});
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, http::ErrorKind::TooManyRedirects);
  // The first request plus three followed redirects make four; the fourth 302 exceeds the limit
  // and is not followed.
  EXPECT_EQ(loop.requests().size(), 4u);
}

TEST(HttpClient, BodyCapIsCheckedUpFrontAndPerChunk) {
  HttpTestServer server([](const RecordedRequest& r) {
    ScriptedResponse resp;
    resp.body = std::string(1000, 'b');
    // One target announces its length and the other does not, so the cap of 999 must work both
    // from the header and by counting what arrives. The body is 1000 bytes, one too many.
    resp.chunked = r.target == "/chunked";
    return resp;
  });
  auto c = client();
  for (std::string target : {"/announced", "/chunked"}) {
    bool chunk_seen = false;
    auto r = c.stream({.url = server.origin() + target, .max_body = 999}, {}, [&](std::string_view) -> Status {
      chunk_seen = true;
      return {};
    });
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind, http::ErrorKind::TooLarge) << target;
    EXPECT_EQ(r.error().message, "response body is larger than 999 bytes");
    // The head had already arrived when the cap was hit, and the error says so; compare the
    // timeout test, where it had not.
    EXPECT_TRUE(r.error().head_received);
    // Even without an announced length, the data that would cross the cap is withheld from the
    // callback.
    EXPECT_FALSE(chunk_seen) << target;
  }
  // The cap is inclusive: 1000 bytes fit a limit of 1000.
  auto exact = c.send({.url = server.origin() + "/chunked", .max_body = 1000});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(HttpClient, HeadArrivesBeforeTheBodyAndCanStopIt) {
  HttpTestServer server([](const RecordedRequest&) {
    return ScriptedResponse{.headers = {{"X-Challenge", "c1"}}, .body = "withheld"};
  });
  std::string order;
  auto r = client().stream(
      {.url = server.origin() + "/"},
      [&](const http::Head& head) -> Status {
        order += "head;";
        // Failing here ends the exchange with this message before any body data is handed over, so
        // a caller can judge the headers first.
        if (head.header("x-challenge")) return fail("receipt failed");
        return {};
      },
      [&](std::string_view) -> Status {
        order += "chunk;";
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "receipt failed");
  // No "chunk;" follows, although the server did send a body.
  EXPECT_EQ(order, "head;");
}

TEST(HttpClient, TimeLimitsAndDeadPeersAreErrors) {
  HttpTestServer slow([](const RecordedRequest&) { return ScriptedResponse{.body = "late", .delay = 3s}; });
  // The request's 200 ms outranks the client's 60 seconds, and the server waits 3 seconds, so the
  // limit passes before even a head arrives.
  auto r = client().send({.url = slow.origin() + "/", .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
  EXPECT_FALSE(r.error().head_received);

  uint16_t dead_port = 0;
  {
    HttpTestServer gone([](const RecordedRequest&) { return ScriptedResponse{}; });
    // The port comes from a server that is gone when this block closes, so the connection below
    // should find nobody listening.
    dead_port = gone.port();
  }
  auto refused = client().send({.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Transport);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(HttpClient, TlsPeersAreVerifiedAgainstTheConfiguredTrust) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedResponse{.body = "secure"}; },
                        HttpTestServer::Tls::On);
  const auto& certs = testing_support::test_certificates();
  {
    // The system store does not know the test authority.
    ScopedEnv dir("SSL_CERT_DIR", testing_support::make_temp_dir("empty-certs").string());
    auto r = client().send({.url = server.origin() + "/"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Transport);
  }
  // Set before the clients below are created, so each of them is built with the test authority in
  // place.
  ScopedEnv file("SSL_CERT_FILE", certs.ca_cert.string());
  // The same server is reached under two spellings of its host, and the certificate has to be
  // accepted for both.
  for (std::string origin : {server.origin(), "https://localhost:" + std::to_string(server.port())}) {
    auto r = client().send({.url = origin + "/"});
    ASSERT_TRUE(r) << origin << ": " << r.error().message;
    EXPECT_EQ(r->body, "secure");
  }
}

TEST(HttpClient, APoolKeepsOneConnectionAcrossCalls) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedResponse{.body = "k"}; });
  auto pool = http::ConnectionPool::create();
  ASSERT_TRUE(pool);
  // The pool is handed in through the options, so it is the pool and not the client that decides
  // whether connections are reused.
  auto pooled = client({.tcp_keepalive = 60s, .pool = *pool});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pooled.send({.url = server.origin() + "/"}));
  EXPECT_EQ(server.connections(), 1);

  // Without a pool, every request has its own connection.
  auto single = client();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(single.send({.url = server.origin() + "/"}));
  // The count runs on from above: one pooled connection plus two separate ones.
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, EnvironmentProxiesCarryTheRequest) {
  HttpTestServer proxy([](const RecordedRequest&) { return ScriptedResponse{.body = "via proxy"}; });
  ScopedEnv env("http_proxy", proxy.origin());
  // Overrides any exemption list already in the environment that might send the request past the
  // proxy.
  ScopedEnv no("no_proxy", "");
  // Names under `.invalid` are reserved and do not resolve, so an answer can only have come
  // through the proxy.
  auto r = client().send({.url = "http://upstream.invalid/path"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is given the whole URL as its target, where a server contacted directly gets just the
  // path, as with "/a?b=1" above.
  EXPECT_EQ(proxy.requests()[0].target, "http://upstream.invalid/path");
}

}  // namespace
