#pragma once
// A private connection to the X server that DISPLAY names. Xlib's default
// handlers end the process on a protocol error or a lost connection; ours only
// record what happened on the connection it happened on, so that a window that
// vanished mid-call or a server that went away fails that call and nothing
// else. Every unit that talks to the X server opens its connections here.
#include <optional>
#include <string>

#include "core/result.hpp"

struct _XDisplay;

namespace x11 {

class Connection {
 public:
  // Fails with the reason when DISPLAY is unset or the server cannot be reached.
  static Result<Connection> open();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  _XDisplay* display() const { return display_; }

  // Waits for the server to handle every request sent so far, then answers
  // the first protocol error recorded on this connection since the previous
  // call (as Xlib's own text), clearing it. A lost connection is an error too.
  std::optional<std::string> sync_error();

  // Whether the connection was lost; nothing more should be sent on it.
  bool lost() const;

 private:
  explicit Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_ = nullptr;
};

}  // namespace x11
