/*
 * Runs a browser sign-in over a one-shot loopback listener. oauth_start binds the listener first,
 * because the chosen port goes into the redirect address, then opens the browser, registers the
 * flow with the manager and waits on two descriptors: the listener and the flow's cancel signal.
 * An accepted connection is read, its query parsed, a small page sent back, and the code or error
 * becomes the result. One deadline is shared by the wait for a connection and the read. The
 * manager holds one pending flow, so registering another or calling oauth_cancel fires the earlier
 * one's signal.
 */
#include "identity/oauth.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url.hpp>
#include <cctype>
#include <cerrno>
#include <random>
#include <vector>

#include "core/os.hpp"
#include "core/text.hpp"

namespace oauth {

namespace urls = boost::urls;
using core::UniqueFd;
using Clock = std::chrono::steady_clock;

// --- Cancel signal -----------------------------------------------------------

// A one-shot signal without a value: it completes when it is sent or when
// its sender is dropped without sending. The flow polls the descriptor.
struct CancelChannel {
  // The counter is never read back, so once written the descriptor stays readable: oauth_start and
  // a later read_callback see the same signal, and firing twice only raises the count.
  // EFD_NONBLOCK keeps the write from blocking a caller that holds the manager's lock.
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void fire() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelChannel> ch) : channel_(std::move(ch)) {}
  // Also runs after send(), which then fires a second time without effect on the waiter. Because
  // of it, replacing or resetting the manager's Pending is enough to cancel the flow it belonged
  // to.
  ~CancelSender() { channel_->fire(); }
  void send() { channel_->fire(); }

 private:
  // Shared with the running flow, so the descriptor stays open while either side lives. A late
  // fire therefore cannot write to a descriptor number that was closed and reused.
  std::shared_ptr<CancelChannel> channel_;
};

// Defaulted here rather than in the header, because destroying the unique_ptr in Pending needs
// CancelSender to be a complete type.
OAuthManager::OAuthManager() = default;
OAuthManager::~OAuthManager() = default;

namespace {

// Upper limit for one request. A longer one is parsed from its first 8192 bytes.
constexpr size_t kRequestBuffer = 8192;
// Flow ids start at 1, so they differ from the 0 of a default Pending. oauth_start uses its id to
// tell its own entry from that of a newer flow.
std::atomic<uint64_t> next_flow{1};

// --- Form encoding and URLs --------------------------------------------------

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F non-negative, which both std::isalnum and
  // the shift into the hex table require. "/" is 0x2F, so it becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, then percent escapes.
std::string form_decode(std::string_view s) {
  // Plus signs must be replaced before the percent escapes are decoded, or an escaped plus would
  // turn into a space as well: "a+b%2Bc" gives "a b+c".
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return text::utf8_lossy(text::percent_decode(spaced));
}

// The decoded value of the first pair named `name` in a form-encoded query.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  for (std::string_view pair : text::split(query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A name without "=" counts as present with an empty value, just like "code=". Only a name
    // that does not occur gives nullopt.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(key) == name) return form_decode(value);
  }
  return std::nullopt;
}

