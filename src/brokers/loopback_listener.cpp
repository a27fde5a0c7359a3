#include "brokers/loopback_listener.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"

namespace loopback {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The kernel prints each 32-bit word of an address as it lies in memory,
// read as a native integer, in upper-case hex.
std::optional<std::array<uint8_t, 16>> parse_table_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t offset = hex.size() == 8 ? 12 : 0;
  if (hex.size() == 8) {
    out[10] = 0xff;
    out[11] = 0xff;
  }
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    for (char c : hex.substr(word * 8, 8)) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    std::memcpy(out.data() + offset + word * 4, &value, 4);
  }
  return out;
}

std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_table_address(text.substr(0, colon));
  std::string_view port_hex = text.substr(colon + 1);
  if (!address || port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(digit);
  }
  return Endpoint{*address, static_cast<uint16_t>(port)};
}

// A decimal field of the table no larger than `most`.
std::optional<uint64_t> parse_table_decimal(std::string_view text, uint64_t most) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint out;
  if (address.ss_family == AF_INET) {
    sockaddr_in in4{};
    std::memcpy(&in4, &address, sizeof in4);
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &in4.sin_addr, 4);
    out.port = ntohs(in4.sin_port);
    return out;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    std::memcpy(out.address.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

namespace {

// An endpoint as the table prints it: the address in 8 hex digits (IPv4, for
// a mapped address) or 32 (IPv6), then ":" and the port in 4.
std::string table_text(const Endpoint& e, bool ipv4) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t word = ipv4 ? 3 : 0; word < 4; ++word) {
    uint32_t value = 0;
    std::memcpy(&value, e.address.data() + word * 4, 4);
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 15]);
  }
  out.push_back(':');
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(e.port >> shift) & 15]);
  return out;
}

bool is_v4_mapped(const Endpoint& e) {
  static constexpr std::array<uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), e.address.begin());
}

}  // namespace

std::optional<SocketRow> socket_row_in_table(std::string_view table, const Endpoint& local, const Endpoint& remote) {
  // The pair of addresses is looked for as text: far cheaper than reading
  // every row of a busy machine's table. Each hit is then checked as a row.
  std::vector<std::string> patterns = {table_text(local, false) + " " + table_text(remote, false)};
  if (is_v4_mapped(local) && is_v4_mapped(remote))
    patterns.push_back(table_text(local, true) + " " + table_text(remote, true));
  for (const auto& pattern : patterns) {
    for (size_t at = table.find(pattern); at != std::string_view::npos; at = table.find(pattern, at + 1)) {
      size_t begin = table.rfind('\n', at);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t end = table.find('\n', at);
      auto fields = text::split_whitespace(table.substr(begin, end == std::string_view::npos ? end : end - begin));
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      if (fields.size() < 10) continue;
      auto l = parse_table_endpoint(fields[1]);
      auto r = parse_table_endpoint(fields[2]);
      if (!l || !r || *l != local || *r != remote) continue;
      auto owner = parse_table_decimal(fields[7], UINT32_MAX);
      auto inode = parse_table_decimal(fields[9], UINT64_MAX);
      if (!owner || !inode) return std::nullopt;
      return SocketRow{static_cast<uid_t>(*owner), *inode};
    }
  }
  return std::nullopt;
}

namespace {

// The kernel's socket-diagnostics query for exactly one TCP socket, by its
// two ends: much cheaper than generating the text tables of a busy machine.
// Each thread keeps the socket it asks on, so that a query is one send and
// one receive. Every query carries a sequence number of its own, and answers
// to any other (left by a query that gave up waiting) are passed over; a
// socket that fails in any way is closed, and a query that failed on a kept
// socket is asked once more on a new one.
class DiagSocket {
 public:
  // The socket's row, or none when the kernel knows no such socket;
  // unanswered (nullopt) when the interface cannot be used at all.
  std::optional<std::optional<SocketRow>> row(const Endpoint& local, const Endpoint& remote, int family) {
    const bool kept = static_cast<bool>(fd_);
    auto answer = ask(local, remote, family);
    if (!answer) {
      fd_.reset();
      if (kept) answer = ask(local, remote, family);
      if (!answer) fd_.reset();
    }
    return answer;
  }

 private:
  std::optional<std::optional<SocketRow>> ask(const Endpoint& local, const Endpoint& remote, int family) {
    if (!fd_) {
      fd_ = core::UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!fd_) return std::nullopt;
      timeval limit{1, 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    auto& id = message.request.id;
    id.idiag_sport = htons(local.port);
    id.idiag_dport = htons(remote.port);
    const size_t offset = family == AF_INET ? 12 : 0;
    std::memcpy(id.idiag_src, local.address.data() + offset, 16 - offset);
    std::memcpy(id.idiag_dst, remote.address.data() + offset, 16 - offset);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    // A few datagrams of earlier answers at most; then the socket is not
    // trusted any more.
    for (int datagram = 0; datagram < 8; ++datagram) {
      alignas(nlmsghdr) char buffer[8192];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0) return std::nullopt;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != sequence_) continue;
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          return std::optional<SocketRow>(SocketRow{found->idiag_uid, found->idiag_inode});
        }
        return std::optional<std::optional<SocketRow>>(std::optional<SocketRow>());
      }
    }
    return std::nullopt;
  }

  core::UniqueFd fd_;
  uint32_t sequence_ = 0;
};

std::optional<std::optional<SocketRow>> socket_row_by_diag(const Endpoint& local, const Endpoint& remote, int family) {
  thread_local DiagSocket diag;
  return diag.row(local, remote, family);
}

