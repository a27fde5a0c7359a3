/*
 * Checks a lock that refuses further use once a panic struck while it was held, and a process hook
 * told the thread and text of a panic.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include "core/panic.hpp"

namespace {

TEST(Guarded, PanicWhileHoldingPoisons) {
  core::Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    **l = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
  bool ok = core::run_catching("worker", [&] {
    auto l = g.lock();
    **l = 3;
    core::panic("boom");
  });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(g.is_poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Poisoning blocks `lock()` but rolls nothing back: the 3 written before the panic is what
  // remains.
  EXPECT_EQ(*g.lock_ignoring_poison(), 3);
}

TEST(Guarded, PanicHookSeesThreadAndMessage) {
  std::string seen;
  core::set_panic_hook([&](std::string_view thread, std::string_view message) {
    seen = std::string(thread) + ":" + std::string(message);
  });
  auto t = core::spawn_thread("reader", [] { core::panic("bad state"); });
  t.join();
  core::set_panic_hook(nullptr);
  EXPECT_EQ(seen, "reader:bad state");
}

}  // namespace