// Only the shape is tested: a letter, then letters, digits, "+", "-" or "." up to a colon.
// "/login" fails at the slash, while "example.com:8080/x" passes with the scheme "example.com" and
// is refused later by build_auth_address.
bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Brings browser-style address text into the strict URI grammar: outer
// spaces and controls trimmed, tabs and line breaks removed, backslashes in
// the path read as slashes, and every character the grammar does not allow
// where it stands percent-encoded (a browser sends such characters encoded
// or as they are; servers decode both alike).
std::string prepare_address(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // in_query_or_fragment ends the rewriting of backslashes, and in_fragment marks that the one "#"
  // acting as a delimiter has been used. Entering the fragment sets both, since a "?" after "#" no
  // longer starts a query.
  bool in_query_or_fragment = false, in_fragment = false;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' && !in_query_or_fragment) in_query_or_fragment = true;
    // Only the first "#" is kept. A later one is not in the allowed set below and is encoded, so
    // "a#b#c" becomes "a#b%23c".
    if (c == '#' && !in_fragment) {
      in_fragment = in_query_or_fragment = true;
      out.push_back('#');
      continue;
    }
    if (c == '\\' && !in_query_or_fragment) {
      out.push_back('/');
      continue;
    }
    // Square brackets are allowed because an IPv6 host is written in them. "%" is missing from the
    // list on purpose, as the next check decides about it.
    bool allowed = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?[]").find(static_cast<char>(c)) !=
                                           std::string_view::npos;
    // A "%" stays only when two hex digits follow, so existing escapes are not encoded twice.
    // "%20" is kept, while a trailing "100%" becomes "100%25".
    if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) allowed = true;
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The address to open, together with the decoded "state" it carried. The state is nullopt when the
// address had none, and handle_callback then makes no comparison.
struct AuthAddress {
  std::string serialized;
  std::optional<std::string> state;
};

bool is_loopback_host(const urls::url& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return u.encoded_host() == "localhost";
    default:
      return false;
  }
}

// Parses the authorization address, checks that it may be opened, and
// appends the loopback redirect.
Result<AuthAddress> build_auth_address(const std::string& auth_url, uint16_t port) {
  std::string prepared = prepare_address(auth_url);
  if (!has_scheme(prepared)) return fail("relative URL without a base");
  auto parsed = urls::parse_uri(prepared);
  if (!parsed) return fail("invalid sign-in address: " + parsed.error().message());
  // The parse result only views `prepared`; this copy owns its text and can be edited.
  urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();
  bool https = u.scheme() == "https";
  bool http = u.scheme() == "http";
  if (!https && !http) return fail("sign-in address must use https");
  // A "%" still in the host after normalizing means it holds characters that are not valid there
  // unescaped. A host typed with non-ASCII letters ends here too, since prepare_address has
  // encoded them.
  if (!u.has_authority() || u.encoded_host().empty() || u.encoded_host().find('%') != urls::string_view::npos)
    return fail("sign-in address must name a valid host");
  if (http && !is_loopback_host(u)) return fail("sign-in address must use https");
  if (u.has_port()) {
    auto port_text = u.port();
    if (port_text.empty() || (https && port_text == "443") || (http && port_text == "80")) {
      u.remove_port();
    } else if (port_text.size() > 5 || std::stoul(std::string(port_text)) > 65535) {
      return fail("sign-in address has an invalid port number");
    }
  }
  if (u.encoded_path().empty()) u.set_encoded_path("/");

  AuthAddress out;
  // Read before the query is extended, from the same bytes that are sent to the server. This is
  // the value the callback has to return.
  if (u.has_query()) out.state = first_form_value(u.encoded_query(), "state");
  std::string pair = "redirect_to=" + form_encode("http://127.0.0.1:" + std::to_string(port) + "/callback");
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  if (!query.empty()) query += "&";
  query += pair;
  u.set_encoded_query(query);
  out.serialized = std::string(u.buffer());
  return out;
}

