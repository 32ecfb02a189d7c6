/*
 * Serializes ConsolidateEvent to compact JSON and parses it back, from either an object keyed by
 * field name or a positional array. Reading fills the event field by field through a json::Reader
 * and reports problems through r.fail or the field set's checks. from_json wraps that read so that
 * the result is either the event or an error string.
 */
#include "quorvel/consolidate/records.hpp"

#include "quorvel/core/primitives.hpp"

namespace quorvel {

namespace {

// Completes messages such as "invalid length 6 elements, expected struct ConsolidateEvent with 5
// elements".
constexpr std::string_view kLengthError = " elements, expected struct ConsolidateEvent with 5 elements";

}  // namespace

void ConsolidateEvent::write(json::Writer& w) const {
  w.begin_object();
  w.key("kind").string(kind);
  w.key("episode_id").string(episode_id.to_string());
  w.key("lsn_wall_ms").u64(lsn_wall_ms);
  w.key("lsn_counter").u64(lsn_counter);
  w.key("source").string(source);
  w.end_object();
}

std::string ConsolidateEvent::to_json() const {
  json::Writer w(128 + kind.size() + source.size());
  write(w);
  return w.take();
}

ConsolidateEvent ConsolidateEvent::read(json::Reader& r) {
  ConsolidateEvent e;
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    int n = 0;
    while (r.next_element()) {
      switch (n) {
        case 0: e.kind = r.read_string(); break;
        case 1: e.episode_id = record::read_ulid(r); break;
        case 2: e.lsn_wall_ms = r.read_u64(); break;
        case 3: e.lsn_counter = r.read_u64(); break;
        case 4: e.source = r.read_string(); break;
        // A sixth element reports n + 1 = 6, the first position past the five allowed.
        default: r.fail("invalid length " + std::to_string(n + 1) + std::string(kLengthError));
      }
      ++n;
    }
    // Four elements leave source empty. Three or fewer fail with the count actually seen, e.g.
    // "invalid length 3".
    if (n < 4) r.fail("invalid length " + std::to_string(n) + std::string(kLengthError));
    return e;
  }
  json::FieldSet fields{"kind", "episode_id", "lsn_wall_ms", "lsn_counter", "source"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    // take maps a known key to its index. Anything else falls to the default branch, whose value
    // is skipped whole, nested objects included.
    switch (fields.take(key)) {
      case 0: e.kind = r.read_string(); break;
      case 1: e.episode_id = record::read_ulid(r); break;
      case 2: e.lsn_wall_ms = r.read_u64(); break;
      case 3: e.lsn_counter = r.read_u64(); break;
      case 4: e.source = r.read_string(); break;
      default: r.skip_value();
    }
  }
  // Index 4 (source) is left out, so a missing source stays empty, while a missing required key
  // produces an error naming it.
  fields.require({0, 1, 2, 3});
  return e;
}

std::expected<ConsolidateEvent, std::string> ConsolidateEvent::from_json(std::string_view bytes) {
  return json::read_all(bytes, [](json::Reader& r) { return read(r); });
}

}  // namespace quorvel
