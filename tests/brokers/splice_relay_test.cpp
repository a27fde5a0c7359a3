// The relay of the proxies' tunnels, step by step on loopback
// sockets.
#include "brokers/splice_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using splice_relay::Step;

// Two ends of one loopback TCP connection: {connecting end, accepted end}.
std::pair<int, int> connected_pair() {
  uint16_t port = 0;
  int listener = testing_support::listen_loopback(port);
  int out = testing_support::connect_loopback(port);
  int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {out, in};
}

void make_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(SpliceRelay, MovesWhatArrivesWaitsOnEitherSideAndPassesOnTheEnd) {
  auto [writer, source] = connected_pair();
  auto [destination, reader] = connected_pair();
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  for (int fd : {writer, source, destination, reader}) make_non_blocking(fd);
  splice_relay::Relay relay;

  EXPECT_EQ(relay.step(source, destination), Step::WaitRead);

  // Until the destination's reader stops keeping up, everything moves: a
  // few bytes copied, then bulk through the pipe.
  ASSERT_EQ(::send(writer, "hello", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(readable_within(source, 5000));
  EXPECT_EQ(relay.step(source, destination), Step::Moved);
  ASSERT_TRUE(readable_within(reader, 5000));
  char hello[5];
  ASSERT_EQ(::recv(reader, hello, sizeof hello, 0), 5);
  EXPECT_EQ(std::string_view(hello, 5), "hello");
  const std::string block(65536, 'x');
  size_t sent = 0;
  Step step = Step::Moved;
  for (int turns = 0; step != Step::WaitWrite && turns < 20000; ++turns) {
    ssize_t n = ::send(writer, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (readable_within(source, 100)) step = relay.step(source, destination);
  }
  EXPECT_EQ(step, Step::WaitWrite);

  // Once the reader takes what waits, the rest follows, then the end.
  ::shutdown(writer, SHUT_WR);
  size_t received = 0;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (step != Step::End && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(reader, buf, sizeof buf, 0);
    if (n > 0) received += static_cast<size_t>(n);
    step = relay.step(source, destination);
    if (step == Step::WaitRead) readable_within(source, 100);
  }
  EXPECT_EQ(step, Step::End);
  ::shutdown(destination, SHUT_WR);
  while (readable_within(reader, 5000)) {
    ssize_t n = ::recv(reader, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  EXPECT_EQ(received, sent);
  for (int fd : {writer, source, destination, reader}) ::close(fd);
}

// Closing a socket with unread bytes on it resets its connection; the
// relay then fails, whether the reset end is its source or its destination.
TEST(SpliceRelay, AResetOnEitherSideFails) {
  for (bool source_reset : {true, false}) {
    SCOPED_TRACE(source_reset ? "source reset" : "destination reset");
    auto [writer, source] = connected_pair();
    auto [destination, reader] = connected_pair();
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    make_non_blocking(source);
    make_non_blocking(destination);
    int reset = source_reset ? writer : reader;
    ::send(source_reset ? source : destination, "unread", 6, MSG_NOSIGNAL);
    ASSERT_TRUE(readable_within(reset, 5000));
    ::close(reset);
    if (!source_reset) ::send(writer, "more", 4, MSG_NOSIGNAL);
    ASSERT_TRUE(readable_within(source, 5000));
    splice_relay::Relay relay;
    Step step = relay.step(source, destination);
    // A reset may arrive only after the first bytes went out.
    if (!source_reset && step == Step::Moved) step = relay.step(source, destination);
    EXPECT_EQ(step, Step::Failed);
    for (int fd : {writer, source, destination, reader})
      if (fd != reset) ::close(fd);
  }
}

// One relay between two loopback connections, with a writer at one end and
// a reader at the other.
struct RelayFixture {
  int writer, source, destination, reader;
  splice_relay::Relay relay;

  explicit RelayFixture(unsigned pipe_room = splice_relay::kPipeRoom) : relay(pipe_room) {
    std::tie(writer, source) = connected_pair();
    std::tie(destination, reader) = connected_pair();
    make_non_blocking(source);
    make_non_blocking(destination);
  }
  ~RelayFixture() {
    for (int fd : {writer, source, destination, reader}) ::close(fd);
  }

  // Sends `bytes` through the relay and reads them at the other end: what
  // came out, or less on a failure or after 30 s.
  std::string pass(const std::string& bytes) {
    std::string out;
    size_t sent = 0;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      if (sent < bytes.size()) {
        ssize_t n = ::send(writer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (readable_within(source, 10) && relay.step(source, destination) == Step::Failed) break;
      while (readable_within(reader, 0)) {
        ssize_t n = ::recv(reader, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
    return out;
  }
};

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// A pipe whose room cannot be had (more than the kernel grants anyone)
// keeps its default room, and everything still goes through, in order.
TEST(SpliceRelay, APipeThatCannotGrowKeepsItsDefaultRoom) {
  splice_relay::close_idle_pipes();
  RelayFixture tunnel((1u << 31) + 4096u);
  const std::string bytes = pattern(4 << 20);
  EXPECT_EQ(tunnel.pass(bytes), bytes);
  EXPECT_EQ(tunnel.relay.pipe_room(), 65536u);
}

// Only a few relays of the process hold an enlarged pipe at once; the next
// keeps the default room, and a place that ends is free for the next relay.
TEST(SpliceRelay, OnlyAFewPipesGrowAtOnce) {
  splice_relay::close_idle_pipes();
  const std::string bytes = pattern(1 << 20);
  std::vector<std::unique_ptr<RelayFixture>> tunnels;
  for (size_t i = 0; i < splice_relay::kMostEnlargedPipes; ++i) {
    tunnels.push_back(std::make_unique<RelayFixture>());
    ASSERT_EQ(tunnels.back()->pass(bytes), bytes);
    ASSERT_EQ(tunnels.back()->relay.pipe_room(), splice_relay::kPipeRoom);
  }
  RelayFixture beyond;
  EXPECT_EQ(beyond.pass(bytes), bytes);
  EXPECT_EQ(beyond.relay.pipe_room(), 65536u);

  tunnels.pop_back();
  RelayFixture next;
  EXPECT_EQ(next.pass(bytes), bytes);
  EXPECT_EQ(next.relay.pipe_room(), splice_relay::kPipeRoom);
}

// However many relays move bulk at once, the process has at most kMostPipes
// pipes: a relay that finds none free copies, and every byte still arrives
// in order. A drained pipe goes back, and only kMostIdlePipes of them stay
// open for the next relays.
TEST(SpliceRelay, PipesAreSharedAndBounded) {
  using splice_relay::kMostIdlePipes;
  using splice_relay::kMostPipes;
  splice_relay::close_idle_pipes();
  const size_t pipes_before = testing_support::pipe_descriptors();
  const std::string stream = pattern(64 << 20);
  struct Tunnel {
    RelayFixture fixture;
    size_t sent = 0;
    std::string out;
  };
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (size_t i = 0; i < kMostPipes + 4; ++i) {
    auto& t = *tunnels.emplace_back(std::make_unique<Tunnel>());
    // Bulk flows, then the reader stops taking it: the relay waits to write
    // with what it could not pass on.
    t.out = t.fixture.pass(stream.substr(0, 1 << 18));
    t.sent = t.out.size();
    ASSERT_EQ(t.sent, size_t{1} << 18);
    for (int fd : {t.fixture.destination, t.fixture.reader}) {
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, fd == t.fixture.reader ? SO_RCVBUF : SO_SNDBUF, &small, sizeof small);
    }
    Step step = Step::Moved;
    for (int turns = 0; step != Step::WaitWrite && turns < 20000; ++turns) {
      ssize_t n = ::send(t.fixture.writer, stream.data() + t.sent, std::min<size_t>(65536, stream.size() - t.sent),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) t.sent += static_cast<size_t>(n);
      if (readable_within(t.fixture.source, 10)) step = t.fixture.relay.step(t.fixture.source, t.fixture.destination);
    }
    ASSERT_EQ(step, Step::WaitWrite) << "tunnel " << i;
  }
  size_t holding = 0;
  for (const auto& t : tunnels) holding += t->fixture.relay.pipe_room() > 0;
  EXPECT_EQ(holding, kMostPipes);
  EXPECT_LE(testing_support::pipe_descriptors() - pipes_before, 2 * kMostPipes);

  // Everything arrives once the readers take it, and each writer's end is
  // passed on.
  char buf[65536];
  for (auto& tunnel : tunnels) {
    Tunnel& t = *tunnel;
    ::shutdown(t.fixture.writer, SHUT_WR);
    Step step = Step::Moved;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (step != Step::End && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(t.fixture.reader, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) t.out.append(buf, static_cast<size_t>(n));
      step = t.fixture.relay.step(t.fixture.source, t.fixture.destination);
      if (step == Step::Failed) break;
      if (step == Step::WaitWrite) readable_within(t.fixture.reader, 10);
    }
    ASSERT_EQ(step, Step::End);
    while (t.out.size() < t.sent && readable_within(t.fixture.reader, 5000)) {
      ssize_t n = ::recv(t.fixture.reader, buf, sizeof buf, 0);
      if (n <= 0) break;
      t.out.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(t.out == stream.substr(0, t.sent)) << t.out.size() << " of " << t.sent << " bytes";
    EXPECT_EQ(t.fixture.relay.pipe_room(), 0u);
  }
  EXPECT_LE(testing_support::pipe_descriptors() - pipes_before, 2 * kMostIdlePipes);
}

}  // namespace
