#pragma once
// The shared asynchronous runtime: worker threads for short non-blocking work,
// sockets and timers, and a growing pool for blocking work (process spawns,
// git, probes, file work). One per process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "core/panic.hpp"
#include "core/result.hpp"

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

// Runs `task` on the blocking pool and waits for its answer. A task that
// panics answers "task panicked", the runtime's description of the failure.
template <class T>
Result<T> run_blocking_and_wait(Runtime& rt, std::function<T()> task) {
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  auto done = answer->get_future();
  rt.spawn_blocking([answer, task = std::move(task)] {
    std::optional<T> value;
    if (core::run_catching("blocking-task", [&] { value.emplace(task()); })) answer->set_value(std::move(value));
    else answer->set_value(std::nullopt);
  });
  auto value = done.get();
  if (!value) return fail("task panicked");
  return std::move(*value);
}

}  // namespace framework
