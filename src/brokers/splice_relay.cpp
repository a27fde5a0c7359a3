#include "brokers/splice_relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace splice_relay {

namespace {

// As much as the pipe holds. Its room is left at the default (64 KiB): a
// larger one moved no faster here, and every pipe's room counts against the
// user's allowance, which, once spent, shrinks every new pipe of the user.
constexpr size_t kMostPerStep = size_t{1} << 20;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

std::optional<Relay> Relay::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  return Relay(core::UniqueFd(ends[0]), core::UniqueFd(ends[1]));
}

Step Relay::step(int from, int to) {
  while (queued_ == 0) {
    ssize_t n = ::splice(from, nullptr, write_end_.get(), nullptr, kMostPerStep, kFlags);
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
    ssize_t n = ::splice(read_end_.get(), nullptr, to, nullptr, queued_, kFlags);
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
