// Hybrid logical clock stamps and the clock that hands them out.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/json.hpp"

namespace quorvel {

struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  std::uint16_t node_id = 0;

  // Later than every stamp: a read as of it sees every committed write,
  // whichever clock stamped it.
  static constexpr Hlc latest() { return Hlc{UINT64_MAX, UINT32_MAX, UINT16_MAX}; }

  friend auto operator<=>(const Hlc&, const Hlc&) = default;
  friend bool operator==(const Hlc&, const Hlc&) = default;
};

namespace hlc {
// Wall time in whole milliseconds since the epoch; 0 before the epoch.
std::uint64_t now_millis();

// JSON forms. Reading accepts the object form (any key order, unknown keys
// skipped, each field exactly once) and the array form [wall_ms, counter, node_id].
void write(json::Writer& w, const Hlc& h);
Hlc read(json::Reader& r);
std::optional<Hlc> read_optional(json::Reader& r);  // null gives nullopt
json::Value to_value(const Hlc& h);
std::expected<Hlc, std::string> from_value(const json::Value& v);
}  // namespace hlc

// A clock shared by reference; stamps only advance by its own ticks.
class HlcClock {
 public:
  // Starts at (now_millis, 0) with node id 0.
  static std::shared_ptr<HlcClock> make();
  // For tests: an injected time source and starting counter.
  using TimeSource = std::uint64_t (*)();
  static std::shared_ptr<HlcClock> make_with(TimeSource source, std::uint32_t counter = 0);

  Hlc tick();
  Hlc last() const;
  // Moves the clock up to `seen` (a stamp handed out by another clock) when
  // it is ahead, so the next tick is later than it; never moves it back.
  void observe(const Hlc& seen);

  HlcClock(TimeSource source, std::uint32_t counter);

 private:
  TimeSource source_;
  mutable std::mutex mu_;
  std::uint64_t wall_ms_;
  std::uint32_t counter_ = 0;
  const std::uint16_t node_id_ = 0;
};

using SharedClock = std::shared_ptr<HlcClock>;

}  // namespace quorvel
