// UTC date-times with nanosecond resolution and their RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel {

// An instant: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds.
struct UtcDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999

  static UtcDateTime now();
  static UtcDateTime from_unix_millis(std::int64_t ms);
  std::int64_t unix_millis() const;  // floor division

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

namespace rfc3339 {

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": a fraction only when the
// sub-second part is not zero, 3 digits for whole milliseconds, 6 for whole
// microseconds, else 9. Years 0000..9999; an instant outside them still
// formats (more year digits or a '-' sign) but is not RFC 3339 text.
std::string format(UtcDateTime t);

// Full RFC 3339 date-time with any offset ("Z", "z", "+HH:MM", "-HH:MM",
// offsets up to 23:59), 'T', 't' or ' ' between date and time, any number
// of fraction digits (beyond nanoseconds truncated); the result is
// converted to UTC. A leap second (:60) reads as the second after :59.
std::expected<UtcDateTime, std::string> parse(std::string_view text);

}  // namespace rfc3339
}  // namespace quorvel
