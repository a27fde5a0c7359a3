#pragma once
// Wakes from sleep as the login manager announces them on the system bus:
// its PrepareForSleep signal with false, sent once the machine has resumed.
#include <functional>
#include <memory>

#include "core/result.hpp"

namespace framework {

class LogindWakes {
 public:
  // Listens on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) for wakes
  // announced by org.freedesktop.login1 alone; `on_wake` runs in the calling
  // thread's default main context, whose loop must turn for it. Fails when
  // there is no system bus; a bus whose login manager is missing (or comes
  // later) is listened to all the same.
  static Result<std::unique_ptr<LogindWakes>> listen(std::function<void()> on_wake);
  ~LogindWakes();
  LogindWakes(const LogindWakes&) = delete;
  LogindWakes& operator=(const LogindWakes&) = delete;

 private:
  struct Impl;
  explicit LogindWakes(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
