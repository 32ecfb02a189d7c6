/*
 * Builds bitemporal stamps and converts them to and from JSON. A BiTemporal holds a valid-time and
 * a system-time interval, each a start HLC and an optional end. It is written as
 * {"valid":[start,end],"sys":[start,end]} with null for an open end. Reading also accepts the
 * array form [valid, sys].
 */
#include "quorvel/core/bitemporal.hpp"

namespace quorvel {

// One clock tick supplies both starts, so valid time and system time begin at the same stamp and
// both stay open.
BiTemporal BiTemporal::now(HlcClock& clock) { return at(clock.tick()); }

BiTemporal BiTemporal::at(Hlc stamp) { return BiTemporal{{stamp, std::nullopt}, {stamp, std::nullopt}}; }

namespace bitemporal {

namespace {

void write_interval(json::Writer& w, const Interval& iv) {
  w.begin_array();
  hlc::write(w, iv.start);
  if (iv.end) hlc::write(w, *iv.end);
  else w.null();
  w.end_array();
}

Interval read_interval(json::Reader& r) {
  if (r.peek() != json::Kind::Array) r.fail("invalid type: expected an interval [start, end]");
  r.begin_array();
  Interval iv;
  int n = 0;
  while (r.next_element()) {
    if (n == 0) iv.start = hlc::read(r);
    else if (n == 1) iv.end = hlc::read_optional(r);
    else r.fail("invalid length " + std::to_string(n + 1) + ", expected a tuple of size 2");
    ++n;
  }
  // Exactly two elements are accepted: a third fails as soon as it is seen, and fewer fail here.
  if (n != 2) r.fail("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
  return iv;
}

}  // namespace

void write(json::Writer& w, const BiTemporal& bt) {
  w.begin_object().key("valid");
  write_interval(w, bt.valid);
  w.key("sys");
  write_interval(w, bt.sys);
  w.end_object();
}

BiTemporal read(json::Reader& r) {
  BiTemporal bt;
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    int n = 0;
    while (r.next_element()) {
      if (n == 0) bt.valid = read_interval(r);
      else if (n == 1) bt.sys = read_interval(r);
      else r.fail("invalid length " + std::to_string(n + 1) + ", expected struct BiTemporal with 2 elements");
      ++n;
    }
    if (n != 2) r.fail("invalid length " + std::to_string(n) + ", expected struct BiTemporal with 2 elements");
    return bt;
  }
  // Object form: both keys are required, and unknown keys are skipped.
  json::FieldSet fields{"valid", "sys"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: bt.valid = read_interval(r); break;
      case 1: bt.sys = read_interval(r); break;
      default: r.skip_value();
    }
  }
  fields.require({0, 1});
  return bt;
}

}  // namespace bitemporal
}  // namespace quorvel
