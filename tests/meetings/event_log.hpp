#pragma once
// What an application emits, kept as "<event> <payload JSON>" lines in the
// order they came, whichever thread emitted them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace meetings_tests {

class EventLog {
 public:
  // Records every event the application emits from now on; it must emit
  // nothing once the log is gone.
  void listen(const framework::AppHandle& app) {
    app.add_event_listener([this](std::string_view e, const json::Value& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(e) + " " + p.dump());
    });
  }

  // The events recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace meetings_tests
