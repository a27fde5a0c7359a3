#pragma once
// One direction of a tunnel between two sockets. A tunnel starts out copying
// through a small buffer, which costs the fewest system calls for a short
// exchange; once a read fills that buffer, bulk is flowing, and the bytes
// move through a pipe from then on, while one can be had: from one socket's
// receive queue to the other's send queue inside the kernel, never copied
// into the process. Pipes are shared by all relays of the process: a relay
// holds one only while bytes flow and gives it back once it has drained, and
// a relay that finds none free copies. Both sockets must be non-blocking;
// the caller waits on its event loop for what a step asks. A splice cannot
// be told not to raise SIGPIPE when the destination's peer has gone, as a
// send can: the program ignores SIGPIPE from its entry.
#include <cstddef>
#include <memory>
#include <optional>

#include "core/os.hpp"

namespace splice_relay {

// The room a relay asks for its pipe once bulk flows (the default is 64 KiB):
// a larger pipe moves more per splice, in fewer and larger segments.
inline constexpr unsigned kPipeRoom = 1u << 20;
// Every pipe's room counts against its user's allowance
// (fs.pipe-user-pages-soft, 64 MiB by default), which, once spent, shrinks
// every new pipe of that user, in any program: the proxies keep to a small
// part of it, however many tunnels stay open.
// How many pipes of the process have that room at once; the others keep
// the default room.
inline constexpr size_t kMostEnlargedPipes = 8;
// How many pipes the relays of the process have at once, held while bytes
// flow or kept for the next relay; a relay that finds none free copies.
inline constexpr size_t kMostPipes = 32;
// How many drained pipes are kept for the next relay; the others are closed.
inline constexpr size_t kMostIdlePipes = 8;

// Closes the drained pipes kept for the next relay, so that the next relay
// makes its own (a test starts from a known supply).
void close_idle_pipes();

enum class Step {
  Moved,      // bytes went through: step again
  WaitRead,   // the source has nothing to read yet
  WaitWrite,  // the destination cannot take more yet
  End,        // the source has ended and all it sent has been passed on
  Failed,     // either socket failed
};

// A pipe of the process's shared supply.
struct Pipe {
  core::UniqueFd read_end, write_end;
  bool enlarged = false;  // holds one of the kMostEnlargedPipes
};

class Relay {
 public:
  // `pipe_room` is asked for a pipe that has the default room when the
  // relay takes it; where it cannot be had, the pipe keeps that room.
  explicit Relay(unsigned pipe_room = kPipeRoom);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Moves what is ready from `from` to `to`: at most one buffer, or one
  // pipe-full.
  Step step(int from, int to);

  // The room of the pipe the relay holds, in bytes: 0 while it holds none.
  size_t pipe_room() const;

 private:
  Step copy(int from, int to);
  Step splice(int from, int to);
  // Takes a pipe from the shared supply, if one is free.
  bool take_pipe();
  // Gives the drained pipe back.
  void give_back_pipe();

  std::unique_ptr<char[]> buffer_;  // while copying
  std::optional<Pipe> pipe_;        // while splicing
  size_t offset_ = 0;               // of what is still to be written, in the buffer
  size_t queued_ = 0;               // read from the source, not yet passed on
  unsigned wanted_room_;
  bool bulk_ = false;  // a read once filled the buffer: splice when a pipe is free
};

}  // namespace splice_relay
