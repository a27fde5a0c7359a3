/*
 * Wraps system calls so that callers get error texts, optionals or a Status. Error texts come from
 * errno, so they must be taken before another call changes it. Of the two writers, write_all has
 * no time limit, and write_all_within polls a non-blocking descriptor up to a deadline.
 */
#include "core/os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace core {

std::string os_error(int err) {
  char buf[256];
  // This form of strerror_r may return a fixed string and leave buf untouched, so only the
  // returned pointer is used.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() { return os_error(errno); }

std::optional<std::string> account_home(std::optional<std::string_view> name) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure to suggest.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  const std::string named(name.value_or(""));
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = name ? ::getpwnam_r(named.c_str(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles up to 1 MiB, six times from 16384; if that is still too small, the answer
    // is nothing.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

void UniqueFd::reset(int fd) {
  // Descriptor 0 is valid, so only negative values mean empty. Passing the descriptor already held
  // would close it and keep its number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Status write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
    // The pipe is full: wait for room, never past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as timed out. An
    // interrupted poll comes back here with a fresh remainder.
    if (left.count() <= 0) return fail("timed out");
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return fail(last_os_error());
    // POLLERR/POLLHUP: the next write reports the error (EPIPE).
  }
  return {};
}

void end_by_signal(int sig) {
  struct sigaction dfl {};
  // The default action is restored before the signal is unblocked; otherwise one already pending
  // would run the old handler.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace core
