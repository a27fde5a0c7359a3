// The desktop HTTP relay: its rules, its text decoding, and the real program
// answering `desktop_http_request` against a recording loopback server.
#include "brokers/http_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "brokers/http_text.hpp"
#include "support/http_test_server.hpp"
#include "support/headless_session.hpp"

namespace http_proxy_test {
namespace {

using testing_support::HeadlessSession;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;

// The bare domains are refused while names below them pass. "eviltessivar.io" shows that the match
// needs a dot before the domain, ".tessivar.io" that something must precede that dot, and
// "LOCALHOST" that the rule itself does not fold case.
TEST(HttpProxy, HostAllowlistTakesOnlyDottedSubdomains) {
  struct Case {
    std::string host;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"localhost", true},          {"127.0.0.1", true},           {"app.tessivar.io", true},
      {"a.b.tessivar.io", true},    {"x.tessivar-preview.app", true}, {"x.tessivar-edge.app", true},
      {"db.tessivar-data.io", true}, {"tessivar.io", false},        {"tessivar-preview.app", false},
      {"tessivar-data.io", false},  {"eviltessivar.io", false},     {"tessivar.io.evil.com", false},
      {".tessivar.io", false},      {"[::1]", false},              {"127.0.0.2", false},
      {"", false},                  {"localhost.", false},         {"LOCALHOST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_proxy::host_allowed(c.host), c.allowed) << c.host;
}

// Both bounds are inclusive: 1000 and 330000 pass, while 999 and 330001 are refused with the value
// in the text. Without a value the limit is 120000 ms.
TEST(HttpProxy, TimeoutRule) {
  EXPECT_EQ(http_proxy::request_timeout_ms(std::nullopt), 120000u);
  EXPECT_EQ(http_proxy::request_timeout_ms(1000), 1000u);
  EXPECT_EQ(http_proxy::request_timeout_ms(330000), 330000u);
  EXPECT_EQ(http_proxy::request_timeout_ms(999).error(), "desktop_http_request: timeout out of range (999ms)");
  EXPECT_EQ(http_proxy::request_timeout_ms(330001).error(), "desktop_http_request: timeout out of range (330001ms)");
}

// A byte-order mark decides the encoding first, then the charset label, and UTF-8 applies when
// neither is usable. Bytes that do not decode become U+FFFD, seen below as EF BF BD.
TEST(HttpProxy, BodiesDecodeTheWayBrowsersDecodeThem) {
  using http_proxy::decode_body_text;
  // The windows-1252 index: 0x80 is the euro sign, 0x81 the C1 control.
  EXPECT_EQ(decode_body_text("\x80\x81\x9f\xe9", "text/plain; charset=iso-8859-1"),
            "\xe2\x82\xac\xc2\x81\xc5\xb8\xc3\xa9");
  EXPECT_EQ(decode_body_text("\xe9", "text/html;charset=\"Latin1\""), "\xc3\xa9");
  EXPECT_EQ(decode_body_text("\xe9", "text/html; charset= latin1"), "\xef\xbf\xbd") << "unparsable: UTF-8";
  EXPECT_EQ(decode_body_text("\xe9", "text/html; charset=no-such"), "\xef\xbf\xbd");
  EXPECT_EQ(decode_body_text("\xe9", std::nullopt), "\xef\xbf\xbd");
  // A byte-order mark wins over the label and is removed.
  EXPECT_EQ(decode_body_text(std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=latin1"), "hi");
  // The explicit length keeps the NUL bytes, at which a plain literal would end. FE FF marks
  // big-endian, so 00 68 00 69 reads as "hi".
  EXPECT_EQ(decode_body_text(std::string("\xfe\xff\0h\0i", 6), std::nullopt), "hi");
  // The three-byte mark selects UTF-8 against a label that says utf-16.
  EXPECT_EQ(decode_body_text("\xef\xbb\xbfok", "text/plain; charset=utf-16"), "ok");
  // 68 00 is "h" in little-endian order; 3D D8 is the high surrogate D83D with nothing after it,
  // so it becomes one U+FFFD.
  EXPECT_EQ(decode_body_text(std::string("h\0\x3d\xd8", 4), "text/plain; charset=utf-16le"), "h\xef\xbf\xbd")
      << "an unpaired surrogate";
  // 82 A0 in Shift_JIS and A4 A2 in EUC-JP are the same character, U+3042, hence the same expected
  // bytes in both lines.
  EXPECT_EQ(decode_body_text("\x82\xa0", "text/plain; charset=shift_jis"), "\xe3\x81\x82");
  EXPECT_EQ(decode_body_text("\xa4\xa2", "text/plain; charset=euc-jp"), "\xe3\x81\x82");
  EXPECT_EQ(decode_body_text("\xc4\xe3", "text/plain; charset=gb2312"), "\xe4\xbd\xa0");
  EXPECT_EQ(decode_body_text("\xf0\xc0", "text/plain; charset=koi8-r"), "\xd0\x9f\xd1\x8e");
  // This label selects the replacement decoder, which yields a single U+FFFD for the whole body,
  // not one for each of its eight bytes.
  EXPECT_EQ(decode_body_text("anything", "text/plain; charset=iso-2022-kr"), "\xef\xbf\xbd");
  // Here 0x80 maps into the private use area, to U+F780.
  EXPECT_EQ(decode_body_text("\x80", "text/plain; charset=x-user-defined"), "\xef\x9e\x80");

  // Surrounding blanks and letter case in a label do not matter, and the answer is the encoding's
  // own name, so latin1 labels come back as windows-1252.
  EXPECT_EQ(http_proxy::encoding_for_label(" ISO-8859-1\t"), "windows-1252");
  // A plain "utf-16" label means little-endian.
  EXPECT_EQ(http_proxy::encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_FALSE(http_proxy::encoding_for_label("utf-32"));
  // The quoted value is unescaped: the header holds a\"b and the charset comes out as a"b.
  EXPECT_EQ(http_proxy::media_type_charset("text/plain; format=flowed; charset=\"a\\\"b\""), "a\"b");
  // "text" without a subtype is no media type, so its well-formed charset parameter is ignored.
  EXPECT_FALSE(http_proxy::media_type_charset("text; charset=utf-8"));

}

// --- Through the real program ------------------------------------------------

json::Value args(const std::string& url, const std::string& method = "GET", json::Value headers = json::Value::object()) {
  // Headers are put in even when empty, because the command refuses a call that lacks the key.
  return json::obj({{"url", url}, {"method", method}, {"headers", std::move(headers)}});
}

// Works on its own copy, so calls can be nested to add several members and the object passed in
// stays reusable.
json::Value with(json::Value v, std::string_view key, json::Value value) {
  v.set(key, std::move(value));
  return v;
}

// The "ok" value, or the error text as "error: ...".
std::string error_of(const json::Value& answer) {
  // The whole value is dumped, so the expected texts below also pin the member order status, body,
  // contentType.
  if (const json::Value* ok = answer.find("ok")) return ok->dump();
  if (const json::Value* e = answer.find("error"); e && e->is_string()) return "error: " + e->as_string();
  return "<no answer>";
}

// The order is URL, host, scheme, timeout, method, body. Several cases carry two faults to prove
// it: the mailto address has a timeout of 5 yet is refused for its empty host, and OPTIONS with
// 999 ms is refused for the timeout.
TEST(HttpProxyCommand, RefusalsComeInCheckOrder) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedResponse{.body = "ok"}; });
  // The loopback origin passes the host and scheme rules, which lets the later checks be reached.
  std::string local = server.origin() + "/";
  HeadlessSession s;
  struct Case {
    json::Value args;
    std::string answer;
  };
  std::vector<Case> cases = {
      {args("not a url"), "error: invalid url: relative URL without a base"},
      {with(args("mailto:someone"), "timeoutMs", 5), "error: desktop_http_request: host not allowed ()"},
      {args("https://tessivar.io/"), "error: desktop_http_request: host not allowed (tessivar.io)"},
      {args("https://[::1]/"), "error: desktop_http_request: host not allowed ([::1])"},
      {args("https://127.0.0.2/"), "error: desktop_http_request: host not allowed (127.0.0.2)"},
      {args("ftp://localhost/", "options"), "error: desktop_http_request: only https (or local http) allowed"},
      {args("http://app.tessivar.io/"), "error: desktop_http_request: only https (or local http) allowed"},
      {with(args(local, "options"), "timeoutMs", 999), "error: desktop_http_request: timeout out of range (999ms)"},
      {with(args(local), "timeoutMs", 330001), "error: desktop_http_request: timeout out of range (330001ms)"},
      {args(local, "options"), "error: desktop_http_request: method not allowed (OPTIONS)"},
      {with(args(local, "post"), "bodyBase64", "!!"), "error: desktop_http_request: bodyBase64: Invalid byte 33, offset 0."},
      {with(args(local), "timeoutMs", 1000), R"({"status":200,"body":"ok","contentType":null})"},
      {with(args(local), "timeoutMs", 330000), R"({"status":200,"body":"ok","contentType":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(s.call("desktop_http_request", c.args)), c.answer) << c.args.dump();
  // The IPC layer refuses missing or mistyped arguments.
  auto missing = error_of(s.call("desktop_http_request", json::obj({{"url", local}, {"method", "GET"}})));
  EXPECT_NE(missing.find("missing required key headers"), std::string::npos) << missing;
  // Minus one must be refused with a text that names the argument; the rest of the wording is left
  // open.
  auto mistyped = error_of(s.call("desktop_http_request", with(args(local), "timeoutMs", -1)));
  EXPECT_NE(mistyped.find("timeoutMs"), std::string::npos) << mistyped;
}

// Five calls are made first and their answers compared; then the requests the server recorded show
// what was really sent.
TEST(HttpProxyCommand, MethodsBodiesAndHeadersAsSent) {
  HttpTestServer server([](const RecordedRequest& r) {
    // The body echoes the method as it arrived, which makes a change of letter case visible in the
    // answer.
    return ScriptedResponse{.status = r.target == "/missing" ? 404 : 200,
                            .reason = "X",
                            .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                            .body = "got " + r.method};
  });
  std::string local = server.origin();
  HeadlessSession s;
  // The first three must not reach the server as given: it should see the client's own Host, the
  // real body length and no Connection header. The last two must pass through unchanged.
  auto headers = json::obj({{"Host", "evil"}, {"CONNECTION", "close"}, {"Content-Length", "99"},
                            {"X-Custom", "v1"}, {"authorization", "Bearer t"}});
  // The method holds U+017F, the long s, whose Unicode upper case is "S", so it is accepted as
  // POST. With both bodies given, bodyBase64 wins: "aGk=" is "hi", which is why the length sent is
  // 2 and neither 1 nor 99.
  EXPECT_EQ(error_of(s.call("desktop_http_request",
                            with(with(args(local + "/both", "po\xc5\xbft", headers), "body", "x"), "bodyBase64", "aGk="))),
            R"({"status":200,"body":"got POST","contentType":"text/plain; charset=utf-8"})");
  EXPECT_EQ(error_of(s.call("desktop_http_request", with(args(local + "/text", "Put"), "body", "plain"))),
            R"({"status":200,"body":"got PUT","contentType":"text/plain; charset=utf-8"})");
  // The same "!!" that fails a POST is harmless here, since a GET sends no body and the text is
  // not decoded.
  EXPECT_EQ(error_of(s.call("desktop_http_request", with(args(local + "/get"), "bodyBase64", "!!"))),
            R"({"status":200,"body":"got GET","contentType":"text/plain; charset=utf-8"})");
  // An HTTP error status is an ordinary answer under "ok"; only failures of the relay itself
  // become errors.
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(local + "/missing", "DELETE"))),
            R"({"status":404,"body":"got DELETE","contentType":"text/plain; charset=utf-8"})");
  // A HEAD answer carries no body, so the scripted "got HEAD" does not appear although the content
  // type does.
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(local + "/head", "head"))),
            R"({"status":200,"body":"","contentType":"text/plain; charset=utf-8"})");

  auto reqs = server.requests();
  // The indexes below need all five requests, so the test stops here if one is absent.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "hi");
  EXPECT_EQ(reqs[0].header("x-custom"), "v1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port())) << "the client's own Host";
  EXPECT_EQ(reqs[0].header("content-length"), "2");
  EXPECT_FALSE(reqs[0].header("connection"));
  EXPECT_EQ(reqs[1].body, "plain");
  EXPECT_EQ(reqs[2].body, "");
  // A request without a body carries no length header at all, not a length of 0.
  EXPECT_FALSE(reqs[2].header("content-length"));
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[4].method, "HEAD");
  // Every call went over the one kept-alive connection.
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);
}

