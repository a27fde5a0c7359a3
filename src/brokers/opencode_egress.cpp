/*
 * Turns HTTP CONNECT requests on a loopback port into TCP tunnels to the targets of an allowlist.
 * start_proxy_with_limits binds the port and starts a thread for run_proxy, where accept_loop
 * spawns one handle_connection per client; that coroutine reads the head, checks the target,
 * resolves and connects, then pumps both directions. The state in Proxy and Connection belongs to
 * that one thread and has no lock. The handle's holders and the lookup thread reach it by posting
 * through ShutdownSignal, whose mutex also covers the end of the runtime. Stopping closes the
 * acceptor and the sockets, which leaves the event loop without work, so that the thread can be
 * joined.
 */
#include "brokers/opencode_egress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "brokers/loopback_listener.hpp"
#include "brokers/service_domains.hpp"
#include "brokers/tunnel_pump.ipp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"

namespace opencode_egress {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so call
// sites unpack it or discard it on purpose.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kReply403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// The loop that reads the head tests this before it takes another byte: a client that has sent
// 8193 bytes without completing the blank line is dropped with no reply.
constexpr size_t kHeadLimit = 8192;
constexpr size_t kBufferSize = 8192;

// The shutdown signal and the way into the proxy's runtime while it runs:
// the handle sends on it; helper threads post their results through it.
struct ShutdownSignal {
  // Guards the three fields below. Posting happens under it too, so the runtime cannot be torn
  // down between the test of `io` and its use.
  std::mutex mutex;
  bool value = false;
  asio::io_context* io = nullptr;  // set while the proxy thread runs its loop
  std::function<void()> on_shutdown;

  // Only the first call has an effect. With no runtime registered yet, `value` alone carries the
  // request, and run_proxy finds it before it starts its loop. The callback is copied into the
  // posted handler because on_shutdown may be cleared before that handler runs.
  void send_shutdown() {
    std::lock_guard lock(mutex);
    if (value) return;
    value = true;
    if (io) asio::post(*io, [f = on_shutdown] { f(); });
  }
  // Runs `fn` on the proxy's runtime, unless it has ended.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::move(fn));
  }
};

namespace {

// --- Request head -----------------------------------------------------------

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Reads a decimal port after at most one leading plus sign: "+443" and "00443" both give 443,
// while "65536" is too large and "000443" too long. The limit of five digits keeps the sum at
// 99999 or less, so it cannot overflow before the range check.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// --- One proxy --------------------------------------------------------------

struct Connection {
  // The upstream socket and both timers take the client's executor, so all handlers of a
  // connection run on the proxy's single thread.
  explicit Connection(tcp::socket socket)
      : client(std::move(socket)),
        upstream(client.get_executor()),
        timer(client.get_executor()),
        wake(client.get_executor()) {}

  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer timer;  // the head and connect deadlines
  asio::steady_timer wake;   // ends the wait for name resolution
  // The flags are needed beside the timer cancellations: a handler whose timer has already expired
  // may be queued and still runs after cancel(). It tests its flag first and then leaves the
  // connection alone.
  bool head_done = false;
  bool connected = false;
  // Serves both deadlines in turn; handle_connection clears it between the head and the connect
  // phase.
  bool timed_out = false;
  bool aborted = false;

  // Ends whatever the connection is waiting for: pending socket operations and timer waits
  // complete with an error, and the coroutine then returns by itself. Calling it again does no
  // harm, which matters because it also runs after each connection's normal end.
  void abort() {
    aborted = true;
    error_code ec;
    client.close(ec);
    upstream.close(ec);
    timer.cancel();
    wake.cancel();
  }
};

// Blocks for as long as the system resolver takes, so it belongs on the lookup thread. The
// endpoints keep the resolver's order, which is the order of the connection attempts; a failed
// lookup gives an empty list.
std::vector<tcp::endpoint> lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<tcp::endpoint> found;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return found;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in->sin_addr, 4);
      found.emplace_back(asio::ip::address_v4(b), port);
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      found.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  return found;
}