// The row of the socket, none when there is no such socket, unanswered when
// neither the query nor the text tables can be read.
std::optional<std::optional<SocketRow>> find_socket(const Endpoint& local, const Endpoint& remote) {
  bool diag_usable = false;
  std::vector<int> families;
  if (is_v4_mapped(local) && is_v4_mapped(remote)) families.push_back(AF_INET);
  families.push_back(AF_INET6);
  for (int family : families) {
    auto answer = socket_row_by_diag(local, remote, family);
    if (!answer) break;
    diag_usable = true;
    if (*answer) return answer;
  }
  if (diag_usable) return std::optional<SocketRow>();
  // Where the query is unavailable, the text tables say the same.
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = files::read_regular(table, SIZE_MAX, files::Links::Follow);
    if (!text) continue;
    read_any = true;
    if (auto row = socket_row_in_table(*text, local, remote)) return std::optional<SocketRow>(row);
  }
  if (read_any) return std::optional<SocketRow>();
  return std::nullopt;
}

// The two ends of a connected socket: {ours, theirs}.
std::optional<std::pair<Endpoint, Endpoint>> connection_ends(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return std::nullopt;
  auto server = endpoint_of(ours);
  auto client = endpoint_of(theirs);
  if (!server || !client) return std::nullopt;
  return std::pair{*server, *client};
}

}  // namespace

std::optional<uid_t> socket_owner(const Endpoint& local, const Endpoint& remote) {
  auto found = find_socket(local, remote);
  if (!found || !*found) return std::nullopt;
  return (*found)->owner;
}

bool peer_is_own_user(int fd) {
  auto ends = connection_ends(fd);
  if (!ends) return false;
  // The peer's own socket has the client's end as its local address.
  auto owner = socket_owner(ends->second, ends->first);
  return owner && *owner == ::geteuid();
}

std::optional<bool> peer_holds_socket(int fd) {
  auto ends = connection_ends(fd);
  if (!ends) return std::nullopt;
  auto found = find_socket(ends->second, ends->first);
  if (!found) return std::nullopt;
  return *found && (*found)->inode != 0;
}

void send_unpaced(int fd) {
  static constexpr char kReno[] = "reno";
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

void task_ended(std::exception_ptr failure) {
  if (failure) core::run_catching("broker-connection", [&] { std::rethrow_exception(failure); });
}

asio::io_context& proxy_loop() {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  };
  static const std::vector<Loop*> loops = [] {
    std::vector<Loop*> out(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    for (auto*& loop : out) {
      loop = new Loop;
      std::thread([io = &loop->io] {
        ::pthread_setname_np(::pthread_self(), "proxy-loop");
        // A handler that throws is reported, and the loop runs on.
        while (!core::run_catching("proxy-loop", [io] { io->run(); })) {
        }
      }).detach();
    }
    return out;
  }();
  static std::atomic<size_t> next{0};
  return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->io;
}

AcceptStep after_accept_error(int error_value) {
  switch (error_value) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptStep::Pause;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EOPNOTSUPP:
    case ECANCELED:
      return AcceptStep::Stop;
    default:
      return AcceptStep::Skip;
  }
}

struct Listener::Impl {
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::string what;
  std::once_flag started;

  Impl(asio::io_context& context, std::string w)
      : io(context), strand(asio::make_strand(context)), acceptor(strand), what(std::move(w)) {}
};

namespace {

// A connection from another user gets no answer. Its end of the stream is
// sent at once and what it already sent is read away (within bounds), so the
// peer sees the connection end cleanly rather than reset.
asio::awaitable<void> turn_away(std::shared_ptr<tcp::socket> socket) {
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(socket->get_executor(), std::chrono::seconds(2));
  limit.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignore;
    if (auto s = weak.lock()) s->close(ignore);
  });
  std::array<char, 4096> buffer;
  for (size_t total = 0; total < kMaxHeadBytes;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  limit.cancel();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> self, std::function<void(int)> serve) {
  asio::steady_timer pause(self->strand);
  while (self->acceptor.is_open()) {
    tcp::socket socket(self->io);
    auto [ec] = co_await self->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      AcceptStep step = after_accept_error(ec.value());
      if (step == AcceptStep::Stop) {
        diag::line("Brokers", "accept on the " + self->what + " stopped", ec.message());
        co_return;
      }
      if (step == AcceptStep::Pause) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    const bool own = peer_is_own_user(socket.native_handle());
    boost::system::error_code release_error;
    int fd = socket.release(release_error);
    if (release_error) continue;
    if (!own) {
      auto stranger = std::make_shared<tcp::socket>(self->strand);
      stranger->assign(tcp::v4(), fd, release_error);
      if (release_error) ::close(fd);
      else asio::co_spawn(self->strand, turn_away(std::move(stranger)), task_ended);
      continue;
    }
    core::run_catching("broker-accept", [&] { serve(fd); });
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::bind(asio::io_context& io, std::string_view what) {
  auto impl = std::make_shared<Impl>(io, std::string(what));
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) send_unpaced(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind " + std::string(what) + ": " + ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    impl->acceptor.close(ec);
    return fail("read " + std::string(what) + " address: " + ec.message());
  }
  impl->port = local.port();
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() { close(); }

uint16_t Listener::port() const { return impl_->port; }

void Listener::start(std::function<void(int fd)> serve) {
  std::call_once(impl_->started, [&] {
    asio::co_spawn(impl_->strand, accept_loop(impl_, std::move(serve)), task_ended);
  });
}

void Listener::close() {
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::dispatch(impl_->strand, [impl = impl_, done] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    done->set_value();
  });
  // Callers outside the event loop may rely on the port refusing connections
  // once close() returns; inside it, waiting could hold the very thread the
  // close needs.
  if (!impl_->io.get_executor().running_in_this_thread())
    closed.wait_for(std::chrono::seconds(5));
}

}  // namespace loopback
