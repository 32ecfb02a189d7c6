// What a traversal may make of the values the graph stores. A write stores
// at most kMaxStoredProperties bytes of properties on a node or
// relationship, so every value read from the graph has a size class: a
// node, a relationship or any part of one at most that many bytes, and as
// many elements or characters; a path or a list of a variable length
// that many for each of its nodes and relationships. Reading them costs
// what they are; what can outgrow its inputs (replace() by a value that is
// not written out, a comprehension or reduce() repeating a value for each
// element, a collect() in rows an UNWIND made of a stored list) is
// counted with those bounds and refused past kMaxMade.
#pragma once

#include <optional>
#include <string>

namespace quorvel::postgres::graph {

// A node's or relationship's properties as the engine stores them (the
// JSON text of AGE's map), at most.
inline constexpr std::size_t kMaxStoredProperties = 64 * 1024;

// The stored part of a value: bytes of the graph's values it may hold, and
// elements (of a list) or characters (of a string) among them.
struct Stored {
  double bytes = 0, items = 0;
  Stored& operator+=(const Stored& o) {
    bytes += o.bytes;
    items += o.items;
    return *this;
  }
  Stored times(double n) const { return {bytes * n, items * n}; }
  static Stored entity(double n = 1);  // n nodes or relationships
  static Stored part_of(const Stored& whole);
};

// One value that a traversal makes whole, in bytes as counted: what it
// holds of the graph's values and of the text, a list element 64 bytes of
// AGE's own more.
inline constexpr double kMaxMade = 16.0 * 1024 * 1024;

// Each element of a list of `elements` (as many as the text makes, and
// those the stored part holds) made into a value of `each` bytes, where
// `summed` is what the values read of the element itself (or of the
// stored list the element is taken from by its index): all elements
// together hold no more than the list. Nullopt when within kMaxMade, else
// the refusal.
std::optional<std::string> over_elements(std::string_view what, double elements, double each, double summed,
                                         std::size_t at);

// reduce(): AGE keeps the accumulator of every step until the end.
std::optional<std::string> over_steps(double steps, double start, double each, double summed, std::size_t at);

// replace(): each character of the string may become the replacement.
std::optional<std::string> over_replaced(double characters, double string, double replacement, std::size_t at);

}  // namespace quorvel::postgres::graph
