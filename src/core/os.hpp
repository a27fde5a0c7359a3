#pragma once
// Small operating-system helpers: owned descriptors and error texts.
#include <string>
#include <utility>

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

}  // namespace core
