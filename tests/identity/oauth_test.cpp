/*
 * Runs real sign-in flows over loopback sockets and checks the address handed to the opener, the
 * page sent back and the result. A Flow runs oauth_start on its own thread with a TestOpener in
 * place of the browser; the test digs the listener's port out of the recorded address, sends a
 * callback with curl or a raw socket, and collects the answer with get(). Flows that share an
 * OAuthManager meet in its pending cancel handle, which appears after the opener returns, so a
 * test that cancels a flow or starts another beside it first waits with wait_pending.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/os.hpp"
#include "identity/oauth.hpp"
#include "support/test_support.hpp"

namespace oauth {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// OAuthResult; elsewhere a failed comparison would not print the JSON.
void PrintTo(const OAuthResult& r, std::ostream* os) { *os << to_json(r).dump(); }
}  // namespace oauth

namespace {

using namespace std::chrono_literals;
using oauth::OAuthManager;
using oauth::OAuthResult;

// The browser stand-in: remembers the addresses it was asked to open.
class TestOpener {
 public:
  // The returned function captures this, so the TestOpener must outlive the flow that calls it,
  // usually from another thread. A refused address is not recorded.
  oauth::Opener opener() {
    return [this](const std::string& url) -> Status {
      std::lock_guard l(m_);
      if (refuse_) return fail("opener refused");
      urls_.push_back(url);
      cv_.notify_all();
      return {};
    };
  }
  // The n-th opened address (0-based), waiting generously for it.
  std::string wait_url(size_t n) {
    std::unique_lock l(m_);
    cv_.wait_for(l, 60s, [&] { return urls_.size() > n; });
    // Checked again because the wait may have run out; the empty string then makes callback_port
    // answer 0.
    return urls_.size() > n ? urls_[n] : std::string();
  }
  // Written without the lock, so call it before the opener is handed to a flow.
  void refuse() { refuse_ = true; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  bool refuse_ = false;
};

// Reads the port from the percent-encoded redirect_to parameter. For
// "...127.0.0.1%3A40123%2Fcallback" stoi stops at the '%' after the digits and gives 40123. An
// address without the marker gives 0.
uint16_t callback_port(const std::string& url) {
  const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
  auto at = url.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(url.substr(at + marker.size())));
}

// Member order matters: result is destroyed first, and the destructor of a future from std::async
// blocks until its task ends, so the opener and the counter are still alive while the thread uses
// them. The manager is held by reference and must outlive the Flow.
struct Flow {
  OAuthManager& manager;
  TestOpener opener;
  // Atomic because the focus callback counts on the flow's thread while the test reads it on its
  // own.
  std::atomic<int> focused{0};
  std::future<Result<OAuthResult>> result;
  // The default timeout is longer than the 120 seconds get() waits, so a flow that hangs shows up
  // as a test failure and not as an "OAuth timeout" result.
  Flow(OAuthManager& m, std::string url, std::chrono::milliseconds timeout = 300s) : manager(m) {
    result = std::async(std::launch::async, [this, url, timeout] {
      return oauth::oauth_start(manager, url, opener.opener(), [this] { ++focused; }, oauth::FlowOptions{timeout});
    });
  }
  // Blocks until the flow has called its opener.
  uint16_t port() { return callback_port(opener.wait_url(0)); }
  // The flow's answer; a command error or a flow that does not end is a
  // test failure (answered as an error result naming it).
  OAuthResult get() {
    // Call get() once per Flow: reading the future below leaves it without a value to give again.
    if (result.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return OAuthResult{false, std::nullopt, "<did not end>"};
    }
    auto r = result.get();
    if (!r) {
      ADD_FAILURE() << "the command failed: " << r.error();
      return OAuthResult{false, std::nullopt, "<" + r.error() + ">"};
    }
    return *r;
  }
};

// Waits until a flow has put its cancel handle into the manager (it does so
// right after the opener returns).
bool wait_pending(OAuthManager& manager) {
  // 6000 rounds of 10 ms give up after about a minute. The inner block drops the manager's lock
  // before each sleep, so the flow can get in to install its handle.
  for (int i = 0; i < 6000; ++i) {
    {
      auto pending = manager.pending().lock();
      if (pending && **pending) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Answers an empty descriptor when nobody listens, which the tests also use to show that a
// listener is gone.
core::UniqueFd connect_to(uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return core::UniqueFd();
  return fd;
}

// Sends the pieces (closing the sending side when asked) and reads the
// answer to its end.
std::string exchange(uint16_t port, const std::vector<std::string>& pieces, bool close_send = false) {
  auto fd = connect_to(port);
  if (!fd) return "connect failed";
  for (const auto& p : pieces) {
    core::write_all(fd.get(), p.data(), p.size());
    // The pause makes it likely that the listener reads the pieces separately instead of as one
    // joined request.
    std::this_thread::sleep_for(20ms);
  }
  if (close_send) ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    // Reading ends when the flow closes the connection; a minute of silence ends it too, with
    // whatever has arrived so far.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string body_of(const std::string& response) {
  // The first blank line ends the headers; its four bytes are skipped. A response without one has
  // an empty body.
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

const std::string kSuccessPage =
    oauth::callback_page("Authentication Successful", "You can close this window and return to Tessivar.");

TEST(OAuth, PageTextAndEscaping) {
  // The empty page fixes the size of the template: 447 bytes. The success title (25) and message
  // (49) bring it to 521, and "Authentication Failed" (21) with "access_denied" (13) to 481. The
  // Content-Length checks further down rely on these sums.
  EXPECT_EQ(oauth::callback_page("", "").size(), 447u);
  EXPECT_EQ(kSuccessPage.size(), 521u);
  EXPECT_EQ(oauth::callback_page("Authentication Failed", "access_denied").size(), 481u);
  EXPECT_EQ(kSuccessPage.find('\r'), std::string::npos);
  EXPECT_EQ(kSuccessPage.back(), '>');
  EXPECT_NE(kSuccessPage.find("\n             display: flex;"), std::string::npos);
  // An entity already in the text is escaped again, "&amp;" to "&amp;amp;", so the browser shows
  // what was passed in and does not interpret it.
  EXPECT_EQ(oauth::html_escape("<a href=\"x\">'&amp;'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;amp;&#x27;&lt;/a&gt;");
  EXPECT_EQ(oauth::to_json(OAuthResult{false, std::nullopt, "e"}).dump(),
            R"({"success":false,"code":null,"error":"e"})");
}

TEST(OAuth, CurlCallbackWithACodeSucceeds) {
  OAuthManager manager;
  // The address is normalised before it is opened: scheme and host in lower case, the default port
  // 443 dropped. redirect_to goes after the existing query and before the fragment.
  Flow flow(manager, "HTTPS://Auth.Example.COM:443/authorize?x=1&state=xyz#frag");
  uint16_t port = flow.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(flow.opener.wait_url(0), "https://auth.example.com/authorize?x=1&state=xyz&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
                                         std::to_string(port) + "%2Fcallback#frag");
  // The single quotes keep the shell from taking '&' as its own operator, and -i prints the
  // headers that are checked below.
  auto curl = testing_support::sh("curl -s -i --max-time 60 'http://127.0.0.1:" + std::to_string(port) +
                                  "/callback?code=abc&state=xyz'");
  EXPECT_EQ(curl.code, 0);
  EXPECT_TRUE(curl.out.starts_with("HTTP/1.1 200 OK\r\n")) << curl.out;
  EXPECT_NE(curl.out.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(curl.out.find("Content-Length: 521\r\n"), std::string::npos);
  EXPECT_NE(curl.out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(curl.out), kSuccessPage);
  EXPECT_EQ(flow.get(), (OAuthResult{true, "abc", std::nullopt}));
  EXPECT_EQ(flow.focused, 1);
  // get() has returned, so the flow is over and its handle must be gone from the manager.
  auto pending = manager.pending().lock();
  EXPECT_FALSE(**pending) << "the flow removed its own handle";
}

TEST(OAuth, CurlCallbackWithAnErrorAnswersTheErrorPage) {
  OAuthManager manager;
  Flow flow(manager, "https://auth.example.com/authorize");
  uint16_t port = flow.port();
  auto curl = testing_support::sh("curl -s -i --max-time 60 'http://127.0.0.1:" + std::to_string(port) +
                                  "/callback?error=access_denied'");
  EXPECT_NE(curl.out.find("Content-Length: 481\r\n"), std::string::npos) << curl.out;
  EXPECT_EQ(body_of(curl.out), oauth::callback_page("Authentication Failed", "access_denied"));
  EXPECT_EQ(flow.get(), (OAuthResult{false, std::nullopt, "access_denied"}));
}

TEST(OAuth, CallbackRequestsAreReadAsTheBrowserSendsThem) {
  // One raw request and what must come of it: the result for the caller and the page for the
  // browser are checked separately, because they can differ.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_send;
    OAuthResult expected;
    std::string page_message;  // empty: the success page
  };
  // The code comes before 9000 bytes of padding, so the end of the headers lies far behind it.
  const std::string big = "GET /callback?code=first&pad=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n";
  // An error outranks a code, and the first of two codes wins. An empty code still counts as a
  // success, while a request with neither value gives an unsuccessful result without an error
  // text, yet the browser sees the success page. Decoding turns '+' into a space and %E2%9C%93
  // into U+2713. In the port case 99999 is above the highest port, 65535, and the code behind it
  // is not picked up.
  const Case cases[] = {
      {"code and error", {"GET /callback?code=c&error=bad HTTP/1.1\r\n\r\n"}, false, {false, std::nullopt, "bad"}, "bad"},
      {"neither", {"GET /callback?x=1 HTTP/1.1\r\n\r\n"}, false, {false, std::nullopt, std::nullopt}, ""},
      {"closed without a word", {}, true, {false, std::nullopt, std::nullopt}, ""},
      {"empty code", {"GET /callback?code= HTTP/1.1\r\n\r\n"}, false, {true, "", std::nullopt}, ""},
      {"decoding", {"GET /cb?code=a+b%2Fc%E2%9C%93&code=second HTTP/1.1\r\n\r\n"}, false,
       {true, "a b/c\u2713", std::nullopt}, ""},
      {"any path", {"GET /elsewhere/deep?code=p HTTP/1.1\r\n\r\n"}, false, {true, "p", std::nullopt}, ""},
      {"markup in the error", {"GET /?error=%3Cb%3Ehi%3C%2Fb%3E HTTP/1.1\r\n\r\n"}, false,
       {false, std::nullopt, "<b>hi</b>"}, "<b>hi</b>"},
      {"in pieces", {"GET /callback?co", "de=slow HTTP/1.1\r\n", "Host: x\r\n\r\n"}, false,
       {true, "slow", std::nullopt}, ""},
      {"oversized without a blank line", {big}, false, {true, "first", std::nullopt}, ""},
      {"target that breaks the port", {"GET :99999/?code=z HTTP/1.1\r\n\r\n"}, false,
       {false, std::nullopt, std::nullopt}, ""},
      {"target that only moves the host", {"GET @elsewhere/?code=y HTTP/1.1\r\n\r\n"}, false,
       {true, "y", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthManager manager;
    Flow flow(manager, "https://auth.example.com/authorize");
    uint16_t port = flow.port();
    std::string response = exchange(port, c.pieces, c.close_send);
    // The page holds the escaped form of the message, while the expected result keeps the raw
    // text: "<b>hi</b>" reaches the caller unescaped.
    std::string page = c.page_message.empty() ? kSuccessPage : oauth::callback_page("Authentication Failed", c.page_message);
    EXPECT_EQ(body_of(response), page);
    EXPECT_EQ(flow.get(), c.expected);
  }
}

TEST(OAuth, StateOfTheAddressMustComeBackWithTheCode) {
  // A wrong state and a missing one are refused alike, although both requests carry a code.
  for (std::string query : {"code=abc&state=other", "code=abc"}) {
    OAuthManager manager;
    Flow flow(manager, "https://auth.example.com/authorize?state=s%201");
    std::string response = exchange(flow.port(), {"GET /callback?" + query + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(body_of(response), oauth::callback_page("Authentication Failed", "OAuth state mismatch"));
    EXPECT_EQ(flow.get(), (OAuthResult{false, std::nullopt, "OAuth state mismatch"}));
  }
  OAuthManager manager;
  Flow flow(manager, "https://auth.example.com/authorize?state=s%201");
  // States are compared after decoding: "s%201" in the address and "s+1" in the callback both mean
  // "s 1".
  exchange(flow.port(), {"GET /callback?state=s+1&code=ok HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(flow.get(), (OAuthResult{true, "ok", std::nullopt}));
}

TEST(OAuth, TimeoutAndIdleConnections) {
  OAuthManager manager;
  Flow quiet(manager, "https://auth.example.com/a", 200ms);
  EXPECT_EQ(quiet.get(), (OAuthResult{false, std::nullopt, "OAuth timeout"}));
  // The focus callback runs once even though no browser ever came back.
  EXPECT_EQ(quiet.focused, 1);

  // A connection that never sends a byte ends at the deadline...
  Flow idle(manager, "https://auth.example.com/a", 2s);
  auto silent = connect_to(idle.port());
  ASSERT_TRUE(silent);
  EXPECT_EQ(idle.get(), (OAuthResult{false, std::nullopt, "OAuth timeout"}));

  // ...or when the flow is cancelled.
  Flow cancelled(manager, "https://auth.example.com/a");
  auto silent2 = connect_to(cancelled.port());
  ASSERT_TRUE(silent2);
  // A cancel sent before the handle is installed would find nothing to cancel and still answer
  // fine, and get() would then wait in vain.
  ASSERT_TRUE(wait_pending(manager));
  ASSERT_TRUE(oauth::oauth_cancel(manager));
  EXPECT_EQ(cancelled.get(), (OAuthResult{false, std::nullopt, "OAuth cancelled"}));
  EXPECT_EQ(cancelled.focused, 1);
}

TEST(OAuth, ASecondStartCancelsTheFirst) {
  OAuthManager manager;
  Flow first(manager, "https://auth.example.com/a");
  uint16_t first_port = first.port();
  // The flow that installs its handle last is the pending one.
  ASSERT_TRUE(wait_pending(manager));
  Flow second(manager, "https://auth.example.com/b");
  uint16_t second_port = second.port();
  // The second start is what ends the first flow; nothing here calls oauth_cancel.
  EXPECT_EQ(first.get(), (OAuthResult{false, std::nullopt, "OAuth cancelled"}));
  EXPECT_FALSE(connect_to(first_port)) << "the first flow's listener is closed";
  {
    // The lock is held only inside this block, since the second flow needs it to take its handle
    // out when it ends.
    auto pending = manager.pending().lock();
    ASSERT_TRUE(**pending) << "the first flow's end left the second's handle in place";
  }
  auto curl = testing_support::sh("curl -s --max-time 60 'http://127.0.0.1:" + std::to_string(second_port) +
                                  "/callback?code=two'");
  EXPECT_EQ(curl.out, kSuccessPage);
  EXPECT_EQ(second.get(), (OAuthResult{true, "two", std::nullopt}));
  // Nothing pending: cancel does nothing and answers fine.
  EXPECT_TRUE(oauth::oauth_cancel(manager));
}

TEST(OAuth, AddressesThatAreNotOpened) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The checks come in order: the address must be absolute, then have an accepted scheme, then
  // name a host. Plain http to a host that is not loopback fails at the second.
  const Case cases[] = {
      {"/authorize?x=1", "relative URL without a base"},
      {"auth.example.com/authorize", "relative URL without a base"},
      {"http://auth.example.com/authorize", "sign-in address must use https"},
      {"javascript:alert(1)", "sign-in address must use https"},
      {"file:///etc/passwd", "sign-in address must use https"},
      {"https:///nohost", "sign-in address must name a valid host"},
  };
  for (const auto& c : cases) {
    OAuthManager manager;
    TestOpener opener;
    // Called directly and not through a Flow, because a refused address returns at once without
    // waiting for a callback.
    auto r = oauth::oauth_start(manager, c.url, opener.opener(), {}, {});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // The opener's refusal is passed on, and the manager is left alone.
  OAuthManager manager;
  Flow pending(manager, "https://auth.example.com/p");
  ASSERT_TRUE(wait_pending(manager));
  TestOpener refusing;
  refusing.refuse();
  auto r = oauth::oauth_start(manager, "https://auth.example.com/q", refusing.opener(), {}, {});
  EXPECT_EQ(r.error(), "opener refused");
  // The first flow's handle must still be in the manager after the refused start; without it this
  // cancel would reach nobody and the next line would run into get()'s limit.
  ASSERT_TRUE(oauth::oauth_cancel(manager));
  EXPECT_EQ(pending.get().error, "OAuth cancelled");

  // Loopback http is allowed (used by tests of the web interface).
  OAuthManager loopback;
  // The query is present but empty, so redirect_to follows the '?' without an '&'. Port 9 is never
  // contacted, as the opener only records the address, and the short timeout ends the flow.
  Flow local(loopback, "http://127.0.0.1:9/authorize?", 100ms);
  EXPECT_TRUE(local.opener.wait_url(0).starts_with("http://127.0.0.1:9/authorize?redirect_to=http%3A%2F%2F127.0.0.1%3A"))
      << local.opener.wait_url(0);
  local.get();
}

}  // namespace
