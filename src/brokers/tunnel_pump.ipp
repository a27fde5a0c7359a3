// One direction of a proxy's tunnel on the event loop, shared by the units
// whose tunnels it moves (the verification broker's proxy and the egress
// proxy). It is included by those .cpp units only, so that Asio stays out of
// the headers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "brokers/splice_relay.hpp"

namespace splice_relay {

// Moves what `from` receives to `to` until `from` ends, passing its end on as
// the end of writing; false when either socket failed, and the caller ends
// the tunnel. It reads and writes without waiting while the sockets allow it
// and waits on the event loop only when one would block, so a busy tunnel
// costs a few system calls per buffer (or pipe-full) rather than a trip
// through the loop; it still gives way to the loop's other work regularly.
inline boost::asio::awaitable<bool> pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  // Each direction's pump sets both sockets; the second finds them set.
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (!ec && !to.non_blocking()) to.non_blocking(true, ec);
  Relay relay;
  for (unsigned turns = 1; !ec; ++turns) {
    if (turns % 32 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto step = relay.step(from.native_handle(), to.native_handle());
    if (step == Step::Moved) continue;
    if (step == Step::End) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return true;
    }
    if (step == Step::Failed) break;
    const bool reading = step == Step::WaitRead;
    tcp::socket& waiting = reading ? from : to;
    const auto wait = reading ? tcp::socket::wait_read : tcp::socket::wait_write;
    std::tie(ec) = co_await waiting.async_wait(wait, asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

}  // namespace splice_relay
