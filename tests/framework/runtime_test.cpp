#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  framework::Runtime rt(2);
  // Blocking threads are detached: the state they wait on is shared with
  // them, so that it outlives the last one to wake.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 8; ++i)
    rt.spawn_blocking([shared] {
      std::unique_lock lock(shared->m);
      ++shared->started;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return shared->release; });
    });
  std::unique_lock lock(shared->m);
  // Eight blocked tasks all run at once: none waits for another to finish.
  ASSERT_TRUE(shared->cv.wait_for(lock, 20s, [&] { return shared->started == 8; }));
  shared->release = true;
  shared->cv.notify_all();
}

TEST(Runtime, TimersAndPanickingTasks) {
  framework::Runtime rt(2);
  std::atomic<int> ticks{0};
  std::atomic<bool> after_ran{false};
  rt.spawn([] { throw std::runtime_error("a task failed"); });  // reported, the worker lives on
  rt.after(10ms, [&] { after_ran = true; });
  rt.every(0ms, 5ms, [&] { return ++ticks < 3; });
  for (int i = 0; i < 2000 && (ticks < 3 || !after_ran); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(after_ran);
  EXPECT_EQ(ticks.load(), 3);  // stopped once the task answered false
}

}  // namespace
