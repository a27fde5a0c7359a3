#pragma once
// System-wide shortcuts on X11: each accelerator's key is grabbed on the root
// window over a connection of its own, so that a press reaches this program
// whichever window has the keyboard, and a key another client already holds
// fails its registration with nothing left grabbed. The connection is read
// by whoever owns the loop: readable() is its descriptor, dispatch() hands
// the presses and releases waiting to a listener on the calling thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/x11_connection.hpp"
#include "framework/types.hpp"

namespace framework {

// An accelerator as the shell writes it ("CmdOrCtrl+Shift+R"), read without
// a display: the modifiers and the key's X keysym name ("r", "F5", "space").
struct Chord {
  enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const Chord&) const = default;
};
Result<Chord> parse_accelerator(std::string_view accelerator);

class X11Hotkeys {
 public:
  using Listener = std::function<void(const std::string& accelerator, ShortcutState state)>;

  // Opens the connection (DISPLAY) and reads the keyboard's modifier map.
  static Result<std::unique_ptr<X11Hotkeys>> open();
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Grabs the accelerator's key with its modifiers, alone and with Caps Lock,
  // Num Lock and both. Fails for an accelerator this keyboard cannot type, one
  // already grabbed here under another spelling, or a key another client
  // holds in any of those forms; a failed grab keeps none of them.
  Status grab(const std::string& accelerator);

  // The connection's descriptor: readable when events may be waiting.
  int readable() const;

  // Reads every event waiting (also those an earlier round trip queued) and
  // hands each press and release of a grabbed key to `listener`, on the
  // calling thread. A held key's repeats are not presses. Answers false once
  // the connection is lost: nothing more will come.
  bool dispatch(const Listener& listener);

 private:
  struct Binding {
    std::string accelerator;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
  };
  X11Hotkeys(x11::Connection connection, unsigned long root);
  Result<unsigned> x_modifiers(unsigned chord_modifiers) const;

  std::mutex mutex_;  // the connection and the tables
  x11::Connection connection_;
  unsigned long root_ = 0;
  unsigned num_lock_ = 0, alt_ = 0, super_ = 0;  // X modifier masks; 0: not on this keyboard
  std::vector<Binding> bindings_;
  std::map<unsigned, std::string> held_;  // keycode → accelerator, between press and release
};

}  // namespace framework
