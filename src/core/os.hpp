#pragma once
// Small operating-system helpers: owned descriptors and error texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace core {

// "No such file or directory (os error 2)"
std::string os_error(int err);
// os_error(errno)
std::string last_os_error();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying on EINTR and short writes. False with errno set
// on failure.
bool write_all(int fd, const void* data, size_t size);

// Sets O_NONBLOCK on the descriptor (best effort).
void set_nonblocking(int fd);
// Writes every byte to a non-blocking descriptor, waiting for room in it at
// most until `limit` has passed since the call: "timed out" then, else the
// system error text. A reader that stops reading can never hold the writer.
Status write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

// The home folder the account database names for the user called `name`,
// or for this process's user when there is none; nothing when it names
// none. Safe on any thread (getpwnam_r, getpwuid_r).
std::optional<std::string> account_home(std::optional<std::string_view> name = std::nullopt);

// Ends the process by `sig` with its default action, as if nothing had
// handled it: its disposition is reset, it is unblocked on this thread and
// raised, so the parent's wait sees a death by that signal (the status that
// shells and service managers read as a requested stop). Should the raise
// return, the process ends with status 128 + sig.
[[noreturn]] void end_by_signal(int sig);

}  // namespace core
