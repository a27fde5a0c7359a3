#pragma once
// The shared asynchronous runtime: worker threads for short non-blocking work,
// sockets and timers, and a growing pool for blocking work (process spawns,
// git, probes, file work). One per process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace framework {

class Runtime {
 public:
  explicit Runtime(size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs on a worker thread. The task must not block for long.
  void spawn(std::function<void()> task);
  // Runs on the blocking pool, which grows while every thread is busy.
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on a worker after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs `task` on a worker every `period`, the first time after `first`,
  // while it returns true.
  void every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<bool()> task);

  // The event loop behind the workers, for modules that run sockets on it.
  boost::asio::io_context& io();

  // Threads of the blocking pool right now (for tests and diagnostics).
  size_t blocking_threads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace framework
