#pragma once
// Wall-clock and monotonic time, RFC 3339 text, and a clock that tests can
// replace.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace timeutil {

using SystemTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual Instant instant() const = 0;
};

// The process clock: the system clocks unless a test installed its own.
const Clock& clock();
// Installs a clock (nullptr restores the system clocks). For tests.
void set_clock(const Clock* c);

inline SystemTime now() { return clock().now(); }
inline Instant instant() { return clock().instant(); }

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{}) : wall_(start), mono_(Instant{}) {}
  SystemTime now() const override { return wall_; }
  Instant instant() const override { return mono_; }
  void advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    mono_ += d;
  }
  void set(SystemTime t) { wall_ = t; }

 private:
  SystemTime wall_;
  Instant mono_;
};

enum class Fraction { Seconds, Millis, Micros, Nanos, Auto };

// "2026-12-13T18:37:24Z" and its fractional variants. Auto writes the
// shortest of 0, 3, 6 or 9 digits that keeps the value. `zulu` false writes
// "+00:00" instead of "Z".
std::string format_rfc3339(SystemTime t, Fraction fraction = Fraction::Seconds, bool zulu = true);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" and a space are
// accepted as the separator and "z" as the zone. A time the clock cannot
// hold (before 1677-09-21 or after 2262-04-11) is refused.
Result<SystemTime> parse_rfc3339(std::string_view text);

// strftime in UTC.
std::string format_utc(SystemTime t, const char* pattern);

int64_t unix_seconds(SystemTime t);
int64_t unix_millis(SystemTime t);

}  // namespace timeutil
