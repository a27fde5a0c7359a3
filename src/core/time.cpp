/*
 * Converts between system clock time points and text, and holds the one process-wide clock that
 * the header's now() and instant() read through clock(). The only shared mutable state is the
 * installed pointer, where null selects the built-in system clock. Formatting goes from ticks to
 * calendar fields through gmtime_r. Parsing goes the other way with its own calendar arithmetic:
 * it checks each field, counts days from the epoch, then range-checks the final tick count.
 */
#include "core/time.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/text.hpp"

namespace timeutil {

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  Instant instant() const override { return std::chrono::steady_clock::now(); }
};

const SystemClock system_clock_instance;
// Not owned: an installed clock must stay alive until it has been replaced and no caller still
// holds a reference from clock().
std::atomic<const Clock*> installed{nullptr};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at a year's end.
  y -= m <= 2;
  // Subtracting 399 turns truncating division into floor division for negative years, which keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to the epoch.
  // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

const Clock& clock() {
  // Pairs with the release store in set_clock, so a thread that sees the pointer also sees the
  // clock fully constructed.
  const Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : system_clock_instance;
}

void set_clock(const Clock* c) { installed.store(c, std::memory_order_release); }

std::string format_rfc3339(SystemTime t, Fraction fraction, bool zulu) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch becomes second -1 with 999999999 nanoseconds.
  if (sub < 0) {
    sub += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  int digits = 0;
  switch (fraction) {
    case Fraction::Seconds: digits = 0; break;
    case Fraction::Millis: digits = 3; break;
    case Fraction::Micros: digits = 6; break;
    case Fraction::Nanos: digits = 9; break;
    case Fraction::Auto:
      digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1000 == 0 ? 6 : 9;
      break;
  }
  if (digits > 0) {
    char frac[16];
    // Padded to nine digits, then cut rather than rounded: 5'000'000 gives "005000000", of which
    // Millis keeps "005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(sub));
    out += ".";
    out.append(frac, static_cast<size_t>(digits));
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

Result<SystemTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("invalid RFC 3339 timestamp: " + text::echo(s)); };
  // Checks its own bounds, so it may be called with positions past the end.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The shortest valid text is 19 characters and a "Z"; the size check must come before the direct
  // indexing here and below.
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D)) return bad();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  if (!num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) return bad();
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1) return bad();
  int maxd = mdays[M - 1] + (M == 2 && leap(Y) ? 1 : 0);
  if (D > maxd || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    // After nine digits the scale reaches 0, so further digits are accepted but add nothing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is subtracted from the total below: 12:00 at "+02:00" gives 7200 and so 10:00
    // UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  if (sec == 60) sec = 59, nanos += 1'000'000'000;  // leap second folds into the next
  int64_t days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  int64_t total = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a date
  // outside that span is refused rather than wrapped into another one.
  using Duration = SystemTime::duration;
  static_assert(Duration::period::num == 1);
  // Year 9999 in nanoseconds overflows 64 bits, so the product is formed in 128 bits and compared
  // before it is narrowed.
  const __int128 ticks =
      static_cast<__int128>(total) * Duration::period::den + nanos * Duration::period::den / 1'000'000'000;
  if (ticks < std::numeric_limits<Duration::rep>::min() || ticks > std::numeric_limits<Duration::rep>::max())
    return bad();
  return SystemTime(Duration(static_cast<Duration::rep>(ticks)));
}

std::string format_utc(SystemTime t, const char* pattern) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[256];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

int64_t unix_seconds(SystemTime t) {
  // The cast truncates towards zero: 1.5 seconds before the epoch gives -1, whereas format_rfc3339
  // rounds down to -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace timeutil
