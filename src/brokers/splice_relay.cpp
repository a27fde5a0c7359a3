#include "brokers/splice_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace splice_relay {

namespace {

// A read this large that comes back full means bulk is flowing.
constexpr size_t kCopyBuffer = 16384;
// As much as the pipe holds.
constexpr size_t kMostPerSplice = size_t{1} << 30;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::atomic<size_t> enlarged_pipes{0};

// Takes one of the enlarged pipes' places, if one is free.
bool take_enlarged_place() {
  size_t held = enlarged_pipes.load(std::memory_order_relaxed);
  while (held < kMostEnlargedPipes)
    if (enlarged_pipes.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

Relay::Relay(unsigned pipe_room) : buffer_(new char[kCopyBuffer]), wanted_room_(pipe_room) {}

Relay::~Relay() {
  if (enlarged_) enlarged_pipes.fetch_sub(1, std::memory_order_relaxed);
}

size_t Relay::pipe_room() const {
  if (!write_end_) return 0;
  int room = ::fcntl(write_end_.get(), F_GETPIPE_SZ);
  return room > 0 ? static_cast<size_t>(room) : 0;
}

Step Relay::step(int from, int to) { return buffer_ ? copy(from, to) : splice(from, to); }

Step Relay::copy(int from, int to) {
  bool full = false;
  while (queued_ == 0) {
    ssize_t n = ::recv(from, buffer_.get(), kCopyBuffer, 0);
    if (n > 0) {
      offset_ = 0;
      queued_ = static_cast<size_t>(n);
      full = queued_ == kCopyBuffer;
    } else if (n == 0) {
      return Step::End;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Step::WaitRead;
    } else if (errno != EINTR) {
      return Step::Failed;
    }
  }
  while (queued_ > 0) {
    ssize_t n = ::send(to, buffer_.get() + offset_, queued_, MSG_NOSIGNAL);
    if (n > 0) {
      offset_ += static_cast<size_t>(n);
      queued_ -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Step::WaitWrite;
    } else if (n == 0 || errno != EINTR) {
      return Step::Failed;
    }
  }
  // Where no pipe can be had (out of descriptors), the copying goes on.
  int ends[2];
  if (full && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_end_ = core::UniqueFd(ends[0]);
    write_end_ = core::UniqueFd(ends[1]);
    buffer_.reset();
    if (take_enlarged_place()) {
      enlarged_ = ::fcntl(write_end_.get(), F_SETPIPE_SZ, wanted_room_) >= 0;
      if (!enlarged_) enlarged_pipes.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return Step::Moved;
}

Step Relay::splice(int from, int to) {
  while (queued_ == 0) {
    ssize_t n = ::splice(from, nullptr, write_end_.get(), nullptr, kMostPerSplice, kSpliceFlags);
    if (n > 0) {
      queued_ = static_cast<size_t>(n);
    } else if (n == 0) {
      return Step::End;
    } else if (errno == EAGAIN) {
      return Step::WaitRead;
    } else if (errno != EINTR) {
      return Step::Failed;
    }
  }
  while (queued_ > 0) {
    ssize_t n = ::splice(read_end_.get(), nullptr, to, nullptr, queued_, kSpliceFlags);
    if (n > 0) {
      queued_ -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return Step::WaitWrite;
    } else if (n == 0 || errno != EINTR) {
      return Step::Failed;
    }
  }
  return Step::Moved;
}

}  // namespace splice_relay