// The name lookups of one proxy, one after the other on one thread, started
// at the first lookup. The proxy never waits for it: closing drops what is
// queued, and the thread ends after the lookup it is in, which only posts
// its answer to a runtime that may be gone.
class Resolver {
 public:
  using Done = std::function<void(std::vector<tcp::endpoint>)>;

  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() { close(); }

  // Queues a lookup; false when no thread can be started or after close.
  bool submit(const EgressTarget& target, Done done) {
    // Held while the thread starts as well, so the new thread cannot look at the queue before the
    // first job is in it.
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    if (!started_) {
      try {
        // The thread holds its own share of the queue, since it is detached and may outlive the
        // Resolver.
        std::thread([queue = queue_] {
          ::pthread_setname_np(::pthread_self(), "egress-resolve");
          run(*queue);
        }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      // Set only after a successful start, so the next lookup tries again after a failure.
      started_ = true;
    }
    queue_->jobs.push_back({target, std::move(done)});
    queue_->changed.notify_one();
    return true;
  }

  // A lookup already in progress is not interrupted; its thread sees `closed` when it comes back
  // for the next job.
  void close() {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->jobs.clear();
    queue_->changed.notify_one();
  }

 private:
  struct Job {
    EgressTarget target;
    Done done;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool closed = false;
  };

  static void run(Queue& queue) {
    while (true) {
      Job job;
      {
        std::unique_lock lock(queue.mutex);
        queue.changed.wait(lock, [&] { return queue.closed || !queue.jobs.empty(); });
        if (queue.closed) return;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
      }
      // Runs without the lock, so that submit and close do not wait for a slow lookup.
      job.done(lookup(job.target.host, job.target.port));
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  bool started_ = false;  // under queue_->mutex
};

// What the coroutines of one proxy share. They hold it by reference, so it must stay in place
// until the event loop has returned.
struct Proxy {
  asio::io_context& io;
  tcp::acceptor acceptor;
  EgressAllowlist allowlist;
  ProxyLimits limits;
  std::shared_ptr<ShutdownSignal> signal;
  std::set<std::shared_ptr<Connection>> live;
  bool stopping = false;
  Resolver resolver{};

  // Runs on the proxy's thread. Aborting only closes and cancels; the completions that erase from
  // `live` run later from the event loop, so the iteration is not disturbed.
  void shutdown() {
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    // Covers connections in every phase, from a half-read head to an open tunnel.
    for (const auto& c : live) c->abort();
  }
};

asio::awaitable<void> write_reply(Connection& c, std::string_view reply) {
  (void)co_await asio::async_write(c.client, asio::buffer(reply.data(), reply.size()), kUse);
}

// The endpoints of a numeric host, without asking a resolver.
std::optional<std::vector<tcp::endpoint>> numeric_endpoints(const EgressTarget& target) {
  error_code ec;
  auto address = asio::ip::make_address(target.host, ec);
  if (ec) return std::nullopt;
  return std::vector<tcp::endpoint>{tcp::endpoint(address, target.port)};
}

// Resolves a name on the proxy's resolver thread, so that a slow resolver
// holds neither the deadline nor the proxy's shutdown; a numeric host is
// answered at once.
asio::awaitable<std::vector<tcp::endpoint>> resolve(Proxy& proxy, std::shared_ptr<Connection> c,
                                                    const EgressTarget& target) {
  if (auto numeric = numeric_endpoints(target)) co_return std::move(*numeric);
  // Shared with the callback, because this coroutine may have given up and gone when the answer
  // comes. Both values are written by a handler on the proxy's thread, so they need no lock.
  auto result = std::make_shared<std::vector<tcp::endpoint>>();
  auto done = std::make_shared<bool>(false);
  // The timer is used as an event: it does not expire in practice, and cancelling it is what wakes
  // the waiter. The loop below tests the flags before each wait, and no handler can run between
  // test and wait on a single thread, so a wake-up is not lost.
  c->wake.expires_at(asio::steady_timer::time_point::max());
  std::weak_ptr<Connection> weak = c;
  // The lookup never owns the connection: its sockets belong to the proxy's
  // runtime, which may be gone when the lookup ends.
  bool queued = proxy.resolver.submit(target, [signal = proxy.signal, weak, result, done](auto found) {
    signal->post([weak, result, done, found = std::move(found)]() mutable {
      *result = std::move(found);
      *done = true;
      if (auto c = weak.lock()) c->wake.cancel();
    });
  });
  // An empty list leads the caller to the 502 reply, as a failed lookup does.
  if (!queued) co_return std::vector<tcp::endpoint>{};
  while (!*done && !c->timed_out && !c->aborted) (void)co_await c->wake.async_wait(kUse);
  co_return *done ? *result : std::vector<tcp::endpoint>{};
}

// One direction of a tunnel; a failure ends the connection.
asio::awaitable<void> pump(std::shared_ptr<Connection> c, tcp::socket& from, tcp::socket& to) {
  // Awaited on a line of its own: g++ 12 miscompiles a co_await inside a
  // condition here.
  const bool ended = co_await splice_relay::pump(from, to);
  // Both sockets close, so the opposite direction is not left waiting on a half-dead tunnel.
  if (!ended) c->abort();
}

asio::awaitable<void> handle_connection(Proxy& proxy, std::shared_ptr<Connection> c) {
  // The head, one byte at a time from an 8 KiB buffered reader, under one
  // deadline that starts now.
  c->timer.expires_after(proxy.limits.head_timeout);
  // The handler keeps the connection alive through its own share. Closing the client socket makes
  // the pending read fail, which ends the coroutine without a reply.
  c->timer.async_wait([c](error_code ec) {
    if (ec || c->head_done) return;
    c->timed_out = true;
    error_code ignored;
    c->client.close(ignored);
  });
  // Bytes are read in blocks but taken singly, so `pos` stops right behind the head. If a read
  // brings 200 bytes and the head takes 150, the other 50 stay here and go upstream once the
  // tunnel stands.
  std::array<char, kBufferSize> buf;
  size_t filled = 0, pos = 0;
  std::string head;
  head.reserve(256);
  while (true) {
    if (head.size() > kHeadLimit) co_return;
    if (pos == filled) {
      auto [ec, n] = co_await c->client.async_read_some(asio::buffer(buf), kUse);
      if (ec || n == 0 || c->timed_out) co_return;
      filled = n;
      pos = 0;
    }
    head.push_back(buf[pos++]);
    if (head.ends_with("\r\n\r\n")) break;
  }
  // Set before the cancel, for a deadline handler that is already queued.
  c->head_done = true;
  c->timer.cancel();

  auto target = parse_connect_authority(text::utf8_lossy(head));
  // Covers a malformed CONNECT line as well as other methods. After this or any other return, the
  // completion handler in accept_loop closes the sockets.
  if (!target) co_return co_await write_reply(*c, kReply405);
  // An exact match of host and port: an allowed host does not cover its subdomains or its other
  // ports. Checked before resolution, so a refused name causes no lookup.
  if (!proxy.allowlist.contains(*target)) co_return co_await write_reply(*c, kReply403);

  // Resolution and every connection attempt share one deadline.
  c->timed_out = false;
  c->timer.expires_after(proxy.limits.connect_timeout);
  // Cancelling `wake` ends a wait for the resolver, and closing the upstream socket ends a
  // connection attempt; whichever is under way, the coroutine resumes and sees `timed_out`.
  c->timer.async_wait([c](error_code ec) {
    if (ec || c->connected) return;
    c->timed_out = true;
    c->wake.cancel();
    error_code ignored;
    c->upstream.close(ignored);
  });
  auto endpoints = co_await resolve(proxy, c, *target);
  for (const auto& endpoint : endpoints) {
    if (c->timed_out || c->aborted) break;
    error_code ec;
    // Every attempt starts with a fresh socket, since the next endpoint may be of the other
    // address family and a failed socket is not reused.
    c->upstream.close(ec);
    c->upstream.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (endpoint.address().is_loopback()) loopback::send_unpaced(c->upstream.native_handle());
    auto [cec] = co_await c->upstream.async_connect(endpoint, kUse);
    // A success can be queued just before the deadline or a shutdown closes the socket, so the
    // flags are tested along with the error.
    if (!cec && !c->timed_out && !c->aborted) {
      c->connected = true;
      break;
    }
  }
  c->timer.cancel();
  // The client socket is already closed, so there is nobody to reply to.
  if (c->aborted) co_return;
  if (!c->connected) {
    c->connected = true;  // the deadline has nothing left to end
    co_return co_await write_reply(*c, kReply502);
  }

  // A tunnel passes on what arrives as it arrives: the endpoints chose how
  // to segment it.
  for (tcp::socket* end : {&c->client, &c->upstream}) {
    error_code ignored;
    end->set_option(tcp::no_delay(true), ignored);
  }
  {
    // Sent only once the upstream is connected, so a client that reads 200 has a working tunnel;
    // until then a failure can still be reported as 502.
    auto [ec, n] = co_await asio::async_write(c->client, asio::buffer(kReply200.data(), kReply200.size()), kUse);
    if (ec || n != kReply200.size()) co_return;
  }
  // What the client sent right behind the head goes first.
  if (pos < filled) {
    auto [ec, n] = co_await asio::async_write(c->upstream, asio::buffer(buf.data() + pos, filled - pos), kUse);
    if (ec || n != filled - pos) co_return;
  }
  // Waits for both directions, so one side may finish sending while the other still delivers.
  co_await (pump(c, c->client, c->upstream) && pump(c, c->upstream, c->client));
}

asio::awaitable<void> accept_loop(Proxy& proxy) {
  asio::steady_timer pause(proxy.io);
  while (true) {
    auto [ec, socket] = co_await proxy.acceptor.async_accept(kUse);
    // Tested before the error: shutdown closes the acceptor, which fails the pending accept, and
    // the retry below would otherwise go on forever.
    if (proxy.stopping) co_return;
    if (ec) {
      // Out of descriptors: let some connections end instead of spinning.
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        pause.expires_after(std::chrono::milliseconds(100));
        (void)co_await pause.async_wait(kUse);
        if (proxy.stopping) co_return;
      }
      continue;
    }
    // Counts connections in every phase, including those still sending their head. With the
    // default of 64, the 65th is closed without a reply.
    if (proxy.live.size() >= proxy.limits.connections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    // Registered before the coroutine starts, so that shutdown can reach it from the first step.
    // The completion handler removes it on every way out, exceptions included, which frees its
    // place under the limit.
    proxy.live.insert(c);
    asio::co_spawn(proxy.io, handle_connection(proxy, c), [&proxy, c](std::exception_ptr) {
      c->abort();
      proxy.live.erase(c);
    });
  }
}

// The proxy thread's body: its own single-threaded runtime, until shutdown.
void run_proxy(core::UniqueFd listener, EgressAllowlist allowlist, std::shared_ptr<ShutdownSignal> signal,
               ProxyLimits limits) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(tcp::v4(), listener.get(), ec);
  if (ec) return;
  // The acceptor owns the descriptor from here. Until then the UniqueFd closes it on the early
  // return.
  listener.release();
  Proxy proxy{io, std::move(acceptor), std::move(allowlist), limits, signal, {}, false};
  {
    // The test for an early shutdown and the registration share one lock: a stop request comes
    // either before, and is seen here, or after, and is posted to the loop.
    std::lock_guard lock(signal->mutex);
    if (signal->value) return;
    signal->io = &io;
    signal->on_shutdown = [&proxy] { proxy.shutdown(); };
  }
  // Declared after `io` and `proxy`, so it is destroyed before them: late lookup answers and stop
  // requests find no runtime instead of a destroyed one.
  struct Detach {
    ShutdownSignal& s;
    ~Detach() {
      std::lock_guard lock(s.mutex);
      s.io = nullptr;
      s.on_shutdown = nullptr;
    }
  } detach{*signal};
  asio::co_spawn(io, accept_loop(proxy), asio::detached);
  // Returns when no work is left, which is after shutdown has closed the acceptor and the
  // remaining connections have ended.
  io.run();
}

}  // namespace

// "CONNECT API.Anthropic.com:443 HTTP/1.1" gives host "api.anthropic.com" and port 443. Only the
// first line counts, and its third word is neither required nor checked.
std::optional<EgressTarget> parse_connect_authority(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto words = text::split_whitespace(line);
  if (words.size() < 2) return std::nullopt;
  if (words[0].size() != 7 || !text::equals_ignore_ascii_case(words[0], "CONNECT")) return std::nullopt;
  std::string_view authority = words[1];
  // The last colon separates the port. In "[::1]:443" the host becomes "::1" once its brackets are
  // gone, and the character check below turns it down for its colons.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text::trim(authority.substr(0, colon));
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!is_host_char(c)) return std::nullopt;
  auto port = parse_port(text::trim(authority.substr(colon + 1)));
  if (!port) return std::nullopt;
  // Lower case, because the allowlist compares hosts byte by byte.
  return EgressTarget{text::ascii_lower(host), *port};
}

Result<EgressAllowlist> opencode_egress_allowlist(std::string_view provider) {
  if (provider != "anthropic")
    return fail("sealed OpenCode provider '" + std::string(provider) + "' has no certified API egress host");
  EgressAllowlist out;
  // The hosts in the table must be in lower case to match a parsed request.
  for (const auto& e : service_domains::kOpenCodeEgress) out.insert({std::string(e.host), e.port});
  return out;
}

EgressAllowlist devin_egress_allowlist() {
  EgressAllowlist out;
  for (const auto& e : service_domains::kDevinEgress) out.insert({std::string(e.host), e.port});
  return out;
}

Result<std::shared_ptr<ProxyInner>> start_proxy_with_limits(EgressAllowlist allowlist, ProxyLimits limits) {
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one; getsockname below reads it back for the
  // handle.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener) loopback::send_unpaced(listener.get());
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail("bind OpenCode egress proxy: " + core::last_os_error());
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("OpenCode egress proxy nonblocking: " + core::last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("OpenCode egress proxy address: " + core::last_os_error());
  uint16_t port = ntohs(addr.sin_port);

  auto signal = std::make_shared<ShutdownSignal>();
  // Ownership passes as a plain number: run_proxy wraps it again on the new thread, and the catch
  // block closes it if that thread cannot be started.
  int fd = listener.release();
  std::thread thread;
  try {
    thread = std::thread([fd, allowlist = std::move(allowlist), signal, limits]() mutable {
      ::pthread_setname_np(::pthread_self(), "opencode-egress");
      core::run_catching("opencode-egress",
                         [&] { run_proxy(core::UniqueFd(fd), std::move(allowlist), signal, limits); });
    });
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail("spawn OpenCode egress proxy thread: " + core::os_error(e.code().value()));
  }
  return std::make_shared<ProxyInner>(port, std::move(signal), std::move(thread));
}

Result<std::shared_ptr<ProxyInner>> start_opencode_egress_proxy(EgressAllowlist allowlist) {
  return start_proxy_with_limits(std::move(allowlist), ProxyLimits{});
}

Result<std::shared_ptr<ProxyInner>> start_devin_egress_proxy() {
  return start_opencode_egress_proxy(devin_egress_allowlist());
}

proc::Env opencode_egress_proxy_env(uint16_t port) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  proc::Env env;
  // Programs differ in which spelling they read, so both are set.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.emplace_back(name, url);
  env.emplace_back("NO_PROXY", "");
  env.emplace_back("no_proxy", "");
  return env;
}

ProxyInner::ProxyInner(uint16_t p, std::shared_ptr<ShutdownSignal> shutdown, std::thread thread)
    : port(p), shutdown_(std::move(shutdown)), thread_(std::in_place, std::move(thread)) {}

ProxyInner::~ProxyInner() {
  // Must come before the join, which would otherwise wait for a loop that nobody has told to end.
  shutdown_->send_shutdown();
  std::optional<std::thread> thread;
  {
    auto lock = thread_.lock();
    if (!lock) return;
    // Taken out under the lock but joined after it is released, so the lock is not held while the
    // proxy winds down.
    thread = std::move(**lock);
    (*lock)->reset();
  }
  if (!thread || !thread->joinable()) return;
  // A thread cannot join itself, so on the proxy's own thread it is let go instead.
  if (thread->get_id() == std::this_thread::get_id()) thread->detach();
  else thread->join();
}

}  // namespace opencode_egress
