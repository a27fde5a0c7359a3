#pragma once
// One direction of a tunnel between two sockets, moved through a pipe: the
// bytes go from one socket's receive queue to the other's send queue inside
// the kernel and are never copied into the process. Both sockets must be
// non-blocking; the caller waits on its event loop for what a step asks.
// Unlike a send, a splice cannot be told not to raise SIGPIPE when the
// destination's peer has gone: the program ignores SIGPIPE from its entry.
#include <optional>

#include "core/os.hpp"

namespace splice_relay {

enum class Step {
  Moved,      // bytes went through: step again
  WaitRead,   // the source has nothing to read yet
  WaitWrite,  // the destination cannot take more yet
  End,        // the source has ended and all it sent has been passed on
  Failed,     // either socket failed
};

class Relay {
 public:
  // None when no pipe can be had (out of descriptors); the caller copies
  // through a buffer of its own then.
  static std::optional<Relay> open();

  // Moves what is ready from `from` to `to`, at most one pipe-full.
  Step step(int from, int to);

 private:
  Relay(core::UniqueFd read_end, core::UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}
  core::UniqueFd read_end_, write_end_;
  size_t queued_ = 0;  // read from the source, not yet passed on
};

}  // namespace splice_relay
