/*
 * Implements the hybrid logical clock, whose stamps are wall milliseconds, a counter and a node
 * id, with JSON reading and writing. HlcClock keeps the last wall time and counter under a mutex.
 * tick() issues the next stamp, and observe() folds in a stamp seen elsewhere so that later ticks
 * order after it. Stamps are written as an object and read from either an object or a
 * three-element array.
 */
#include "quorvel/core/hlc.hpp"

#include <chrono>

namespace quorvel {

namespace hlc {

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch reads as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void write(json::Writer& w, const Hlc& h) {
  w.begin_object().key("wall_ms").u64(h.wall_ms).key("counter").u64(h.counter).key("node_id").u64(h.node_id);
  w.end_object();
}

Hlc read(json::Reader& r) {
  Hlc h;
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    std::uint64_t vals[3] = {};
    int n = 0;
    static constexpr std::uint64_t maxes[] = {UINT64_MAX, UINT32_MAX, UINT16_MAX};
    static constexpr std::string_view names[] = {"u64", "u32", "u16"};
    while (r.next_element()) {
      // Array form [wall_ms, counter, node_id]: each element is range-checked against its field's
      // width.
      if (n >= 3) r.fail("invalid length " + std::to_string(n + 1) + ", expected struct Hlc with 3 elements");
      vals[n] = r.read_u64(maxes[n], names[n]);
      ++n;
    }
    if (n != 3) r.fail("invalid length " + std::to_string(n) + ", expected struct Hlc with 3 elements");
    h.wall_ms = vals[0];
    h.counter = static_cast<std::uint32_t>(vals[1]);
    h.node_id = static_cast<std::uint16_t>(vals[2]);
    return h;
  }
  // Object form: every key is required, and unknown keys are skipped.
  json::FieldSet fields{"wall_ms", "counter", "node_id"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: h.wall_ms = r.read_u64(); break;
      case 1: h.counter = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
      case 2: h.node_id = static_cast<std::uint16_t>(r.read_u64(UINT16_MAX, "u16")); break;
      default: r.skip_value();
    }
  }
  fields.require({0, 1, 2});
  return h;
}

std::optional<Hlc> read_optional(json::Reader& r) {
  if (r.try_null()) return std::nullopt;
  return read(r);
}

json::Value to_value(const Hlc& h) {
  return json::Value{{"wall_ms", h.wall_ms}, {"counter", h.counter}, {"node_id", h.node_id}};
}

std::expected<Hlc, std::string> from_value(const json::Value& v) {
  // The text reader holds every rule; a value tree cannot carry duplicates.
  return json::read_all(json::dump(v), [](json::Reader& r) { return read(r); });
}

}  // namespace hlc

HlcClock::HlcClock(TimeSource source, std::uint32_t counter)
    : source_(source), wall_ms_(source()), counter_(counter) {}

std::shared_ptr<HlcClock> HlcClock::make() { return std::make_shared<HlcClock>(&hlc::now_millis, 0); }
std::shared_ptr<HlcClock> HlcClock::make_with(TimeSource source, std::uint32_t counter) {
  return std::make_shared<HlcClock>(source, counter);
}

Hlc HlcClock::tick() {
  std::lock_guard lock(mu_);
  std::uint64_t now = source_();
  // Wall time never moves back: a source reading at or behind the last stamp keeps the old wall
  // time and bumps the counter. E.g. last {1000,3} with the source at 999 gives {1000,4}, while
  // 1001 gives {1001,0}. The counter stops at UINT32_MAX instead of wrapping.
  if (now > wall_ms_) {
    wall_ms_ = now;
    counter_ = 0;
  } else if (counter_ != UINT32_MAX) {
    ++counter_;
  }
  return Hlc{wall_ms_, counter_, node_id_};
}

void HlcClock::observe(const Hlc& seen) {
  std::lock_guard lock(mu_);
  // Adopts the seen stamp only when it is later by (wall_ms, counter); the next tick then orders
  // after it.
  if (seen.wall_ms > wall_ms_ || (seen.wall_ms == wall_ms_ && seen.counter > counter_)) {
    wall_ms_ = seen.wall_ms;
    counter_ = seen.counter;
  }
}

// Returns the last stamp issued or observed without advancing the clock.
Hlc HlcClock::last() const {
  std::lock_guard lock(mu_);
  return Hlc{wall_ms_, counter_, node_id_};
}

}  // namespace quorvel
