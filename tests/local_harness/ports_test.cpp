/*
 * Tests port reservation against a shared set: draws from several threads must differ, a bind
 * function that repeats one port must run out of tries, and a bind failure must leave the set
 * empty.
 */
#include "local_harness/runtime/ports.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ReservePort, ConcurrentReservationsAreUnique) {
  local_harness::ReservedPorts ports;
  // The vector keeps its size while the threads run and each writes its own element, so the
  // results need no lock.
  std::vector<uint16_t> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = *local_harness::reserve_port(ports); });
  for (auto& t : threads) t.join();
  std::set<uint16_t> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_EQ(unique.count(0), 0u);
}

TEST(ReservePort, GivesUpAfterThirtyTwoReservedDraws) {
  local_harness::ReservedPorts ports;
  int binds = 0;
  auto same = [&]() -> Result<uint16_t> { return ++binds, uint16_t{40123}; };
  EXPECT_EQ(*local_harness::reserve_port(ports, same), 40123);
  // 40123 is now reserved, so every further draw of it is refused until the tries are spent.
  binds = 0;
  auto again = local_harness::reserve_port(ports, same);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "could not allocate a unique local dev-server port");
  EXPECT_EQ(binds, 32);

  // Once released, the port can be handed out again.
  local_harness::release_port(ports, 40123);
  EXPECT_EQ(*local_harness::reserve_port(ports, same), 40123);
}

TEST(ReservePort, BindErrorsPassThrough) {
  local_harness::ReservedPorts ports;
  auto broken = []() -> Result<uint16_t> { return fail("bind port: Address already in use (os error 98)"); };
  EXPECT_EQ(local_harness::reserve_port(ports, broken).error(), "bind port: Address already in use (os error 98)");
  EXPECT_TRUE((*ports.lock())->empty());
}

}  // namespace
