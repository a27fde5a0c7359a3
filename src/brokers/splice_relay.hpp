#pragma once
// One direction of a tunnel between two sockets. A tunnel starts out copying
// through a small buffer, which costs the fewest system calls for a short
// exchange; once a read fills that buffer, bulk is flowing, and the bytes
// move through a pipe from then on: from one socket's receive queue to the
// other's send queue inside the kernel, never copied into the process. Both
// sockets must be non-blocking; the caller waits on its event loop for what
// a step asks. A splice cannot be told not to raise SIGPIPE when the
// destination's peer has gone, as a send can: the program ignores SIGPIPE
// from its entry.
#include <memory>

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
  Relay();

  // Moves what is ready from `from` to `to`: at most one buffer, or one
  // pipe-full.
  Step step(int from, int to);

 private:
  Step copy(int from, int to);
  Step splice(int from, int to);

  std::unique_ptr<char[]> buffer_;       // while copying
  core::UniqueFd read_end_, write_end_;  // once splicing
  size_t offset_ = 0;                    // of what is still to be written, in the buffer
  size_t queued_ = 0;                    // read from the source, not yet passed on
};

}  // namespace splice_relay
