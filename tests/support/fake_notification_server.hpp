#pragma once
// A desktop's notification server on a private bus: it records every Notify
// call, and answers it with an id, with a D-Bus error, or never. Serves on a
// thread of its own until destroyed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FakeNotificationServer {
 public:
  struct Call {
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    size_t hints = 0;
    int32_t expire_timeout = 0;
  };
  enum class Answer { Id, Error, Never };

  // With Answer::Error every call answers the D-Bus error `error_name`.
  explicit FakeNotificationServer(const std::string& bus_address, Answer answer = Answer::Id,
                                  std::string error_name = "");
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool ready() const;
  std::vector<Call> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
