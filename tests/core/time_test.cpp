#include "core/time.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono;

TEST(Time, FormatsAndParsesRfc3339) {
  auto t = timeutil::SystemTime(seconds(1'797'187'044) + milliseconds(120));
  EXPECT_EQ(timeutil::format_rfc3339(t), "2026-12-13T18:37:24Z");
  EXPECT_EQ(timeutil::format_rfc3339(t, timeutil::Fraction::Millis), "2026-12-13T18:37:24.120Z");
  EXPECT_EQ(timeutil::format_rfc3339(t, timeutil::Fraction::Auto, false), "2026-12-13T18:37:24.120+00:00");
  EXPECT_EQ(*timeutil::parse_rfc3339("2026-12-13T18:37:24.120Z"), t);
  EXPECT_EQ(*timeutil::parse_rfc3339("2026-12-13t20:37:24.12+02:00"), t);
  EXPECT_EQ(*timeutil::parse_rfc3339("2026-12-13 13:37:24.120-05:00"), t);
  EXPECT_EQ(timeutil::unix_seconds(*timeutil::parse_rfc3339("1970-01-01T00:00:00Z")), 0);
  EXPECT_EQ(timeutil::unix_seconds(*timeutil::parse_rfc3339("1969-12-31T23:59:59Z")), -1);
}

TEST(Time, RefusesMalformedTimestamps) {
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-13T24:00:00Z",
                          "2026-12-13T18:37:24", "2026-12-13T18:37:24.Z", "2026-12-13T18:37:24Zjunk",
                          "2026-12-13X18:37:24Z", "26-12-13T18:37:24Z"})
    EXPECT_FALSE(timeutil::parse_rfc3339(bad)) << bad;
  EXPECT_TRUE(timeutil::parse_rfc3339("2024-02-29T00:00:00Z"));
}

// The clock holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z;
// a date beyond either end is refused, not wrapped into another year.
TEST(Time, RefusesTimestampsTheClockCannotHold) {
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-12T00:47:16.854775807+01:00", INT64_MAX},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T22:47:16.854775808-01:00", std::nullopt},
      {"2262-04-11T23:47:60Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2611-07-05T13:52:51Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1678-01-01T00:00:00Z", -9'214'560'000'000'000'000},
      {"2261-12-31T23:59:59Z", 9'214'646'399'000'000'000},
  };
  for (const auto& c : cases) {
    auto parsed = timeutil::parse_rfc3339(c.text);
    if (!c.ns) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(duration_cast<nanoseconds>(parsed->time_since_epoch()).count(), *c.ns) << c.text;
  }
}

TEST(Time, ManualClockIsInstalledAndRemoved) {
  timeutil::ManualClock manual(timeutil::SystemTime(seconds(100)));
  timeutil::set_clock(&manual);
  manual.advance(seconds(5));
  EXPECT_EQ(timeutil::unix_seconds(timeutil::now()), 105);
  timeutil::set_clock(nullptr);
  EXPECT_GT(timeutil::unix_seconds(timeutil::now()), 1'700'000'000);
}

}  // namespace
