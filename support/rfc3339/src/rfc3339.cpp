/*
 * Converts between a UTC instant, held as whole seconds since 1970-01-01 plus a non-negative
 * nanosecond remainder, and RFC 3339 text. Formatting floors the seconds into a day count and
 * seconds of the day, maps the day count to a proleptic Gregorian date with civil_from_days, and
 * writes a fraction only when nanos are nonzero. Parsing reads the text with a Cursor of
 * fixed-width readers, checks value ranges only once the whole text has matched, and maps the date
 * back through days_from_civil, less the offset. floor_div keeps negative instants on the earlier
 * day or second throughout.
 */
#include "quorvel/rfc3339.hpp"

#include <charconv>
#include <chrono>

namespace quorvel {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity, where C++ division truncates toward zero: floor_div(-1, 86400) is
// -1, not 0. b must be nonzero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. The year is shifted
// to start in March so the leap day ends a year; eras are 400-year cycles.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);             // 0..399
  // Month index counted from March: March gives (0+2)/5 = 0 and April gives (153+2)/5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
  // The subtraction makes 1970-01-01 day 0, as the first static_assert below checks.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The three divisions take out the leap days counted so far, so dividing by 365 yields the year
  // of the era, 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year, because the computed year starts in
  // March.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Zero-pads the digits to width after any sign, so the width does not count the sign: v = -1 with
// width 4 gives "-0001".
void append_padded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

// A cursor over the text with fixed-width field readers.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  // Reads exactly n ASCII digits. On failure, neither pos nor out changes.
  bool digits(int n, unsigned& out) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool at_digit() const { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; }
};

// Tests compare this full text, prefix included.
std::unexpected<std::string> bad(std::string_view why) {
  return std::unexpected("invalid RFC 3339 date-time: " + std::string(why));
}

}  // namespace

// Splits the nanosecond count with floor division so nanos stays in 0..999999999: ns = -1 gives
// {-1, 999999999}.
UtcDateTime UtcDateTime::now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return {floor_div(ns, kNanosPerSecond),
          static_cast<std::uint32_t>(ns - floor_div(ns, kNanosPerSecond) * kNanosPerSecond)};
}

// ms = -1 gives s = -1 and nanos (-1 + 1000) * 1000000 = 999000000.
UtcDateTime UtcDateTime::from_unix_millis(std::int64_t ms) {
  const std::int64_t s = floor_div(ms, 1000);
  return {s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}

std::int64_t UtcDateTime::unix_millis() const {
  // nanos is never negative, so adding it floors toward minus infinity.
  return seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

namespace rfc3339 {

std::string format(UtcDateTime t) {
  // Tolerate a caller-built value whose nanos spill into whole seconds.
  const std::int64_t secs = t.seconds + t.nanos / kNanosPerSecond;
  const auto nanos = static_cast<std::uint32_t>(t.nanos % kNanosPerSecond);
  // Flooring keeps pre-epoch times on the previous day: secs = -1 gives days -1 and sod 86399,
  // that is 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const Civil c = civil_from_days(days);

  std::string out;
  out.reserve(30);
  append_padded(out, c.year, 4);
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, sod / 3600, 2);
  out.push_back(':');
  append_padded(out, sod / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, sod % 60, 2);
  // Writes the shortest of 3, 6 or 9 digits that is exact: 500000000 is "500", 1000 is "000001"
  // and 1 is "000000001".
  if (nanos != 0) {
    out.push_back('.');
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      append_padded(out, nanos / 1000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out.push_back('Z');
  return out;
}

std::expected<UtcDateTime, std::string> parse(std::string_view text) {
  Cursor c{text};
  unsigned year, month, day, hour, minute, second;
  // The year is exactly four digits, so a sign or a longer year is rejected here.
  if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || !c.lit('-') || !c.digits(2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (!c.lit('T') && !c.lit('t') && !c.lit(' ')) return bad("expected 'T' between date and time");
  if (!c.digits(2, hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') || !c.digits(2, second)) {
    return bad("expected a time HH:MM:SS");
  }
  std::uint32_t nanos = 0;
  // Takes any number of digits, keeps the first nine (extra digits are truncated), then scales up:
  // ".5" reads 5 with n = 1, times 10 eight times gives 500000000.
  if (c.lit('.')) {
    if (!c.at_digit()) return bad("expected a digit after '.'");
    int n = 0;
    for (; c.at_digit(); ++c.pos, ++n) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.s[c.pos] - '0');
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (!c.lit('Z') && !c.lit('z')) {
    const bool minus = c.lit('-');
    if (!minus && !c.lit('+')) return bad("expected 'Z' or a +HH:MM / -HH:MM offset");
    unsigned oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return bad("expected an offset +HH:MM or -HH:MM");
    if (oh > 23 || om > 59) return bad("offset out of range");
    // For example, +02:00 gives 7200, which the sum below subtracts, so 02:00+02:00 becomes
    // 00:00Z.
    offset = (minus ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  // The whole text must be consumed, which rejects trailing spaces and a doubled Z.
  if (c.pos != text.size()) return bad("trailing characters");

  // Month is checked before the day because days_in_month indexes its table with month - 1.
  if (month < 1 || month > 12) return bad("month out of range");
  // Uses the Gregorian leap rule, so 1900-02-29 fails and 2000-02-29 passes.
  if (day < 1 || day > days_in_month(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // 60 is a leap second: counted as the second after :59.
  if (second > 60) return bad("second out of range");

  // A second of 60 lands on the first second of the next minute: 23:59:60 becomes 00:00:00 of the
  // next day.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UtcDateTime{secs, nanos};
}

}  // namespace rfc3339
}  // namespace quorvel