TEST(HttpProxyCommand, ResponseTextAndContentType) {
  HttpTestServer server([](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/latin1") {
      resp.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
      // As windows-1252 these four bytes become U+20AC, the controls U+0081 and U+009D, and
      // U+00E9.
      resp.body = "\x80\x81\x9d\xe9";
    } else if (r.target == "/utf16") {
      resp.headers = {{"Content-Type", "text/plain"}};
      // The header names no charset, so the FF FE mark alone makes this UTF-16: 68 00 E9 00 reads
      // as U+0068 U+00E9.
      resp.body = std::string("\xff\xfeh\0\xe9\0", 6);
    } else if (r.target == "/raw") {
      // The byte E9 in the header value is not ASCII: the content type is then reported as null
      // while the call still succeeds. The body's FF is not valid UTF-8 and becomes U+FFFD.
      resp.headers = {{"Content-Type", "text/plain; name=\xe9"}};
      resp.body = "\xff";
    } else {
      // With no header the content type is null and the body is read as UTF-8.
      resp.body = "caf\xc3\xa9";
    }
    return resp;
  });
  HeadlessSession s;
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(server.origin() + "/latin1"))),
            "{\"status\":200,\"body\":\"\xe2\x82\xac\xc2\x81\xc2\x9d\xc3\xa9\","
            "\"contentType\":\"text/plain; charset=iso-8859-1\"}");
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(server.origin() + "/utf16"))),
            "{\"status\":200,\"body\":\"h\xc3\xa9\",\"contentType\":\"text/plain\"}");
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(server.origin() + "/raw"))),
            "{\"status\":200,\"body\":\"\xef\xbf\xbd\",\"contentType\":null}");
  EXPECT_EQ(error_of(s.call("desktop_http_request", args(server.origin() + "/plain"))),
            "{\"status\":200,\"body\":\"caf\xc3\xa9\",\"contentType\":null}");
}

