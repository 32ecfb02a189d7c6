/*
 * Sizes what a traversal's values may grow to, and words the refusal: each over_ function totals
 * the bytes its case may make and passes them to refused(), which returns nullopt within kMaxMade.
 */
#include "cypher_sizes.hpp"

#include <string>

namespace quorvel::postgres::graph {

namespace {

constexpr double kElement = 64;  // a list element's own bytes in AGE

// Whole megabytes, cut down: 16.5 MB prints "16 MB".
std::string mb(double bytes) { return std::to_string(static_cast<long long>(bytes / (1024 * 1024))) + " MB"; }

std::optional<std::string> refused(std::string_view what, double bytes, std::size_t at) {
  // A total of exactly kMaxMade still passes.
  if (bytes <= kMaxMade) return std::nullopt;
  return std::string(what) + " that may make more than 16 MB of the graph's values and the text (" + mb(bytes) +
         ") at byte " + std::to_string(at);
}

}  // namespace

Stored Stored::entity(double n) {
  const double bytes = static_cast<double>(kMaxStoredProperties);
  // Items are counted as many as bytes: each byte may be an element or a character.
  return {bytes * n, bytes * n};
}

Stored Stored::part_of(const Stored& whole) { return {whole.bytes, whole.bytes}; }

std::optional<std::string> over_elements(std::string_view what, double elements, double each, double summed,
                                         std::size_t at) {
  return refused(what, summed + elements * (each + kElement), at);
}

std::optional<std::string> over_steps(double steps, double start, double each, double summed, std::size_t at) {
  // Every step's accumulator is kept, so each is counted as large as the last: 10 steps of 100
  // bytes from 0 count 10 × (1000 + 64) = 10,640.
  const double last = start + summed + steps * each;
  return refused("a reduce() past numbers", steps * (last + kElement), at);
}

std::optional<std::string> over_replaced(double characters, double string, double replacement, std::size_t at) {
  return refused("a replace()", string + characters * replacement, at);
}

}  // namespace quorvel::postgres::graph
