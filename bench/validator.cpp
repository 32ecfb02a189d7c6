// The extraction validator on one group of relations (one subject, one
// predicate) in three shapes, each also timed with the literal pairwise scan
// for comparison:
//   same-object   every interval overlaps, one object: no conflict, so the
//                 pairwise scan compares every pair
//   disjoint      back-to-back intervals, distinct objects: no conflict
//   conflict      every interval overlaps, distinct objects: all held back;
//                 every held item carries the group's object list, so the
//                 result itself grows with the square of the group
// Prints one JSON object per shape and size.
//
//   validator_bench [--sizes 1000,10000] [--runs 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/extract/validator.hpp"
#include "flags.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

EntityId id_of(std::size_t n) {
  EntityId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<std::uint8_t>(n >> (8 * b));
  return id;
}

std::string stamp(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2020-01-01T%012zu", n);  // one fixed width: byte order is time order
  return buf;
}

RawExtractionBatch group(const std::string& shape, std::size_t n) {
  RawExtraction x;
  for (std::size_t i = 0; i < n; ++i) {
    Relation r{id_of(1), "works_at", id_of(shape == "same-object" ? 2 : 1000 + i), 0.9f, {}, {}};
    if (shape == "disjoint") {
      r.valid_from_iso = stamp(2 * i);
      r.valid_to_iso = stamp(2 * i + 1);
    } else {
      r.valid_from_iso = stamp(i);
      r.valid_to_iso = stamp(n + i);
    }
    x.relations.push_back(std::move(r));
  }
  return {x};
}

// The rule as written: every pair until the first overlap.
bool pairwise(const std::vector<Relation>& g) {
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = i + 1; j < g.size(); ++j) {
      if (g[i].object_id == g[j].object_id) continue;
      const std::string& start = std::max(g[i].valid_from_iso, g[j].valid_from_iso);
      const std::string& end = std::min(*g[i].valid_to_iso, *g[j].valid_to_iso);
      if (start < end) return true;
    }
  return false;
}

template <class F>
double best_of(std::size_t runs, F f) {
  double best = 1e300;
  for (std::size_t r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"sizes", "1000,10000"}, {"runs", "5"}});
  std::vector<std::size_t> sizes;
  std::stringstream list(a["sizes"]);
  for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoul(s));
  const std::size_t runs = std::stoul(a["runs"]);

  for (const std::string shape : {"same-object", "disjoint", "conflict"}) {
    for (std::size_t n : sizes) {
      const RawExtractionBatch batch = group(shape, n);
      std::size_t held = 0, accepted = 0;
      const double validate_s = best_of(runs, [&] {
        ValidatedExtraction v = validator::validate(batch);
        held = v.needs_review.size();
        accepted = v.relations.size();
      });
      bool verdict = false;
      const double pairwise_s = best_of(runs, [&] { verdict = pairwise(batch[0].relations); });
      std::printf(
          "{\"shape\":\"%s\",\"relations\":%zu,\"validate_ms\":%.3f,\"pairwise_scan_ms\":%.3f,\"accepted\":%zu,"
          "\"held\":%zu,\"conflict\":%s}\n",
          shape.c_str(), n, validate_s * 1e3, pairwise_s * 1e3, accepted, held, verdict ? "true" : "false");
    }
  }
}
