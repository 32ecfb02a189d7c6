/*
 * Tests the RFC 3339 formatter and parser and the UtcDateTime helpers with table-driven cases and
 * one seeded random round trip. Format cases are parsed back and compared with the original value.
 * Parse cases are re-formatted to show their UTC form. Malformed inputs are only required to fail,
 * apart from one exact error message. Millisecond conversion is checked for flooring toward the
 * past.
 */
#include <random>

#include <gtest/gtest.h>

#include "quorvel/rfc3339.hpp"

using quorvel::UtcDateTime;
namespace rfc3339 = quorvel::rfc3339;

namespace {

// Covers each fraction width, instants before the epoch, leap days in 2000 and 1600, the non-leap
// century 2100, and the first and last four-digit years.
TEST(Rfc3339Format, FractionOnlyAsLongAsNeeded) {
  const struct {
    UtcDateTime t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1746000000, 0}, "2025-04-30T08:00:00Z"},
      {{1746000000, 500'000'000}, "2025-04-30T08:00:00.500Z"},
      {{1746000000, 1'000'000}, "2025-04-30T08:00:00.001Z"},
      {{1746000000, 123'456'000}, "2025-04-30T08:00:00.123456Z"},
      {{1746000000, 1000}, "2025-04-30T08:00:00.000001Z"},
      {{1746000000, 1}, "2025-04-30T08:00:00.000000001Z"},
      {{1746000000, 123'456'789}, "2025-04-30T08:00:00.123456789Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-14182940, 0}, "1969-07-20T20:17:40Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{4107542400, 0}, "2100-03-01T00:00:00Z"},
      {{-11670912001, 0}, "1600-02-29T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339::format(c.t), c.text);
    auto back = rfc3339::parse(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

// Offsets move the date across day, month and year boundaries. Lowercase t and z, a space
// separator, truncated long fractions and leap second 60 are all accepted.
TEST(Rfc3339Parse, ConvertsOffsetsAndVariantsToUtc) {
  const struct {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2025-04-30T02:00:00+02:00", "2025-04-30T00:00:00Z"},
      {"2025-01-01T01:30:00+02:00", "2024-12-31T23:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29T23:00:00-05:30", "2024-03-01T04:30:00Z"},
      {"2024-03-01T00:00:00+23:59", "2024-02-29T00:01:00Z"},
      {"2025-04-30T08:00:00-00:00", "2025-04-30T08:00:00Z"},
      {"2025-04-30t08:00:00z", "2025-04-30T08:00:00Z"},
      {"2025-04-30 08:00:00Z", "2025-04-30T08:00:00Z"},
      {"2025-04-30T08:00:00.5Z", "2025-04-30T08:00:00.500Z"},
      {"2025-04-30T08:00:00.000000000Z", "2025-04-30T08:00:00Z"},
      {"2025-04-30T08:00:00.1234567899999Z", "2025-04-30T08:00:00.123456789Z"},  // truncated, not rounded
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.250+00:00", "2017-01-01T00:00:00.250Z"},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = rfc3339::parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error();
    EXPECT_EQ(rfc3339::format(*t), c.utc) << c.in;
  }
}

// Each entry breaks one syntax or range rule. Range checks run only after the syntax matched,
// hence the day message for 2023-02-29.
TEST(Rfc3339Parse, RejectsMalformedOrOutOfRange) {
  const char* cases[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",      // no offset
      "2024-01-01T00:00Z",        // no seconds
      "2024-1-01T00:00:00Z",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "2024/01/01T00:00:00Z",
      "2024-01-01_00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+1:00",
      "2024-01-01T00:00:00ZZ",
      "2024-01-01T00:00:00Z ",
      " 2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00UTC",
      "2024-01-01T0a:00:00Z",
  };
  for (const char* c : cases) EXPECT_FALSE(rfc3339::parse(c)) << c;
  EXPECT_EQ(rfc3339::parse("2023-02-29T00:00:00Z").error(), "invalid RFC 3339 date-time: day out of range");
}

// A fixed seed makes any failure reproducible. The seconds range spans years 0000 through 9999,
// matching the extremes in the first test.
TEST(Rfc3339, FormatThenParseIsIdentity) {
  std::mt19937_64 gen(11);
  std::uniform_int_distribution<std::int64_t> secs(-62167219200, 253402300799);
  // Cycling the step exercises each fraction width: multiples of 1000000 print 3 digits, of 1000
  // mostly 6, and steps 1 and 7 mostly 9.
  const std::uint32_t nano_steps[] = {1, 1000, 1'000'000, 7};
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t step = nano_steps[i % 4];
    // The random factor stays below 1000000000 / step, so nanos stays under one second.
    const UtcDateTime t{secs(gen), static_cast<std::uint32_t>(gen() % (1'000'000'000 / step)) * step};
    auto back = rfc3339::parse(rfc3339::format(t));
    ASSERT_TRUE(back) << rfc3339::format(t);
    ASSERT_EQ(*back, t) << rfc3339::format(t);
  }
}

// Millis floor toward the past: {-2, 999000001} is -2000 + 999 = -1001.
TEST(UtcDateTime, UnixMillisFloorsTowardPast) {
  const struct {
    UtcDateTime t;
    std::int64_t ms;
  } cases[] = {
      {{0, 0}, 0},
      {{0, 999'999}, 0},
      {{1746000000, 123'999'999}, 1746000000123},
      {{-1, 0}, -1000},
      {{-1, 999'999'999}, -1},  // 1 ns before the epoch
      {{-1, 500'000'000}, -500},
      {{-2, 999'000'001}, -1001},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.unix_millis(), c.ms) << c.t.seconds << " " << c.t.nanos;

  // from_unix_millis must give normalised nanos that are whole milliseconds and convert back to
  // the same count.
  for (std::int64_t ms : {0LL, 1LL, 999LL, 1000LL, -1LL, -999LL, -1000LL, -1001LL, 1746000000123LL}) {
    const UtcDateTime t = UtcDateTime::from_unix_millis(ms);
    EXPECT_LT(t.nanos, 1'000'000'000u);
    EXPECT_EQ(t.nanos % 1'000'000, 0u);
    EXPECT_EQ(t.unix_millis(), ms);
  }
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1), (UtcDateTime{-1, 999'000'000}));
}

// Only checks that nanos are below one second and that seconds exceed the fixed lower bound.
TEST(UtcDateTime, NowIsNormalisedAndAfter2020) {
  const UtcDateTime t = UtcDateTime::now();
  EXPECT_LT(t.nanos, 1'000'000'000u);
  EXPECT_GT(t.seconds, 1577836800);
}

}  // namespace