// The first URL is an allowed local one each time, so a refusal can only come from checking the
// Location target by the same host and scheme rules.
TEST(HttpProxyCommand, RedirectsAreCheckedAtEveryHop) {
  // Set once the server runs; its thread reads it when a request comes.
  std::atomic<HttpTestServer*> self{nullptr};
  HttpTestServer server([&self](const RecordedRequest& r) {
    ScriptedResponse resp;
    std::string port = std::to_string(self.load()->port());
    auto redirect = [&](int status, std::string location) {
      resp.status = status;
      resp.reason = "Moved";
      resp.headers = {{"Location", std::move(location)}};
    };
    if (r.target == "/away") redirect(302, "http://127.0.0.2:" + port + "/");
    else if (r.target == "/ftp") redirect(301, "ftp://localhost/");
    else if (r.target == "/to-ip") redirect(307, "http://127.0.0.1:" + port + "/end");
    else if (r.target == "/see-other") redirect(303, "/end");
    else if (r.target == "/keep") redirect(308, "../end");
    else if (r.target.starts_with("/hop/")) {
      // "/hop/" is five characters long, so the rest is the number of redirects left: /hop/2 leads
      // to /hop/1, then to /hop/0, which answers.
      int n = std::stoi(r.target.substr(5));
      if (n > 0) redirect(302, "/hop/" + std::to_string(n - 1));
      else resp.body = "landed";
    } else {
      // Echoing method and body shows what survived a redirect; "GET " with nothing after the
      // blank means the body was dropped.
      resp.body = r.method + " " + r.body;
    }
    return resp;
  });
  // Must come before the first call, because the handler uses the pointer without testing it.
  self = &server;
  std::string port = std::to_string(server.port());
  HeadlessSession s;
  auto call = [&](std::string url, std::string method = "GET", json::Value headers = json::Value::object(),
                  std::optional<std::string> body = std::nullopt) {
    auto a = args(url, method, std::move(headers));
    if (body) a.set("body", *body);
    return error_of(s.call("desktop_http_request", a));
  };
  EXPECT_EQ(call(server.origin() + "/away"), "error: desktop_http_request: host not allowed (127.0.0.2)");
  EXPECT_EQ(call(server.origin() + "/ftp"), "error: desktop_http_request: only https (or local http) allowed");
  // Ten redirects are followed, which takes eleven requests; /hop/11 needs one more and fails.
  EXPECT_EQ(call(server.origin() + "/hop/10"), R"({"status":200,"body":"landed","contentType":null})");
  EXPECT_EQ(call(server.origin() + "/hop/11"), "error: desktop_http_request upstream: too many redirects");

  // A new host loses the credentials; the same host keeps them.
  size_t before = server.requests().size();
  auto creds = json::obj({{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}});
  EXPECT_EQ(call("http://localhost:" + port + "/to-ip", "GET", creds),
            R"({"status":200,"body":"GET ","contentType":null})");
  // A 303 turns the POST into a GET without its body. The relative Location stays on the same
  // host, so the credentials are kept.
  EXPECT_EQ(call(server.origin() + "/see-other", "POST", creds, "data"),
            R"({"status":200,"body":"GET ","contentType":null})");
  // A 308 repeats the method and the body. "../end" seen from /keep cannot climb above the root
  // and resolves to /end.
  EXPECT_EQ(call(server.origin() + "/keep", "PATCH", creds, "data"),
            R"({"status":200,"body":"PATCH data","contentType":null})");
  auto reqs = server.requests();
  // Three calls with one redirect each make six requests, so the odd offsets from "before" are the
  // ones sent after a redirect.
  ASSERT_EQ(reqs.size(), before + 6);
  EXPECT_EQ(reqs[before].header("authorization"), "Bearer t");
  EXPECT_FALSE(reqs[before + 1].header("authorization"));
  EXPECT_FALSE(reqs[before + 1].header("cookie"));
  EXPECT_EQ(reqs[before + 1].header("x-keep"), "k");
  EXPECT_EQ(reqs[before + 3].method, "GET");
  EXPECT_EQ(reqs[before + 3].header("authorization"), "Bearer t");
  EXPECT_EQ(reqs[before + 5].target, "/end");
  EXPECT_EQ(reqs[before + 5].header("authorization"), "Bearer t");
}

TEST(HttpProxyCommand, TimeLimitCoversTheWholeCall) {
  HttpTestServer server([](const RecordedRequest&) {
    // The delay of 4000 ms outlasts the 1000 ms given below, which is the shortest limit the range
    // check lets through.
    return ScriptedResponse{.body = "late", .delay = std::chrono::milliseconds(4000)};
  });
  HeadlessSession s;
  auto answer = error_of(s.call("desktop_http_request", with(args(server.origin() + "/"), "timeoutMs", 1000)));
  // Only the prefix is pinned: running out of time counts as an upstream failure, not as a
  // refusal.
  EXPECT_TRUE(answer.starts_with("error: desktop_http_request upstream: ")) << answer;
}

}  // namespace
}  // namespace http_proxy_test
