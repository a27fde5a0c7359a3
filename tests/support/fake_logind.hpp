#pragma once
// A login manager on a private bus that answers Inhibit with one end of a
// pipe and keeps the other, so a test can tell when every copy of the handed
// descriptor is closed, and announces sleep and wake when told. Serves on a
// thread of its own until destroyed.
#include <array>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class FakeLogind {
 public:
  // `error_name` set: every Inhibit answers that D-Bus error instead.
  explicit FakeLogind(const std::string& bus_address, std::string error_name = "");
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const;
  // The (what, who, why, mode) arguments of each Inhibit call so far.
  std::vector<std::array<std::string, 4>> calls() const;
  // Whether the descriptor handed out by call `i` has been closed by every
  // holder, waiting up to `wait_ms` for it.
  bool closed(size_t i, int wait_ms) const;
  // The inode of the pipe handed out by call `i`.
  ino_t inode(size_t i) const;
  // Announces that the machine goes to sleep (true) or has woken (false),
  // as the PrepareForSleep signal; whether it was sent.
  bool announce_sleep(bool going_to_sleep) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
