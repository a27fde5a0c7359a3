#include "brokers/splice_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace splice_relay {

namespace {

// A read this large that comes back full means bulk is flowing.
constexpr size_t kCopyBuffer = 16384;
// As much as the pipe holds.
constexpr size_t kMostPerSplice = size_t{1} << 30;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// The pipes of the process: how many there are, how many of them are
// enlarged, and the drained ones kept for the next relay.
struct PipeSupply {
  std::mutex mutex;
  std::vector<Pipe> idle;
  size_t open = 0;
  size_t enlarged = 0;
};

PipeSupply& supply() {
  static auto* pipes = new PipeSupply;  // outlives relays that end at exit
  return *pipes;
}

// Forgets a pipe that is closed (when `pipe` goes) rather than kept.
void forget_pipe(PipeSupply& s, const Pipe& pipe) {
  --s.open;
  if (pipe.enlarged) --s.enlarged;
}

}  // namespace

void close_idle_pipes() {
  std::vector<Pipe> closing;
  PipeSupply& s = supply();
  std::lock_guard lock(s.mutex);
  for (const Pipe& pipe : s.idle) forget_pipe(s, pipe);
  closing.swap(s.idle);
}

Relay::Relay(unsigned pipe_room) : wanted_room_(pipe_room) {}

Relay::~Relay() {
  if (!pipe_) return;
  // A pipe that still holds bytes of this tunnel is no use to another.
  if (queued_ == 0) {
    give_back_pipe();
    return;
  }
  PipeSupply& s = supply();
  std::lock_guard lock(s.mutex);
  forget_pipe(s, *pipe_);
}

size_t Relay::pipe_room() const {
  if (!pipe_) return 0;
  int room = ::fcntl(pipe_->write_end.get(), F_GETPIPE_SZ);
  return room > 0 ? static_cast<size_t>(room) : 0;
}

bool Relay::take_pipe() {
  PipeSupply& s = supply();
  bool make = false, enlarge = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.idle.empty()) {
      pipe_ = std::move(s.idle.back());
      s.idle.pop_back();
    } else if (s.open < kMostPipes) {
      ++s.open;
      make = true;
    } else {
      return false;
    }
    if (!pipe_ || !pipe_->enlarged) {
      enlarge = s.enlarged < kMostEnlargedPipes;
      if (enlarge) ++s.enlarged;
    }
  }
  if (make) {
    int ends[2];
    // Where no pipe can be had (out of descriptors), the copying goes on.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::lock_guard lock(s.mutex);
      --s.open;
      if (enlarge) --s.enlarged;
      return false;
    }
    pipe_.emplace();
    pipe_->read_end = core::UniqueFd(ends[0]);
    pipe_->write_end = core::UniqueFd(ends[1]);
  }
  if (enlarge) {
    pipe_->enlarged = ::fcntl(pipe_->write_end.get(), F_SETPIPE_SZ, wanted_room_) >= 0;
    if (!pipe_->enlarged) {
      std::lock_guard lock(s.mutex);
      --s.enlarged;
    }
  }
  return true;
}

void Relay::give_back_pipe() {
  Pipe pipe = std::move(*pipe_);
  pipe_.reset();
  PipeSupply& s = supply();
  std::lock_guard lock(s.mutex);
  if (s.idle.size() < kMostIdlePipes) {
    s.idle.push_back(std::move(pipe));
    return;
  }
  forget_pipe(s, pipe);
}

Step Relay::step(int from, int to) {
  // A relay switches between copying and splicing only with nothing queued.
  if (pipe_ || (bulk_ && queued_ == 0 && take_pipe())) {
    buffer_.reset();
    return splice(from, to);
  }
  return copy(from, to);
}

Step Relay::copy(int from, int to) {
  if (!buffer_) buffer_.reset(new char[kCopyBuffer]);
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
  if (full) bulk_ = true;
  return Step::Moved;
}

Step Relay::splice(int from, int to) {
  while (queued_ == 0) {
    ssize_t n = ::splice(from, nullptr, pipe_->write_end.get(), nullptr, kMostPerSplice, kSpliceFlags);
    if (n > 0) {
      queued_ = static_cast<size_t>(n);
    } else if (n == 0) {
      give_back_pipe();
      return Step::End;
    } else if (errno == EAGAIN) {
      // Drained: another relay may use the pipe while this one waits.
      give_back_pipe();
      return Step::WaitRead;
    } else if (errno != EINTR) {
      return Step::Failed;
    }
  }
  while (queued_ > 0) {
    ssize_t n = ::splice(pipe_->read_end.get(), nullptr, to, nullptr, queued_, kSpliceFlags);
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
