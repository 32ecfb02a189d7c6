// Valid time and system time of a stored record: half-open intervals.
#pragma once

#include <optional>
#include <utility>

#include "quorvel/core/hlc.hpp"

namespace quorvel {

struct Interval {
  Hlc start;
  std::optional<Hlc> end;  // nullopt: still open
  bool operator==(const Interval&) const = default;
};

struct BiTemporal {
  Interval valid;
  Interval sys;

  // Both intervals open at one tick of `clock`.
  static BiTemporal now(HlcClock& clock);
  static BiTemporal at(Hlc stamp);
  bool operator==(const BiTemporal&) const = default;
};

namespace bitemporal {
// {"valid":[start,end|null],"sys":[start,end|null]}; reading also takes the
// two-element array form.
void write(json::Writer& w, const BiTemporal& bt);
BiTemporal read(json::Reader& r);
}  // namespace bitemporal

}  // namespace quorvel
