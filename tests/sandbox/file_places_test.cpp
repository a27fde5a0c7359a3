// The launcher's server of a confined program's file places, driven from a
// thread of the test's own that its filter hands over.
#include "sandbox/file_places.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/os.hpp"

namespace file_places_test {

using namespace std::chrono_literals;

// Whether the server has returned, kept by the server's thread too.
struct Returned {
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
};

// A server that can serve on no longer (its listener is no seccomp
// listener any more) once it has bound a socket for the program, which
// starts its bind thread: it returns, and that thread ends with it.
TEST(FilePlaceServer, EndsWithItsBindThreadWhereItCannotServeOn) {
  std::promise<int> listening;
  std::promise<void> bound, go;
  auto listener_number = listening.get_future();
  auto bound_done = bound.get_future();
  auto go_on = go.get_future();
  // The program: this thread alone, its filter and no_new_privs its own.
  std::thread program([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return listening.set_value(-errno);
    auto listener = sandbox::install_file_place_filter(false, 0);
    if (!listener) return listening.set_value(-1);
    listening.set_value(listener->release());
    core::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    bound.set_value();
    go_on.wait();
    // Handed over, and answered once the listener is gone.
    (void)::unlink("/nonexistent/tessivar-file-places-test");
  });
  const int listener = listener_number.get();
  if (listener < 0) {
    program.join();
    GTEST_SKIP() << "no system call filter with a listener here (" << -listener << ")";
  }
  auto returned = std::make_shared<Returned>();
  std::thread server([listener, returned] {
    sandbox::serve_file_places(core::UniqueFd(listener), {}, sandbox::LinkRules{}, 0);
    std::lock_guard lock(returned->mutex);
    returned->returned = true;
    returned->changed.notify_all();
  });
  bound_done.wait();
  // The listener's number now holds a file no listener is made of.
  core::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(::dup3(null.get(), listener, O_CLOEXEC), 0) << core::last_os_error();
  go.set_value();
  program.join();
  std::unique_lock lock(returned->mutex);
  const bool ended = returned->changed.wait_for(lock, 120s, [&] { return returned->returned; });
  lock.unlock();
  if (ended) {
    server.join();
  } else {
    server.detach();
  }
  EXPECT_TRUE(ended) << "the server waits on its bind thread for ever";
}

}  // namespace file_places_test
