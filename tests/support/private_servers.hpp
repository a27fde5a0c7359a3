#pragma once
// Private display and sound servers for tests that need a real one: each
// started by the test itself (its own socket, nothing shared with the
// machine), ended by pid when the object goes. When one cannot start, ready()
// is false and why_not() tells why, for the skip message.
#include <filesystem>
#include <string>

#include "core/process.hpp"

namespace testing_support {

// What the three servers share: the child ended by pid when the object goes,
// whether it came up, why not, and where clients reach it.
class PrivateServer {
 public:
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

 protected:
  PrivateServer() = default;
  ~PrivateServer();

  proc::Child child_;
  bool ready_ = false;
  std::string why_not_;
  std::string address_;
};

// A sound server with one null output (its monitor is the default monitor),
// listening only on a private socket.
class SoundServer : public PrivateServer {
 public:
  SoundServer();
  // For PULSE_SERVER: "unix:<socket>".
  const std::string& address() const { return address_; }
};

// How many direct children of `parent` are bubblewrap running WebKit's web
// content process (the confined web content of a desktop window).
size_t confined_web_processes(int parent);

// An X server without a screen to show (Xvfb) on a free display number.
class XServer : public PrivateServer {
 public:
  // `screen`: Xvfb's screen 0, "<width>x<height>x<depth>".
  explicit XServer(const std::string& screen = "640x480x24");
  // For DISPLAY: ":<n>".
  const std::string& display() const { return address_; }
};

// A small window manager (openbox) on `server`'s display, with a
// configuration of its own: an undecorated window has no border either, so
// its frame stands where the window asked to be.
class WindowManager : public PrivateServer {
 public:
  explicit WindowManager(const XServer& server);
};

// A compositing manager (xcompmgr) on `server`'s display: from when it owns
// the display's compositing selection, windows may be transparent. Whether
// it came up is for the caller to see (the selection's owner).
class Compositor : public PrivateServer {
 public:
  explicit Compositor(const XServer& server);
  // Whether it still runs (it can end at its start on a busy machine).
  bool running();
  // What it wrote on standard error, for a failure message.
  std::string output() const;

 private:
  std::filesystem::path log_;
};

// A message bus daemon of our own on a private socket (the session
// configuration, so anyone may own any name on it).
class MessageBus : public PrivateServer {
 public:
  MessageBus();
  // For DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS: "unix:path=<socket>".
  const std::string& address() const { return address_; }
};

}  // namespace testing_support
