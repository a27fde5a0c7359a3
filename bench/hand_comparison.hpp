#pragma once
// Our operation beside the same work done by hand, taken in turns so that
// both see the same cache and load. The time reported is ours; "hand_ms" is
// the work by hand per round and "ratio" our time over it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU of this process and of its children that have been
// waited for, in seconds.
inline double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  return total;
}

class HandComparison {
 public:
  explicit HandComparison(benchmark::State& state) : state_(state) {}

  // One round, in seconds; ours is the iteration's time.
  void add(double ours, double by_hand) {
    state_.SetIterationTime(ours);
    ours_total_ += ours;
    hand_total_ += by_hand;
    ++rounds_;
  }

  // Sets "hand_ms" and "ratio" from the rounds added.
  void report() {
    state_.counters["hand_ms"] = benchmark::Counter(hand_total_ * 1000 / std::max(1.0, static_cast<double>(rounds_)));
    state_.counters["ratio"] = benchmark::Counter(hand_total_ > 0 ? ours_total_ / hand_total_ : 0);
  }

  double ours_total() const { return ours_total_; }

 private:
  benchmark::State& state_;
  double ours_total_ = 0;
  double hand_total_ = 0;
  int rounds_ = 0;
};

}  // namespace bench_support
