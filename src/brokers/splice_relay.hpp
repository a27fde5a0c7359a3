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
#include <cstddef>
#include <memory>

#include "core/os.hpp"

namespace splice_relay {

// The room a relay asks for its pipe once bulk flows (the default is 64 KiB):
// a larger pipe moves more per splice, in fewer and larger segments.
inline constexpr unsigned kPipeRoom = 1u << 20;
// How many relays of the process hold such a pipe at once; the others keep
// the default room. Every pipe's room counts against its user's allowance
// (fs.pipe-user-pages-soft, 64 MiB by default), which, once spent, shrinks
// every new pipe of that user, in any program: the proxies keep to a small
// part of it.
inline constexpr size_t kMostEnlargedPipes = 8;

enum class Step {
  Moved,      // bytes went through: step again
  WaitRead,   // the source has nothing to read yet
  WaitWrite,  // the destination cannot take more yet
  End,        // the source has ended and all it sent has been passed on
  Failed,     // either socket failed
};

class Relay {
 public:
  // `pipe_room` is asked for when the pipe is made; where it cannot be had,
  // the pipe keeps its default room.
  explicit Relay(unsigned pipe_room = kPipeRoom);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Moves what is ready from `from` to `to`: at most one buffer, or one
  // pipe-full.
  Step step(int from, int to);

  // The room of the relay's pipe in bytes: 0 while it copies.
  size_t pipe_room() const;

 private:
  Step copy(int from, int to);
  Step splice(int from, int to);

  std::unique_ptr<char[]> buffer_;       // while copying
  core::UniqueFd read_end_, write_end_;  // once splicing
  size_t offset_ = 0;                    // of what is still to be written, in the buffer
  size_t queued_ = 0;                    // read from the source, not yet passed on
  unsigned wanted_room_;
  bool enlarged_ = false;  // holds one of the kMostEnlargedPipes
};

}  // namespace splice_relay
