/*
 * Runs callbacks on two sets of threads that share one Impl. A fixed number of workers run the
 * io_context, which serves posted tasks and timers; blocking tasks go to a queue drained by
 * detached threads that come and go with the load. Both sides pass each task through
 * core::run_catching. A timer is kept alive by its own handler, and a blocking thread holds a
 * share of the Impl, so it can finish after the Runtime is gone.
 */
#include "framework/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/panic.hpp"

namespace framework {

namespace asio = boost::asio;

namespace {
// Idle blocking threads leave after this long; busy bursts grow the pool up
// to the cap, beyond which tasks wait in the queue.
constexpr auto kBlockingIdle = std::chrono::seconds(10);
constexpr size_t kBlockingMax = 512;
}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> workers;

  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> pool_queue;
  size_t pool_threads = 0;
  size_t pool_idle = 0;

  void blocking_loop() {
    std::unique_lock lock(pool_mutex);
    while (true) {
      ++pool_idle;
      // The predicate is tested before waiting, so a thread started for a queued task takes it at
      // once. False means the idle time passed with the queue still empty.
      bool got = pool_cv.wait_for(lock, kBlockingIdle, [&] { return !pool_queue.empty(); });
      --pool_idle;
      if (!got) {
        --pool_threads;
        return;
      }
      auto task = std::move(pool_queue.front());
      pool_queue.pop_front();
      lock.unlock();
      core::run_catching("blocking-worker", task);
      lock.lock();
    }
  }

  // Waits once, runs the task and arms the timer again. The next expiry counts from the last one,
  // not from now: first 100 ms and period 50 ms give due times 100, 150, 200, so task time adds no
  // drift. `again` starts false, so a task that throws ends the series.
  void arm(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period,
           std::shared_ptr<std::function<bool()>> task) {
    timer->async_wait([this, timer, period, task](const boost::system::error_code& ec) {
      if (ec) return;
      bool again = false;
      core::run_catching("runtime-worker", [&] { again = (*task)(); });
      if (!again) return;
      timer->expires_at(timer->expiry() + period);
      arm(timer, period, task);
    });
  }
};

Runtime::Runtime(size_t workers) : impl_(std::make_shared<Impl>()) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i)
    impl_->workers.emplace_back([this] {
      while (true) {
        bool clean = core::run_catching("runtime-worker", [this] { impl_->io.run(); });
        if (clean) return;  // stopped
      }
    });
}

// Handlers not yet begun are dropped by the stop; a worker finishes its current one before the
// join returns.
Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [task = std::move(task)] { core::run_catching("runtime-worker", task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(impl_->pool_mutex);
  impl_->pool_queue.push_back(std::move(task));
  // The queue already includes the new task: one idle thread and two queued tasks compare 1 with
  // 2, so a thread is added. A thread notified but not yet awake still counts as idle, and its
  // task as queued.
  if (impl_->pool_idle >= impl_->pool_queue.size() || impl_->pool_threads >= kBlockingMax) {
    impl_->pool_cv.notify_one();
    return;
  }
  ++impl_->pool_threads;
  std::thread([impl = impl_] { impl->blocking_loop(); }).detach();
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) core::run_catching("runtime-worker", task);
  });
}

void Runtime::every(std::chrono::milliseconds first, std::chrono::milliseconds period,
                    std::function<bool()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, first);
  impl_->arm(timer, period, std::make_shared<std::function<bool()>>(std::move(task)));
}

asio::io_context& Runtime::io() { return impl_->io; }

size_t Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->pool_mutex);
  return impl_->pool_threads;
}

Runtime& runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* shared = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
  return *shared;
}

}  // namespace framework