// The query of the callback's request target, read as the address
// "http://127.0.0.1:{port}" followed by the target; nullopt when that address
// does not parse (the target can extend the authority: a port that is not a
// number up to 65535, or an empty or malformed host, fail).
std::optional<std::string> callback_query(std::string_view target, uint16_t port) {
  std::string whole = "127.0.0.1:" + std::to_string(port) + std::string(target);
  size_t end = whole.find_first_of("/?#\\");
  std::string_view authority = std::string_view(whole).substr(0, end);
  std::string_view rest = end == std::string::npos ? std::string_view() : std::string_view(whole).substr(end);
  // Text before the last "@" is user information, not part of the host. A target that begins with
  // "@" moves the original address and port into that part.
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host, port_text;
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(host_port.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    host = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    port_text = after.empty() ? after : after.substr(1);
  } else {
    size_t colon = host_port.find(':');
    host = host_port.substr(0, colon);
    port_text = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::string_view("<>^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  // The limit is tested after each digit, so the value cannot exceed 655359 before the return and
  // the 32-bit number cannot overflow. An empty port passes as 0.
  uint32_t port_value = 0;
  for (char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
    if (port_value > 65535) return std::nullopt;
  }
  size_t q = rest.find('?');
  size_t hash = rest.find('#');
  // A "?" behind "#" belongs to the fragment. The empty string means the address parsed but has no
  // query, which callers can tell from nullopt.
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) return std::string();
  size_t stop = hash == std::string_view::npos ? rest.size() : hash;
  return std::string(rest.substr(q + 1, stop - q - 1));
}

// --- The flow ----------------------------------------------------------------

Result<UniqueFd> bind_listener(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(core::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below then tells which.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(core::last_os_error());
  if (::listen(fd.get(), 16) != 0) return fail(core::last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(core::last_os_error());
  port = ntohs(addr.sin_port);
  return fd;
}

// Rounds up, so that 0.4 ms left gives a wait of 1 ms instead of a run of zero-length polls. Waits
// are capped at 60 s, so callers must loop and check the clock themselves: a return without events
// does not mean the deadline has passed.
int poll_timeout_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Ways a wait can end early. They travel as values, not as errors, because oauth_start reports
// them inside a normal OAuthResult.
enum class Interrupt { None, Timeout, Cancel };

// `bytes` is filled only when `interrupt` is None; data read before an interrupt is dropped.
struct CallbackRead {
  std::string bytes;
  Interrupt interrupt = Interrupt::None;
};

// Reads the request until the blank line, the peer's end of sending, or a
// full buffer; the wait is bounded by the flow's deadline and its cancel
// signal, so a connection that sends nothing cannot hold the flow.
Result<CallbackRead> read_callback(int conn, int cancel_fd, Clock::time_point deadline) {
  CallbackRead out;
  std::string buf(kRequestBuffer, '\0');
  size_t filled = 0;
  while (filled < buf.size()) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::last_os_error());
    }
    // Cancel is tested before the connection, so it wins when both are ready.
    if (fds[1].revents) {
      out.interrupt = Interrupt::Cancel;
      return out;
    }
    if (n == 0) {
      // Poll may have returned at its 60 s cap, so only the clock decides whether this is the
      // timeout.
      if (Clock::now() >= deadline) {
        out.interrupt = Interrupt::Timeout;
        return out;
      }
      continue;
    }
    ssize_t got = ::read(conn, buf.data() + filled, buf.size() - filled);
    if (got < 0) {
      // The connection is non-blocking, so a readiness report without data leads back to poll
      // rather than to a failure.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(core::last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
    // The whole buffer is searched, not just the new bytes, because the blank line may arrive
    // split across two reads.
    if (filled >= 4 && std::string_view(buf.data(), filled).find("\r\n\r\n") != std::string_view::npos) break;
  }
  buf.resize(filled);
  out.bytes = std::move(buf);
  return out;
}

// The request target: the second item of the first line.
std::string request_target(std::string_view request) {
  // `rest`, `line` and the items are views into this string, so the target is copied out on
  // return. For "GET /callback?code=abc HTTP/1.1" that is "/callback?code=abc"; with fewer than
  // two items it is empty.
  std::string decoded = text::utf8_lossy(request);
  std::string_view rest(decoded);
  if (rest.empty()) return {};
  size_t lf = rest.find('\n');
  std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Items are separated by runs of Unicode white space.
  std::vector<std::string_view> items;
  while (true) {
    line = text::trim_start(line);
    if (line.empty()) break;
    size_t end = 0;
    // An item ends where trimming the tail would remove something. The step follows the length
    // given by the UTF-8 lead byte, so the test is made at character starts, and std::min keeps
    // the cut inside the line.
    while (end < line.size()) {
      std::string_view tail = line.substr(end);
      if (text::trim_start(tail).size() != tail.size()) break;
      unsigned char c = static_cast<unsigned char>(line[end]);
      end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    items.push_back(line.substr(0, std::min(end, line.size())));
    line.remove_prefix(std::min(end, line.size()));
  }
  return items.size() >= 2 ? std::string(items[1]) : std::string();
}

void send_page(int conn, const std::string& page) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  // The answer fits a fresh socket's buffer; a peer that takes nothing is
  // not waited for.
  size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. Failures are ignored because the sign-in result does not depend on the page
    // being delivered.
    ssize_t n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Handles one accepted connection: nullopt result fields as the callback
// carried them, or an interrupt of the wait, or a read error.
struct Handled {
  OAuthResult result;
  Interrupt interrupt = Interrupt::None;
};

Result<Handled> handle_callback(int conn, int cancel_fd, Clock::time_point deadline, uint16_t port,
                                const std::optional<std::string>& expected_state) {
  auto read = read_callback(conn, cancel_fd, deadline);
  if (!read) return fail(std::move(read).error());
  Handled out;
  if (read->interrupt != Interrupt::None) {
    out.interrupt = read->interrupt;
    return out;
  }
  // An error sent by the server takes precedence over a code. The state is compared only when
  // there is a code and no error; a callback without "state" then counts as a mismatch if one was
  // expected.
  std::optional<std::string> code, error;
  if (auto query = callback_query(request_target(read->bytes), port)) {
    code = first_form_value(*query, "code");
    error = first_form_value(*query, "error");
    // A code is taken only from the flow that asked for it.
    if (!error && code && expected_state && first_form_value(*query, "state") != expected_state)
      error = "OAuth state mismatch";
  }
  std::string page = error ? callback_page("Authentication Failed", *error)
                           : callback_page("Authentication Successful",
                                           "You can close this window and return to Tessivar.");
  send_page(conn, page);
  if (error) {
    out.result = OAuthResult{false, std::nullopt, error};
  } else {
    // Without a code or an error, for instance after an empty request, success is false and both
    // fields are absent.
    out.result = OAuthResult{code.has_value(), code, std::nullopt};
  }
  return out;
}

// Outcomes of a started flow, such as a timeout, are reported this way inside a successful Result,
// apart from the fail() used when the flow cannot be set up.
OAuthResult failed(std::string error) { return OAuthResult{false, std::nullopt, std::move(error)}; }

}  // namespace

json::Value to_json(const OAuthResult& result) {
  return json::obj({{"success", result.success}, {"code", result.code}, {"error", result.error}});
}

// One pass over the input, so the "&" of an inserted entity is not escaped again: "<b>" becomes
// "&lt;b&gt;".
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The message can be error text taken from the callback's query, so it must be escaped before it
// enters the markup.
std::string callback_page(std::string_view heading, std::string_view message) {
  std::string indent13(13, ' ');
  std::string page;
  page += "<!DOCTYPE html>\n";
  page += "<html>\n";
  page += "<head><title>Tessivar</title></head>\n";
  page += "<body style=\"font-family: -apple-system, BlinkMacSystemFont, sans-serif;\n";
  page += indent13 + "display: flex; align-items: center; justify-content: center;\n";
  page += indent13 + "height: 100vh; margin: 0; background: #0a0a0a; color: #fff;\">\n";
  page += "  <div style=\"text-align: center;\">\n";
  page += "    <h2>" + html_escape(heading) + "</h2>\n";
  page += "    <p style=\"color: #888;\">" + html_escape(message) + "</p>\n";
  page += "  </div>\n";
  page += "  <script>setTimeout(() => window.close(), 2000)</script>\n";
  page += "</body>\n";
  page += "</html>";
  return page;
}

Result<OAuthResult> oauth_start(OAuthManager& manager, const std::string& auth_url, const Opener& open,
                                const FocusMain& focus_main, const FlowOptions& options) {
  uint16_t port = 0;
  // The socket is already listening when the browser opens, so a fast callback waits in the
  // backlog until the loop accepts it.
  auto listener = bind_listener(port);
  if (!listener) return fail(std::move(listener).error());
  auto address = build_auth_address(auth_url, port);
  if (!address) return fail(std::move(address).error());
  // Nothing is registered yet, so a refused address or a failed open leaves an older pending flow
  // running.
  if (auto opened = open(address->serialized); !opened) return fail(std::move(opened).error());

  auto channel = std::make_shared<CancelChannel>();
  if (!channel->fd) return fail(core::last_os_error());
  const uint64_t flow = next_flow.fetch_add(1);
  {
    auto pending = manager.pending().lock();
    if (!pending) return fail(core::kPoisonedLock);
    // Replacing the older flow's sender drops it, which cancels that flow.
    **pending = OAuthManager::Pending{flow, std::make_unique<CancelSender>(channel)};
  }

  // The time starts after the browser was opened and is not renewed for the read in
  // handle_callback.
  const Clock::time_point deadline = Clock::now() + options.timeout;
  thread_local std::mt19937 rng{std::random_device{}()};
  OAuthResult result;
  enum class Event { Connection, Timer, Cancel };
  while (true) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {channel->fd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (n < 0 && errno != EINTR) {
      result = failed(core::last_os_error());
      break;
    }
    // When several events are ready, one is picked at random with equal chance. A cancel that
    // loses to a connection is not lost: its descriptor stays readable and read_callback checks
    // it. The n > 0 tests matter because revents is not meaningful after an interrupted poll.
    std::vector<Event> ready;
    if (n > 0 && fds[0].revents) ready.push_back(Event::Connection);
    if (Clock::now() >= deadline) ready.push_back(Event::Timer);
    if (n > 0 && fds[1].revents) ready.push_back(Event::Cancel);
    if (ready.empty()) continue;
    Event event = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
    if (event == Event::Timer) {
      result = failed("OAuth timeout");
      break;
    }
    if (event == Event::Cancel) {
      result = failed("OAuth cancelled");
      break;
    }
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // After these errors the loop polls again with the same deadline; other errors end the flow.
    if (!conn) {
      // A connection that went away before it was taken is no callback.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      result = failed(core::last_os_error());
      break;
    }
    auto handled = handle_callback(conn.get(), channel->fd.get(), deadline, port, address->state);
    if (!handled) return fail(std::move(handled).error());
    if (handled->interrupt == Interrupt::Timeout) result = failed("OAuth timeout");
    else if (handled->interrupt == Interrupt::Cancel) result = failed("OAuth cancelled");
    else result = std::move(handled->result);
    break;
  }

  {
    // The id test matters when a newer flow has replaced this one: its entry must stay, since
    // resetting it would cancel that flow. With a poisoned lock the cleanup is skipped and the
    // result still returned.
    auto pending = manager.pending().lock();
    if (pending && **pending && (**pending)->flow == flow) {
      // Our own sender: taking it out fires our (finished) signal, harmless.
      (*pending)->reset();
    }
  }
  if (focus_main) focus_main();
  return result;
}

Status oauth_cancel(OAuthManager& manager) {
  std::optional<OAuthManager::Pending> taken;
  {
    auto pending = manager.pending().lock();
    if (!pending) return fail(core::kPoisonedLock);
    // A moved-from optional still holds a value, so the reset is needed to leave the slot empty.
    // The signal is sent after the lock is released, and with no pending flow the call succeeds
    // without doing anything.
    taken = std::move(**pending);
    (*pending)->reset();
  }
  if (taken && taken->sender) taken->sender->send();
  return {};
}

}  // namespace oauth
